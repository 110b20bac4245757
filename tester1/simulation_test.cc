#include "tester1/simulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tester1/capture_testing.h"
#include "tester1/config.h"
#include "tester1/echo_testing.h"
#include "util/flags.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/sanitizers.h"
#include "util/sim/sim.h"
#include "util/threads.h"

namespace tester {
namespace {

using test::EchoArgs;
using test::EchoReply;
using test::EchoStart;
using test::Outcome;
using test::RunCaptured;
using test::TakeThreadsReport;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Sanitizers slow the re-run program of a death test (and the stack report) several times.
constexpr int kSlowdown = util::kSanitizerSlowdown;

void SetFlags(std::vector<std::string> words) {
  words.insert(words.begin(), "simulation_test");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  util::ParseFlags(&argc, argv.data());
}

// Three clients calling the servers at once on the unreliable network; the scenario fails (a
// fault switch standing for a broken service) as soon as a call is lost, naming the order in
// which every client's calls went.
void LossyClients(Config& cfg) {
  auto mu = std::make_shared<util::Mutex>();
  auto log = std::make_shared<std::string>();
  util::Chan<int> done(3);
  for (int c = 0; c < 3; ++c) {
    std::shared_ptr<Clnt> clnt = cfg.MakeClient();
    util::Go([&done, clnt, c, mu, log] {
      for (int k = 0; k < 10; ++k) {
        EchoReply reply;
        bool ok = clnt->Call(ServerName(0, k % 3), "Echo.Echo1", EchoArgs{"x"}, &reply);
        std::string entry = fmt::format(
            "c{}k{}:{}@{} ", c, k, ok ? "ok" : "lost",
            std::chrono::duration_cast<util::microseconds>(util::Now().time_since_epoch()).count());
        NoteRecord(entry);
        util::MutexLock l(mu.get());
        *log += entry;
      }
      done.Send(c);
    });
  }
  for (int i = 0; i < 3; ++i) done.Recv();
  util::MutexLock l(mu.get());
  if (log->find("lost") != std::string::npos) cfg.Fatalf("a call was lost: {}", *log);
}

TEST(Simulation, AFailingScenarioFailsTheSameWayOnEveryRunOfItsSeed) {
  util::SimStart(1);
  SetFlags({"--sim-check-determinism", "--seed=77"});
  Outcome o = RunCaptured(3, /*reliable=*/false, LossyClients);
  util::SimStop();

  EXPECT_THAT(o.out, HasSubstr("info: seed 77\n"));
  EXPECT_THAT(o.out, ContainsRegex("info: deterministic: two runs of seed 77 took the same [0-9]+ steps\n"));
  EXPECT_THAT(
      o.out, ContainsRegex("info: replay with: simulation_test --sim-check-determinism --seed=77 "
                           "--gtest_filter=Simulation.AFailingScenarioFailsTheSameWayOnEveryRunOfItsSeed\n"));
  // The same failure, with the same history in its message, once per run; no other failure.
  ASSERT_EQ(o.failures.size(), 2u) << o.out;
  EXPECT_THAT(o.failures[0], HasSubstr("a call was lost: c"));
  EXPECT_EQ(o.failures[0], o.failures[1]);
}

// A scenario that takes a decision from a source the seed does not govern.
void Unseeded(Config& cfg) {
  int sleeps = 1 + static_cast<int>(util::OsRandomUint64() % 1000);
  util::Chan<int> done(1);
  util::Go([&done, sleeps] {
    for (int i = 0; i < sleeps; ++i) util::SleepFor(util::milliseconds(1));
    done.Send(1);
  });
  done.Recv();
  (void)cfg;
}

TEST(Simulation, TheDeterminismCheckFindsWhereTwoRunsPart) {
  util::SimStart(1);
  SetFlags({"--sim-check-determinism", "--seed=5"});
  // Two draws of 1000 agree once in a thousand runs: try twice.
  Outcome o = RunCaptured(3, /*reliable=*/false, Unseeded);
  if (o.failures.empty()) o = RunCaptured(3, /*reliable=*/false, Unseeded);
  util::SimStop();
  ASSERT_EQ(o.failures.size(), 1u) << o.out;
  EXPECT_THAT(o.failures[0],
              ContainsRegex("not deterministic with seed 5: the two runs part at step [0-9]+: the "
                            "first run chose (thread [0-9]+ out of [A-Za-z.]+ at [0-9.]+ ms|the "
                            "run had ended), the second"));
}

// Two clients of a scenario taking two locks in opposite orders.
void TwoLocks(Config& cfg) {
  auto a = std::make_shared<util::Mutex>();
  auto b = std::make_shared<util::Mutex>();
  util::Chan<int> done;
  for (int i = 0; i < 2; ++i) {
    util::Go([a, b, i, &done] {
      util::MutexLock first(i == 0 ? a.get() : b.get());
      util::SleepFor(util::milliseconds(10));
      util::MutexLock second(i == 0 ? b.get() : a.get());
      done.Send(i);
    });
  }
  done.Recv();
  (void)cfg;
}

TEST(SimulationDeathTest, ADeadlockedScenarioEndsAtOnceWithEveryWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the report goes to standard output; the death test reads standard error
        SetFlags({"--sim", "--seed=3"});
        StartSimulationIfAsked();
        std::shared_ptr<Config> cfg;
        RunScenario([&] {
          cfg = Config::MakeConfig(1, true, EchoStart());
          TwoLocks(*cfg);
        });
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex("deadlock: no thread can run and none waits for a time\n"
                    "  thread 0 \\(main\\): Chan.Recv on 0x[0-9a-f]+\n"
                    "(.*\n)*  thread [0-9]+ \\(go-[0-9]+\\): Mutex.Lock on 0x[0-9a-f]+\n"
                    "(.*\n)*  thread [0-9]+ \\(go-[0-9]+\\): Mutex.Lock on 0x[0-9a-f]+\n"
                    "(.*\n)*Where every thread of the process is:\n"
                    "(.*\n)*info: replay with: simulation_test --sim --seed=3 "
                    "--gtest_filter=SimulationDeathTest.ADeadlockedScenarioEndsAtOnceWithEveryWait\n"));
}

// A recursion of 16 KiB frames, 40 deep: more than a simulated thread's stack holds (the
// compiler cannot tell which byte of a frame is used, so it keeps each whole).
volatile size_t frame_byte = 0;
[[gnu::noinline]] int DeepFrames(int depth) {
  volatile char frame[16 << 10];
  frame[frame_byte] = static_cast<char>(depth);
  return depth == 0 ? frame[frame_byte] : DeepFrames(depth - 1) + frame[frame_byte];
}

// A scenario thread that overflows its stack ends the run with the thread's name and the
// command that replays the scenario.
TEST(SimulationDeathTest, AStackOverflowNamesItsThreadAndTheReplayCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::SanitizerReportsToStderr();
        SetFlags({"--sim", "--seed=3"});
        StartSimulationIfAsked();
        RunScenario([&] {
          std::shared_ptr<Config> cfg = Config::MakeConfig(1, true, EchoStart());
          util::Chan<int> never;
          util::Go([] { DeepFrames(40); });
          never.Recv();
        });
      },
      [](int status) { return WIFSIGNALED(status) || (util::kSanitized && WIFEXITED(status)); },
      ContainsRegex("stack overflow: simulated thread [0-9]+ \\(go-[0-9]+\\) overflowed its stack of 512 KiB"
                    "[^\n]*\ninfo: replay with: simulation_test --sim --seed=3 "
                    "--gtest_filter=SimulationDeathTest.AStackOverflowNamesItsThreadAndTheReplayCommand\n"));
}

