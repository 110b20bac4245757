#include "tester1/failure.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "tester1/simulation.h"
#include "util/mutex.h"
#include "util/sim/sim.h"
#include "util/stacks.h"

namespace tester {
namespace {

// Whether the running test (scenario) has failed. Set for every failure GoogleTest records
// (from any thread) and for every failure recorded here, even one a test intercepts; cleared
// when a test starts and when a scenario's configuration is made.
std::atomic<bool> failed{false};

class FailureListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { failed.store(false); }
  // Called with GoogleTest's own lock held: only the flag is touched.
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed()) failed.store(true);
  }
};

// Registered at process start; GoogleTest owns the listener.
[[maybe_unused]] const bool listener_registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FailureListener);
  return true;
}();

// The messages of failures the harness recorded after printing them itself, not yet seen by
// the printer below. A plain lock: GoogleTest calls the printer with its own lock held.
std::mutex printedMu;
std::multiset<std::string>& Printed() {
  static auto* p = new std::multiset<std::string>;
  return *p;
}

// GoogleTest's own printer, but for the failures the harness printed itself ("Fatal: ..."
// and what goes with it): GoogleTest would print them again, after whatever the harness
// printed next, under "unknown file: Failure" when no scenario frame was on the stack.
class HarnessPrinter : public testing::TestEventListener {
 public:
  explicit HarnessPrinter(testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestPartResult(const testing::TestPartResult& result) override {
    {
      std::lock_guard<std::mutex> l(printedMu);
      auto it = Printed().find(result.message());
      if (it != Printed().end()) {
        Printed().erase(it);
        return;
      }
    }
    inner_->OnTestPartResult(result);
  }
  void OnTestProgramStart(const testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const testing::UnitTest& u, int i) override {
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const testing::TestCase& c) override { inner_->OnTestCaseStart(c); }
#endif
  void OnTestStart(const testing::TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestDisabled(const testing::TestInfo& t) override { inner_->OnTestDisabled(t); }
  void OnTestEnd(const testing::TestInfo& t) override { inner_->OnTestEnd(t); }
  void OnTestSuiteEnd(const testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseEnd(const testing::TestCase& c) override { inner_->OnTestCaseEnd(c); }
#endif
  void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const testing::UnitTest& u, int i) override { inner_->OnTestIterationEnd(u, i); }
  void OnTestProgramEnd(const testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

 private:
  const std::unique_ptr<testing::TestEventListener> inner_;
};

// Puts HarnessPrinter in place of GoogleTest's printer, once the flags have chosen that
// printer (a scenario runs only after they have).
void WrapPrinter() {
  static std::once_flag once;
  std::call_once(once, [] {
    testing::TestEventListeners& ls = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* inner = ls.Release(ls.default_result_printer());
    if (inner != nullptr) ls.Append(new HarnessPrinter(inner));
  });
}

// One symbolizer state for the process; libbacktrace's states are never freed, so it is made
// once. Lookups through it hold mu.
struct Symbolizer {
  util::Mutex mu;
  backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);  // null if it cannot be made
};

Symbolizer& TheSymbolizer() {
  static auto* s = new Symbolizer;
  return *s;
}

int CollectFrame(void* data, uintptr_t /*pc*/, const char* filename, int lineno, const char* /*function*/) {
  auto* out = static_cast<std::vector<SourceFrame>*>(data);
  if (filename != nullptr && IsTestFile(filename)) out->push_back(SourceFrame{filename, lineno});
  return 0;  // go on to the functions this one was inlined into
}

// A function's readable name: demangled if it is a mangled C++ name.
std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return out;
}

// The lines of one frame; libbacktrace reports the functions inlined at pc first.
struct FrameLines {
  std::vector<std::string> lines;
  uintptr_t pc = 0;
};

int CollectLine(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* out = static_cast<FrameLines*>(data);
  if (filename == nullptr && function == nullptr) return 0;
  if (filename == nullptr) {
    out->lines.push_back(fmt::format("    {} (0x{:x})", Demangle(function), out->pc));
  } else {
    out->lines.push_back(fmt::format("    {} at {}:{}", Demangle(function), filename, lineno));
  }
  return 0;
}

void CollectSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* out = static_cast<FrameLines*>(data);
  out->lines.push_back(
      fmt::format("    {} (0x{:x})", symname != nullptr ? Demangle(symname) : std::string("??"), out->pc));
}

}  // namespace

