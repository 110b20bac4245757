// Scenario failures and stops. A failure is recorded with GoogleTest and then stops the calling
// thread by throwing util::ScenarioStop; the scenario's entry (RunScenario) and every thread
// started through util::Go catch it. Threads that wait on the scenario's behalf use the
// helpers below, which give up with ScenarioStop once the scenario has failed on any thread,
// so that one failing client thread never leaves the others waiting for ever.
#ifndef TESTER1_FAILURE_H_
#define TESTER1_FAILURE_H_

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/sim/sim.h"
#include "util/stacks.h"
#include "util/stop.h"

namespace tester {

// How often the waiting helpers look at Failed().
inline constexpr util::Duration kStopPoll = util::milliseconds(50);

// One source location of a call stack.
struct SourceFrame {
  std::string file;  // full path
  int line = 0;
};

// The frames of the calling thread's stack whose source file name without its extension ends
// in "test" (scenario files, the checking library, unit tests), innermost first. Functions
// inlined into a frame count as frames of their own. skip: frames to leave out above the
// caller of this function; at most max_frames frames are examined after that.
std::vector<SourceFrame> TestFrames(int skip = 0, int max_frames = 50);

// Whether the file name without directory and extension ends in "test" (GoogleTest's own
// sources excepted).
bool IsTestFile(std::string_view path);

// How large a report of stacks or threads may grow before it is cut: a hung run of many
// threads stays readable.
inline constexpr size_t kMaxStacksBytes = 128 * 1024;
inline constexpr size_t kMaxThreadsReportBytes = 32 * 1024;

// The text of stacks: for each thread a line "thread TID (NAME):" and one line per frame,
// innermost first, "    FUNCTION at FILE:LINE" (functions inlined into a frame get lines of
// their own) or "    FUNCTION (0xPC)" where there is no line information. Threads with the
// same frames are printed once, under "N threads with this stack: thread TID (NAME), ...:"
// (the first few named). Stacks that would take the text past max_bytes are left out, with a
// line that counts their threads.
std::string StacksText(const std::vector<util::ThreadStack>& stacks, size_t max_bytes = kMaxStacksBytes);

// Where every thread of the process is waiting, as StacksText prints it. Each thread is given
// up to `wait` to answer (util::AllThreadStacks). In simulated mode, on a simulated thread:
// first every simulated thread ("thread N (NAME): WAIT"), then the process's other threads.
std::string AllThreadStacksText(util::Duration wait = util::milliseconds(500));

// The same for the one thread tid of the process.
std::string ThreadStackText(int tid, util::Duration wait = util::milliseconds(500));

// text cut after its last whole line within max_bytes, with a line that counts the lines left
// out; text itself if it fits.
std::string BoundedLines(const std::string& text, size_t max_bytes);

// Records a failure of the running scenario with GoogleTest, at the innermost test frame of
// the calling thread (if any), without stopping. Safe from any thread. printed: the caller
// has printed the failure itself ("Fatal: " and the message, and what it shows with it), and
// GoogleTest does not print it again. A failure without a test frame is always printed that
// way (by this function if the caller did not), never under GoogleTest's "unknown file".
void RecordFailure(const std::string& message, bool printed = false);

// Records a failure and stops the calling thread.
[[noreturn]] void FailNow(const std::string& message, bool printed = false);

template <class... Args>
[[noreturn, gnu::noinline]] void Failf(fmt::format_string<Args...> format, Args&&... args) {
  FailNow(fmt::format(format, std::forward<Args>(args)...));
}

// Whether the running scenario has failed, on any thread: any failure GoogleTest recorded for
// the running test, or one recorded through this harness (also when a test intercepts it),
// since the test started or the scenario's configuration was made. True only once the failure
// is in GoogleTest's record, so a thread that sees it may end the scenario. Cheap: one atomic
// load.
bool Failed();

// Throws ScenarioStop if the scenario has failed. For loops on the scenario's behalf that must
// end once it has.
void StopIfFailed();

// Starts a new scenario: forgets failures recorded through this harness so far. Called by
// MakeConfig.
void BeginScenario();

// Runs a scenario: the body, which a ScenarioStop ends early, then the cleanup on every way
// out (its own ScenarioStop is caught too).
void RunScenario(const std::function<void()>& body, const std::function<void()>& cleanup = nullptr);

// Receives from ch; nullopt once it is closed and drained. Throws ScenarioStop if the scenario
// fails while waiting. The looks at Failed() do not keep a simulated run alive: a run in which
// nothing else can move has deadlocked, whoever waits here.
template <class T>
std::optional<T> RecvOrStop(util::Chan<T>& ch) {
  for (;;) {
    T v;
    util::RecvStatus got;
    {
      util::SimPollScope poll;
      got = ch.RecvFor(&v, kStopPoll);
    }
    switch (got) {
      case util::RecvStatus::kValue:
        return std::optional<T>(std::move(v));
      case util::RecvStatus::kClosed:
        return std::nullopt;
      default:
        StopIfFailed();
    }
  }
}

// Sends v on ch; false if the channel is closed. Throws ScenarioStop if the scenario fails
// while waiting. Its looks at Failed() do not keep a simulated run alive either.
template <class T>
bool SendOrStop(util::Chan<T>& ch, T v) {
  for (;;) {
    if (ch.Closed()) return false;
    bool sent;
    {
      util::SimPollScope poll;
      // SendFor drops its argument when it gives up, so each attempt sends a copy.
      sent = ch.SendFor(v, kStopPoll);
    }
    if (sent) return true;
    StopIfFailed();
  }
}

// Sleeps for d, giving up with ScenarioStop if the scenario fails meanwhile.
void SleepOrStop(util::Duration d);

}  // namespace tester

#endif  // TESTER1_FAILURE_H_