// A scenario thread that reads the real clock ends the run with the report and stacks a
// deadlock gets, and the command that replays the scenario.
TEST(SimulationDeathTest, ARealClockReadEndsTheRunWithTheThreadAndTheReplayCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the report goes to standard output; the death test reads standard error
        SetFlags({"--sim", "--seed=3"});
        StartSimulationIfAsked();
        RunScenario([&] {
          std::shared_ptr<Config> cfg = Config::MakeConfig(1, true, EchoStart());
          util::Chan<int> done;
          util::Go([&done] {
            (void)std::chrono::steady_clock::now();
            done.Send(1);
          });
          done.Recv();
        });
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex(
          "real time in a simulated run: thread [0-9]+ \\(go-[0-9]+\\) called clock_gettime "
          "[^\n]*\n(.*\n)*Where every thread of the process is:\n"
          "(.*\n)*info: replay with: simulation_test --sim --seed=3 "
          "--gtest_filter=SimulationDeathTest.ARealClockReadEndsTheRunWithTheThreadAndTheReplayCommand\n"));
}

// This program run again in a child process, for one test, with SIMULATION_TEST_CHILD set to
// `role` and the given environment; its standard output is the read end `out`.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child StartChild(const std::string& test, const std::string& role,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("SIMULATION_TEST_CHILD", role.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "simulation_test", filter.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads the child's output up to and including `until` (all of it if empty) or until `limit`
// passes (the child is then killed and the status is -2).
std::string ReadChild(const Child& c, const std::string& until, std::chrono::seconds limit, bool* killed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  *killed = false;
  while (until.empty() || out.find(until) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{c.out, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(c.pid, SIGKILL);
      *killed = true;
      break;
    }
    char buf[4096];
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The child's exit status (-1: ended by a signal, -2: killed for running past its limit).
int FinishChild(const Child& c, bool killed) {
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (killed) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildRole() {
  const char* r = std::getenv("SIMULATION_TEST_CHILD");
  return r != nullptr ? r : "";
}

// A scenario thread that holds the turn for good: it loops without calling into util, or
// waits for the simulated clock to move while only it runs.
constexpr int kSpinLine = __LINE__ + 3;
[[gnu::noinline]] void SpinForGood() {
  static volatile bool forever = true;
  while (forever) {
  }
}
constexpr int kClockSpinLine = __LINE__ + 3;
[[gnu::noinline]] void SpinOnTheClock() {
  util::TimePoint until = util::Now() + util::seconds(1);
  while (util::Now() < until) {
  }
}

// A simulated scenario (seed 3) whose thread holds the turn for good, in a child; the
// flags' words are taken from the role after "stall-" or "interrupt".
void RunStuckChild(const std::string& role) {
  bool clock = role.ends_with("clock");
  SetFlags({"--sim", "--seed=3", role.starts_with("stall") ? "--sim-stall=1" : "--sim-stall=600"});
  StartSimulationIfAsked();
  std::shared_ptr<Config> cfg;
  RunScenario([&] {
    cfg = Config::MakeConfig(1, true, EchoStart());
    cfg->SetReliable(false);  // a note, so that the annotation page has something to show
    cfg->Begin("Test: holds the turn");
    fmt::print("holding the turn\n");
    std::fflush(stdout);
    if (clock) SpinOnTheClock();
    SpinForGood();
  });
}

// A run whose thread never gives up the turn is ended by the real-time backstop: the thread
// report names the thread that runs, its stack shows where, then the replay command, and the
// annotation page is written.
TEST(Simulation, AStalledRunIsEndedWithTheRunningThreadsStack) {
  const std::string role = ChildRole();
  if (!role.empty()) return RunStuckChild(role);
  const struct {
    std::string role;
    int line;
    const char* stopped;
  } cases[] = {
      {"stall-spin", kSpinLine, "does not call into util"},
      {"stall-clock", kClockSpinLine, "is now stopped at its next call into util"},
  };
  for (const auto& c : cases) {
    // A thread that calls nothing never takes a signal under ThreadSanitizer: it has no stack
    // to show there.
    if (util::kThreadSanitized && c.role == "stall-spin") continue;
    char dir[] = "/tmp/simulation_test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string vis = std::string(dir) + "/page.html";
    Child child =
        StartChild("Simulation.AStalledRunIsEndedWithTheRunningThreadsStack", c.role, {{"VIS_FILE", vis}});
    bool killed;
    std::string out = ReadChild(child, "", std::chrono::seconds(30) * kSlowdown, &killed);
    EXPECT_EQ(FinishChild(child, killed), 1) << c.role << "\n" << out;
    EXPECT_THAT(out,
                HasSubstr(fmt::format("stalled: the simulated run made no progress for 1 s of real time; "
                                      "the running thread {}",
                                      c.stopped)))
        << c.role;
    EXPECT_THAT(out, HasSubstr("\n  thread 0 (main): running\n")) << c.role << "\n" << out;
    size_t stack = out.find("The running thread's stack:\n");
    ASSERT_NE(stack, std::string::npos) << c.role << "\n" << out;
    EXPECT_NE(out.find(fmt::format(" at {}:{}\n", __FILE__, c.line), stack), std::string::npos)
        << c.role << "\n"
        << out;
    EXPECT_THAT(out, HasSubstr("info: replay with: simulation_test --sim --sim-stall=1 --seed=3 "
                               "--gtest_filter=Simulation.AStalledRunIsEndedWithTheRunningThreadsStack\n"))
        << c.role;
    EXPECT_THAT(out, HasSubstr("info: wrote visualization to " + vis + "\n")) << c.role;
    struct stat st;
    EXPECT_TRUE(stat(vis.c_str(), &st) == 0 && st.st_size > 0) << c.role;
    unlink(vis.c_str());
    rmdir(dir);
  }
}

// An interrupt ends a simulated run as it ends a real-time one, even while a thread holds the
// turn: the page is written and the process exits with status 1.
TEST(Simulation, AnInterruptEndsASimulatedRun) {
  const std::string role = ChildRole();
  if (!role.empty()) return RunStuckChild(role);
  for (const std::string r : {"interrupt-spin", "interrupt-clock"}) {
    // Under ThreadSanitizer the interrupt may go to the thread that calls nothing, which never
    // takes it.
    if (util::kThreadSanitized && r == "interrupt-spin") continue;
    char dir[] = "/tmp/simulation_test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string vis = std::string(dir) + "/page.html";
    Child child = StartChild("Simulation.AnInterruptEndsASimulatedRun", r, {{"VIS_FILE", vis}});
    bool killed;
    std::string out = ReadChild(child, "holding the turn\n", std::chrono::seconds(30) * kSlowdown, &killed);
    ASSERT_FALSE(killed) << r << "\n" << out;
    kill(child.pid, SIGINT);
    out += ReadChild(child, "", std::chrono::seconds(30) * kSlowdown, &killed);
    EXPECT_EQ(FinishChild(child, killed), 1) << r << "\n" << out;
    EXPECT_THAT(out, HasSubstr("info: wrote visualization to " + vis + "\n")) << r;
    struct stat st;
    EXPECT_TRUE(stat(vis.c_str(), &st) == 0 && st.st_size > 0) << r;
    unlink(vis.c_str());
    rmdir(dir);
  }
}

// A scenario wedged for good while its own thread waits for its clients the way the checking
// library does (RecvOrStop, which looks at Failed() every 50 ms): the looks keep nothing
// going, so the run is a deadlock at once, not a time-limit failure 120 s later.
TEST(SimulationDeathTest, AWedgedScenarioWhoseThreadPollsForFailureIsADeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        SetFlags({"--sim", "--seed=3"});
        StartSimulationIfAsked();
        std::shared_ptr<Config> cfg;
        RunScenario([&] {
          cfg = Config::MakeConfig(1, true, EchoStart());
          auto never = std::make_shared<util::Chan<int>>();
          auto result = std::make_shared<util::Chan<int>>();
          util::Go([never, result] {  // a client whose clerk never returns
            never->Recv();
            SendOrStop(*result, 1);
          });
          RecvOrStop(*result);
        });
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex("deadlock: no thread can run and none waits for a time\n"
                    "  thread 0 \\(main\\): Chan.Recv on 0x[0-9a-f]+ until \\+[0-9]+ ms \\(poll\\)\n"
                    "(.*\n)*  thread [0-9]+ \\(go-[0-9]+\\): Chan.Recv on 0x[0-9a-f]+\n"));
}

// Threads that wait until the scenario fails, as clerks retrying do.
[[gnu::noinline]] void AwaitFailure() {
  while (!Failed()) util::SleepFor(util::milliseconds(100));
}

// A simulated scenario past its time limit: the watchdog's report lists the simulated threads'
// waits, then the stacks, twenty threads that wait alike under one stack.
TEST(Simulation, TheWatchdogReportsTheSimulatedThreadsAndGroupsLikeStacks) {
  util::SimStart(1);
  SetFlags({"--sim", "--sim-check-determinism=false", "--seed=11"});
  Outcome o = RunCaptured(3, /*reliable=*/false, [](Config& cfg) {
    cfg.Begin("Test: past its limit");
    auto done = std::make_shared<util::Chan<int>>(20);
    for (int i = 0; i < 20; ++i) {
      util::Go([done] {
        AwaitFailure();
        done->Send(1);
      });
    }
    AwaitFailure();
    for (int i = 0; i < 20; ++i) done->Recv();
    cfg.End();
  });
  util::SimStop();
  ASSERT_EQ(o.failures.size(), 1u) << o.out;
  EXPECT_EQ(o.failures[0], "test took longer than 120 seconds of simulated time");
  // The rule first, then the timeline; the threads go to a file of their own.
  EXPECT_THAT(o.out, ContainsRegex("Fatal: test took longer than 120 seconds of simulated time\n"
                                   "Timeline of servers 0 1 2 "));
  const std::string threads = TakeThreadsReport(o.out);
  EXPECT_THAT(threads, ContainsRegex("^The scenario ran past its time limit. The simulated threads:\n"
                                     "  thread 0 \\(main\\): Sleep until \\+[0-9]+ ms\n"
                                     "(  thread .*\n)*"
                                     "Where every thread of the process is:\n"))
      << o.out;
  EXPECT_THAT(threads, ContainsRegex("\n20 threads with this stack: thread [0-9]+ \\(go-[0-9]+\\): Sleep, "));
}

// The replay command runs as printed when pasted into a shell, whatever the program's path.
TEST(Simulation, TheReplayCommandIsQuotedForTheShell) {
  std::vector<std::string> words = {"/tmp/my builds/it's here/simulation_test", "--sim", "--sim-stall=7"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  util::ParseFlags(&argc, argv.data());
  EXPECT_EQ(ReplayCommand(5),
            "'/tmp/my builds/it'\\''s here/simulation_test' --sim --sim-stall=7 --seed=5 "
            "--gtest_filter=Simulation.TheReplayCommandIsQuotedForTheShell");
  SetFlags({"--sim", "--sim-stall=5"});
  EXPECT_EQ(ReplayCommand(6),
            "simulation_test --sim --sim-stall=5 --seed=6 "
            "--gtest_filter=Simulation.TheReplayCommandIsQuotedForTheShell");
}

// The scheduler's flags reach every run of a scenario: under pct one seed takes another
// schedule than under random, the determinism check holds, and the replay line carries them.
TEST(Simulation, TheSchedulerFlagsChooseTheStrategyOfEveryRunAndReplay) {
  util::SimStart(1);
  SetFlags({"--sim", "--sim-scheduler=random", "--seed=77"});
  Outcome random = RunCaptured(3, /*reliable=*/false, LossyClients);
  SetFlags({"--sim-check-determinism", "--sim-scheduler=pct", "--sim-pct-depth=2", "--sim-pct-steps=5000",
            "--seed=77"});
  Outcome pct = RunCaptured(3, /*reliable=*/false, LossyClients);
  // Back to the defaults for the tests after this one.
  SetFlags({"--sim-scheduler=pct", "--sim-pct-depth=3", "--sim-pct-steps=50000"});
  util::SimStop();

  const std::regex schedule("info: schedule of seed 77: [0-9]+ steps, digest ([0-9a-f]+)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(random.out, a, schedule)) << random.out;
  ASSERT_TRUE(std::regex_search(pct.out, b, schedule)) << pct.out;
  EXPECT_NE(a[1], b[1]);
  EXPECT_THAT(pct.out,
              ContainsRegex("info: deterministic: two runs of seed 77 took the same [0-9]+ steps\n"));
  ASSERT_EQ(pct.failures.size(), 2u) << pct.failures.back();  // a call was lost, the same way in both runs
  EXPECT_EQ(pct.failures[0], pct.failures[1]);
  EXPECT_THAT(pct.out,
              HasSubstr("info: replay with: simulation_test --sim-check-determinism --sim-scheduler=pct "
                        "--sim-pct-depth=2 --sim-pct-steps=5000 --seed=77 --gtest_filter=Simulation."
                        "TheSchedulerFlagsChooseTheStrategyOfEveryRunAndReplay\n"));
}

TEST(SimulationDeathTest, ThePriorityFlagsNeedThePriorityScheduler) {
  EXPECT_EXIT(
      {
        SetFlags({"--sim", "--sim-scheduler=random", "--sim-pct-depth=2"});
        StartSimulationIfAsked();
      },
      testing::ExitedWithCode(2), HasSubstr("-sim-pct-depth and -sim-pct-steps need -sim-scheduler=pct"));
}

}  // namespace
}  // namespace tester