namespace {

// The lines of one frame of a stack.
void FrameText(Symbolizer& sym, uintptr_t pc, bool exact, std::string* out) REQUIRES(sym.mu) {
  FrameLines f;
  f.pc = pc;
  // Return addresses point after the call; the interrupted instruction (the first frame of a
  // thread that was signalled) is exact.
  uintptr_t at = exact ? f.pc : f.pc - 1;
  if (sym.state != nullptr) {
    backtrace_pcinfo(
        sym.state, at, CollectLine, [](void*, const char*, int) {}, &f);
    if (f.lines.empty())
      backtrace_syminfo(
          sym.state, at, CollectSymbol, [](void*, const char*, int) {}, &f);
  }
  if (f.lines.empty()) f.lines.push_back(fmt::format("    ?? (0x{:x})", f.pc));
  for (const std::string& line : f.lines) *out += line + "\n";
}

// How many threads of a group of threads with one stack are named in its header.
constexpr size_t kNamedPerGroup = 8;

}  // namespace

std::string StacksText(const std::vector<util::ThreadStack>& stacks, size_t max_bytes) {
  // Threads with the same frames, in the order of their first thread.
  struct Group {
    const util::ThreadStack* first;
    std::vector<const util::ThreadStack*> threads;
  };
  std::vector<Group> groups;
  std::map<std::tuple<bool, bool, std::vector<uintptr_t>>, size_t> index;
  for (const util::ThreadStack& t : stacks) {
    auto [it, fresh] = index.try_emplace({t.answered, t.first_exact, t.pcs}, groups.size());
    if (fresh) groups.push_back(Group{&t, {}});
    groups[it->second].threads.push_back(&t);
  }
  Symbolizer& sym = TheSymbolizer();
  std::string out;
  util::MutexLock l(&sym.mu);
  for (size_t g = 0; g < groups.size(); g++) {
    const Group& group = groups[g];
    auto label = [](const util::ThreadStack* t) {
      return t->wait.empty() ? fmt::format("thread {} ({})", t->tid, t->name)
                             : fmt::format("thread {} ({}): {}", t->tid, t->name, t->wait);
    };
    std::string text;
    if (group.threads.size() == 1) {
      text = label(group.first) + ":\n";
    } else {
      std::vector<std::string> named;
      for (size_t i = 0; i < group.threads.size() && i < kNamedPerGroup; i++) {
        named.push_back(label(group.threads[i]));
      }
      text = fmt::format("{} threads with this stack: {}", group.threads.size(), fmt::join(named, ", "));
      if (group.threads.size() > kNamedPerGroup) {
        text += fmt::format(" and {} more", group.threads.size() - kNamedPerGroup);
      }
      text += ":\n";
    }
    if (!group.first->answered) {
      text += group.first->ended ? "    (ended)\n" : "    (did not answer)\n";
    } else {
      for (size_t i = 0; i < group.first->pcs.size(); i++) {
        FrameText(sym, group.first->pcs[i], i == 0 && group.first->first_exact, &text);
      }
    }
    util::SimProgress();  // symbolizing is slow, but it is progress
    if (out.size() + text.size() > max_bytes) {
      size_t left = 0;
      for (size_t h = g; h < groups.size(); h++) left += groups[h].threads.size();
      out += fmt::format(
          "... the stacks of {} more of the {} threads are left out (the report is bounded to {} KiB)\n",
          left, stacks.size(), max_bytes / 1024);
      break;
    }
    out += text;
  }
  return out;
}

std::string BoundedLines(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = text.rfind('\n', max_bytes);
  cut = cut == std::string::npos ? 0 : cut + 1;
  size_t left =
      static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') left++;
  return text.substr(0, cut) + fmt::format("  ... {} more lines left out (the report is bounded to {} KiB)\n",
                                           left, max_bytes / 1024);
}

std::string AllThreadStacksText(util::Duration wait) {
  if (!util::SimOn()) return StacksText(util::AllThreadStacks(wait));
  // The simulated threads where each one waits, then the other threads of the process: the
  // one that runs the simulated threads shows only the caller's stack.
  std::vector<util::ThreadStack> stacks = util::SimThreadStacks();
  const int self = static_cast<int>(syscall(SYS_gettid));
  for (util::ThreadStack& t : util::AllThreadStacks(wait)) {
    if (t.tid != self) stacks.push_back(std::move(t));
  }
  return StacksText(stacks);
}

std::string ThreadStackText(int tid, util::Duration wait) {
  return StacksText({util::OneThreadStack(tid, wait)});
}

bool IsTestFile(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  // GoogleTest's own sources and headers (gtest.cc, gtest.h) have such names but are the
  // runner, not the scenario; their frames appear through inlined assertion macros and in
  // builds from source.
  return stem.ends_with("test") && path.find("/googletest/") == std::string_view::npos &&
         path.find("/gtest/") == std::string_view::npos;
}

std::vector<SourceFrame> TestFrames(int skip, int max_frames) {
  // Frame 0 of the trace is this function.
  boost::stacktrace::stacktrace st(static_cast<size_t>(skip) + 1, static_cast<size_t>(max_frames));
  std::vector<SourceFrame> out;
  Symbolizer& sym = TheSymbolizer();
  if (sym.state == nullptr) return out;
  util::MutexLock l(&sym.mu);
  for (const boost::stacktrace::frame& f : st) {
    // Return addresses point after the call; the call itself is one byte earlier.
    auto pc = reinterpret_cast<uintptr_t>(f.address());
    if (pc == 0) continue;
    backtrace_pcinfo(
        sym.state, pc - 1, CollectFrame, [](void*, const char*, int) {}, &out);
  }
  return out;
}

void RecordFailure(const std::string& message, bool printed) {
  std::vector<SourceFrame> frames = TestFrames(1);
  const char* file = frames.empty() ? nullptr : frames[0].file.c_str();
  int line = frames.empty() ? -1 : frames[0].line;
  NoteRecord(message);
  if (!printed && file == nullptr) {
    // No scenario frame to name: the message stands first, as the harness prints it.
    fmt::print("Fatal: {}\n", message);
    std::fflush(stdout);
    printed = true;
  }
  if (printed) {
    std::lock_guard<std::mutex> l(printedMu);
    Printed().insert(message);
  }
  GTEST_MESSAGE_AT_(file, line, message.c_str(), ::testing::TestPartResult::kNonFatalFailure);
  // Only now: a thread that sees Failed() stops the scenario, which may then end (and a test's
  // interception of failures with it) before a failure still on its way is recorded.
  failed.store(true);
}

void FailNow(const std::string& message, bool printed) {
  RecordFailure(message, printed);
  throw util::ScenarioStop{};
}

bool Failed() { return failed.load(); }

void StopIfFailed() {
  if (Failed()) throw util::ScenarioStop{};
}

void BeginScenario() {
  WrapPrinter();
  {
    // What a test intercepted before the printer saw it is not coming any more.
    std::lock_guard<std::mutex> l(printedMu);
    Printed().clear();
  }
  failed.store(false);
}

void RunScenario(const std::function<void()>& body, const std::function<void()>& cleanup) {
  auto run = [&] {
    try {
      body();
    } catch (const util::ScenarioStop&) {
    }
    if (cleanup) {
      try {
        cleanup();
      } catch (const util::ScenarioStop&) {
      }
    }
  };
  // A scenario's own use of RunScenario (a part with its own clean-up) runs inside the
  // scenario's simulated run.
  static int depth = 0;  // only the thread that runs the scenarios enters at depth 0
  if (!util::SimOn() || depth > 0) return run();
  ++depth;
  RunSimulated(run);
  --depth;
}

void SleepOrStop(util::Duration d) {
  util::TimePoint deadline = util::Now() + d;
  for (;;) {
    StopIfFailed();
    util::TimePoint now = util::Now();
    if (now >= deadline) return;
    util::SleepFor(std::min<util::Duration>(deadline - now, kStopPoll));
  }
}

}  // namespace tester
