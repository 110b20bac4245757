#include "tester1/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tester1/capture_testing.h"
#include "tester1/echo_testing.h"
#include "util/cpus.h"
#include "util/sanitizers.h"
#include "util/sim/sim.h"
#include "util/stacks.h"
#include "util/threads.h"

namespace tester {
namespace {

using test::EchoArgs;
using test::EchoReply;
using test::EchoStart;
using test::Outcome;
using test::RunCaptured;

bool Call(Clnt& c, int server) {
  EchoReply reply;
  return c.Call(ServerName(0, server), "Echo.Echo1", EchoArgs{"x"}, &reply);
}

TEST(Config, HeaderAndPassLines) {
  for (bool reliable : {true, false}) {
    Outcome o = RunCaptured(3, reliable, [](Config& cfg) {
      auto clnt = cfg.MakeClient();
      Call(*clnt, 0);  // before Begin: not counted
      cfg.Begin("Test: first part");
      for (int i = 0; i < 7; i++) Call(*clnt, i % 3);  // lost calls count too
      for (int i = 0; i < 4; i++) cfg.Op();
      cfg.End();
      cfg.Begin("Test: second part");
      Call(*clnt, 1);
      cfg.Op();
      cfg.End();
    });
    EXPECT_TRUE(o.failures.empty()) << o.failures[0];
    const std::string net = reliable ? "reliable" : "unreliable";
    std::regex want("Test: first part \\(" + net + " network\\)\\.\\.\\.\n" +
                    "  \\.\\.\\. Passed --  ( ?[0-9]+\\.[0-9])  3 ([ 0-9]{5}) ([ 0-9]{4})\n" +
                    "Test: second part \\(" + net + " network\\)\\.\\.\\.\n" +
                    "  \\.\\.\\. Passed --  ( ?[0-9]+\\.[0-9])  3 ([ 0-9]{5}) ([ 0-9]{4})\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.out, m, want)) << o.out;
    EXPECT_EQ(m[1].str().size(), 4u);
    EXPECT_EQ(std::stoi(m[2]), 7);
    EXPECT_EQ(std::stoi(m[3]), 4);
    EXPECT_EQ(std::stoi(m[5]), 1);
    EXPECT_EQ(std::stoi(m[6]), 1);
  }
}

TEST(Config, NoPassLineAfterAFailure) {
  Outcome o = RunCaptured(1, true, [](Config& cfg) {
    cfg.Begin("Test: fails");
    RecordFailure("recorded, not stopped");
    EXPECT_TRUE(cfg.Failed());
    cfg.End();
    fmt::print("after End\n");
  });
  // Then only the page of the failed scenario (its timeline).
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.out, m,
                               std::regex("Test: fails \\(reliable network\\)\\.\\.\\.\nafter End\n"
                                          "(info: wrote visualization to (.*)\n)?")))
      << o.out;
  if (m[2].matched) std::remove(m[2].str().c_str());
  ASSERT_EQ(o.failures.size(), 1u);
  EXPECT_EQ(o.failures[0], "recorded, not stopped");
}

// Many threads with one stack are printed once; a report of many stacks is cut at its bound,
// saying how many threads' stacks it left out.
TEST(StacksText, LikeStacksOnceAndTheWholeBounded) {
  std::vector<util::ThreadStack> stacks;
  auto add = [&](int tid, const char* name, bool answered, std::vector<uintptr_t> pcs) {
    util::ThreadStack t;
    t.tid = tid;
    t.name = name;
    t.answered = answered;
    t.pcs = std::move(pcs);
    stacks.push_back(std::move(t));
  };
  for (int i = 1; i <= 30; i++) add(i, "a", true, {0x1001, 0x2001});
  add(31, "b", true, {0x1001});
  for (int i = 32; i <= 34; i++) add(i, "c", false, {});
  std::string out = StacksText(stacks);
  EXPECT_EQ(
      out,
      "30 threads with this stack: thread 1 (a), thread 2 (a), thread 3 (a), thread 4 (a), thread 5 (a), "
      "thread 6 (a), thread 7 (a), thread 8 (a) and 22 more:\n"
      "    ?? (0x1001)\n    ?? (0x2001)\n"
      "thread 31 (b):\n    ?? (0x1001)\n"
      "3 threads with this stack: thread 32 (c), thread 33 (c), thread 34 (c):\n    (did not answer)\n");

  stacks.clear();
  for (int i = 0; i < 2000; i++) {
    std::vector<uintptr_t> pcs;
    for (uintptr_t k = 0; k < 20; k++) pcs.push_back(0x10000 * (static_cast<uintptr_t>(i) + 1) + k);
    add(i, "d", true, pcs);
  }
  out = StacksText(stacks, 64 * 1024);
  EXPECT_LE(out.size(), 64u * 1024);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("\n\\.\\.\\. the stacks of ([0-9]+) more of the 2000 threads are "
                                           "left out \\(the report is bounded to 64 KiB\\)\n$")))
      << out.substr(out.size() - 300);
  // Every thread is either shown or counted.
  size_t shown = 0;
  for (size_t at = 0; (at = out.find("):\n", at)) != std::string::npos; at++) shown++;
  EXPECT_EQ(shown + std::stoul(m[1]), 2000u);
}

TEST(BoundedLines, CutsAfterTheLastWholeLineAndCountsTheRest) {
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"ab\ncd\n", 6, "ab\ncd\n"},
      {"ab\ncd\nef\n", 7, "ab\ncd\n  ... 1 more lines left out (the report is bounded to 0 KiB)\n"},
      {"ab\ncd\nef", 4, "ab\n  ... 2 more lines left out (the report is bounded to 0 KiB)\n"},
      {"abcdef\n", 3, "  ... 1 more lines left out (the report is bounded to 0 KiB)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(BoundedLines(c.text, c.max), c.want) << c.text << " " << c.max;
}

// Fails from a helper in this (test) file.
constexpr int kHelperLine = __LINE__ + 1;
[[noreturn, gnu::noinline]] void FailInTestHelper(Config& cfg) { cfg.Fatalf("from a test helper {}", 2); }

// A scenario of one server failed by fail; its frames are this function's call of
// RunCaptured and whatever fail adds.
int fatal_line = 0;
[[gnu::noinline]] Outcome FatalScenario(void (*fail)(Config&)) {
  // clang-format off
  fatal_line = __LINE__; return RunCaptured(1, true, fail);
  // clang-format on
}

TEST(Config, FatalfListsExactlyTheFramesOfTestFiles) {
  struct Case {
    std::string message;
    Outcome outcome;
    std::vector<int> lines;  // innermost first
  };
  std::vector<Case> cases;
  int l;
  Outcome o;
  // Each call shares its line with the __LINE__ that names it.
  // clang-format off
  l = __LINE__; o = FatalScenario([](Config& c) { c.Fatalf("direct {}", 1); });
  // A captureless lambda called through a function pointer shows two frames on its line: the
  // lambda and the function the pointer points to.
  cases.push_back({"direct 1", o, {l, l, fatal_line, l}});
  l = __LINE__; o = FatalScenario([](Config& c) { FailInTestHelper(c); });
  cases.push_back({"from a test helper 2", o, {kHelperLine, l, l, fatal_line, l}});
  // The helper's own line (a file whose name does not end in "test") is not listed.
  l = __LINE__; o = FatalScenario([](Config& c) { test::FailFromHelper(c, "from elsewhere"); });
  cases.push_back({"from elsewhere", o, {l, l, fatal_line, l}});
  // clang-format on

  for (const Case& c : cases) {
    std::string want = "Fatal: " + c.message + "\n";
    for (int line : c.lines) want += fmt::format("        {}:{}\n", __FILE__, line);
    // Then the timeline, which ends the report.
    EXPECT_EQ(c.outcome.out.substr(0, want.size()), want);
    EXPECT_EQ(c.outcome.out.substr(want.size(), 17), "Timeline of serve") << c.outcome.out;
    ASSERT_EQ(c.outcome.failures.size(), 1u) << c.message;
    // The runner's record carries the message and the locations.
    EXPECT_EQ(c.outcome.failures[0], c.message + "\n" + want.substr(want.find('\n') + 1));
  }
}

TEST(Config, FatalfStopsTheCallingThread) {
  bool after = false;
  Outcome o = RunCaptured(1, true, [&](Config& cfg) {
    cfg.Fatalf("stop here");
    after = true;
  });
  EXPECT_FALSE(after);
  EXPECT_EQ(o.failures.size(), 1u);
}

TEST(IsTestFile, NameWithoutExtensionEndsInTest) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/src/kvraft1/kvraft_test.cc", true},
      {"/src/kvtest1/kvtest.cc", true},
      {"/src/kvraft1/test.cc", true},
      {"kvtest.h", true},
      {"/src/labrpc/labrpc.cc", false},
      {"/src/tester1/tester.cc", false},
      {"/src/test/config.cc", false},
      {"foo_test.inc.cc", false},
      {"test", true},
      {"/usr/src/googletest/googletest/src/gtest.cc", false},
      {"/usr/include/gtest/gtest.h", false},
      {"/usr/include/gtest/internal/gtest-internal.h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTestFile(c.path), c.want) << c.path;
}

TEST(Config, FailsAfter120Seconds) {
  const struct { bool call_end; } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    bool returned = false;
    Outcome o = RunCaptured(1, true, [&](Config& cfg) {
      cfg.Begin("Test: slow");
      cfg.End();  // within the limit
      util::AdvanceClockForTesting(util::seconds(121));
      if (c.call_end) cfg.End();
      returned = true;
    });
    EXPECT_EQ(returned, !c.call_end);  // End stops the scenario; otherwise Cleanup fails it
    ASSERT_EQ(o.failures.size(), 1u) << o.out;
    // With the scenario's source lines when its own thread saw the limit first (not the
    // watchdog's).
    EXPECT_TRUE(o.failures[0] == "test took longer than 120 seconds" ||
                o.failures[0].starts_with("test took longer than 120 seconds\n        "))
        << o.failures[0];
    EXPECT_NE(o.out.find("Fatal: test took longer than 120 seconds\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Passed"), o.out.rfind("Passed")) << o.out;  // only the first End passed
  }
}

// A scenario whose client threads fail: the failing thread stops, the others and the
// scenario's own thread notice within a poll, and the clean-up runs.
TEST(Scenario, FailureOnAClientThreadEndsThePassingScenarioPromptly) {
  util::TimePoint t0 = util::Now();
  auto stopped = std::make_shared<std::atomic<int>>(0);
  Outcome o = RunCaptured(3, true, [stopped](Config& cfg) {
    cfg.Begin("Test: a client fails");
    auto done = std::make_shared<util::Chan<int>>();
    for (int i = 0; i < 3; i++) {
      auto clnt = cfg.MakeClient();
      util::Go([&cfg, clnt, done, stopped, i] {
        struct Count {
          std::shared_ptr<std::atomic<int>> n;
          ~Count() { n->fetch_add(1); }
        } count{stopped};
        for (int k = 0;; k++) {
          StopIfFailed();
          Call(*clnt, k % 3);
          cfg.Op();
          if (i == 1 && k == 5) cfg.Fatalf("client {} failed", i);
        }
        done->Send(i);  // never reached
      });
    }
    for (int i = 0; i < 3; i++) RecvOrStop(*done);
    cfg.End();
  });
  EXPECT_LT(util::Now() - t0, util::seconds(5));
  EXPECT_EQ(stopped->load(), 3);  // every client thread ended before the clean-up returned
  ASSERT_EQ(o.failures.size(), 1u);
  EXPECT_EQ(o.failures[0].rfind("client 1 failed", 0), 0u) << o.failures[0];
  EXPECT_EQ(o.out.find("Passed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Fatal: client 1 failed\n"), std::string::npos) << o.out;
}

// A test of this program run in a child process with CONFIG_TEST_CHILD set to `role` and the
// given environment (and, if cpu is not negative, bound to that one CPU). Its standard output
// is the read end `out`.
struct Child {
  pid_t pid = -1;
  int out = -1;
};
// The CPUs this program was allowed at start, before any configuration bounded it; children
// that bound themselves start from these (cpu < -1).
const cpu_set_t& StartCpus() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    sched_getaffinity(0, sizeof s, &s);
    return s;
  }();
  return set;
}
[[maybe_unused]] const bool start_cpus_taken = (StartCpus(), true);
constexpr int kStartCpus = -2;
Child StartChild(const std::string& test, int cpu = -1, const std::string& role = "1",
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
    } else if (cpu == kStartCpus) {
      sched_setaffinity(0, sizeof StartCpus(), &StartCpus());
    }
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("CONFIG_TEST_CHILD", role.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "config_test", filter.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads the child's output until it closes it (or `limit` passes: the child is then killed),
// and reaps it; returns the output and the exit status (-1: killed by a signal, -2: killed
// for running past the limit).
std::pair<std::string, int> FinishChild(Child c, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{c.out, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(c.pid, SIGKILL);
      killed = true;
      break;
    }
    char buf[4096];
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (killed) return {out, -2};
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::pair<std::string, int> RunChild(const std::string& test, int cpu = -1) {
  return FinishChild(StartChild(test, cpu));
}

bool InChild() { return std::getenv("CONFIG_TEST_CHILD") != nullptr; }
std::string ChildRole() {
  const char* r = std::getenv("CONFIG_TEST_CHILD");
  return r != nullptr ? r : "";
}

// Two configurations in a process bound to one CPU: one warning in real time, none in a
// simulated run, which runs one thread at a time on one CPU by design.
TEST(Config, WarnsOnceAboutASingleCpu) {
  if (InChild()) {
    bool sim = ChildRole() == "sim";
    if (sim) util::SimStart(1);
    for (int i = 0; i < 2; i++) {
      Outcome o = RunCaptured(1, true, [](Config&) {});
      fmt::print("{}", o.out);
    }
    if (sim) util::SimStop();
    return;
  }
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) cpu++;
  const std::string warning = "warning: only one CPU, which may conceal locking bugs\n";
  for (const char* role : {"1", "sim"}) {
    auto [out, status] = FinishChild(StartChild("Config.WarnsOnceAboutASingleCpu", cpu, role));
    EXPECT_EQ(status, 0) << role << "\n" << out;
    size_t first = out.find(warning);
    if (std::string(role) == "sim") {
      EXPECT_EQ(first, std::string::npos) << out;
      EXPECT_NE(out.find("info: seed "), std::string::npos) << out;  // the runs were simulated
      continue;
    }
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
  }
}

// A plain GoogleTest failure on another thread marks the scenario failed for every thread; the
// next test starts unfailed. (In a child, since the failure is real.)
TEST(Scenario, AnyFailureOfTheTestCountsOnEveryThread) {
  if (InChild()) {
    RunScenario([] {
      auto cfg = Config::MakeConfig(1, true, EchoStart());
      auto seen = std::make_shared<util::Chan<bool>>(1);
      util::Go([] { ADD_FAILURE() << "plain failure"; });
      util::Go([seen] {
        while (!Failed()) util::SleepFor(util::milliseconds(1));
        seen->Send(true);
      });
      bool v;
      if (seen->RecvFor(&v, util::seconds(5)) == util::RecvStatus::kTimeout) return;
      fmt::print("failed seen on another thread: {}\n", Failed());
      cfg->Cleanup();
    });
    return;
  }
  auto [out, status] =
      RunChild("Scenario.AnyFailureOfTheTestCountsOnEveryThread:Scenario.TheNextScenarioRunsNormally");
  EXPECT_EQ(status, 1) << out;  // the child's test failed
  EXPECT_NE(out.find("failed seen on another thread: true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] Scenario.TheNextScenarioRunsNormally"), std::string::npos) << out;
}

TEST(Scenario, TheNextScenarioRunsNormally) {
  Outcome o = RunCaptured(3, true, [](Config& cfg) {
    EXPECT_FALSE(cfg.Failed());
    cfg.Begin("Test: after a failure");
    auto clnt = cfg.MakeClient();
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Call(*clnt, i));
    cfg.End();
  });
  EXPECT_TRUE(o.failures.empty()) << o.failures[0];
  EXPECT_NE(o.out.find("  ... Passed --"), std::string::npos) << o.out;
}

// Failed() turns true only once the failure is in GoogleTest's record. A thread that sees it
// stops the scenario, and the test (or a test's interception of failures) may then end before
// a failure still on its way is recorded: it would be lost, or land outside the interception.
TEST(Scenario, FailedOnlyOnceTheFailureIsRecorded) {
  // Intercepts the failures of every thread, noting whether Failed() was already true when
  // each arrived.
  class Interception : public testing::ScopedFakeTestPartResultReporter {
   public:
    explicit Interception(testing::TestPartResultArray* results)
        : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, results) {}
    void ReportTestPartResult(const testing::TestPartResult& result) override {
      failed_on_arrival.push_back(Failed());
      ScopedFakeTestPartResultReporter::ReportTestPartResult(result);
    }
    std::vector<bool> failed_on_arrival;
  };
  BeginScenario();
  testing::TestPartResultArray results;
  std::vector<bool> failed_on_arrival;
  {
    Interception interception(&results);
    // On this thread: a thread of its own, ending just before the next test makes its
    // configuration, could be counted among the threads that test began with.
    RecordFailure("recorded");
    failed_on_arrival = interception.failed_on_arrival;
  }
  EXPECT_TRUE(Failed());
  BeginScenario();
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results.GetTestPartResult(0).message(), std::string("recorded"));
  EXPECT_EQ(failed_on_arrival, std::vector<bool>{false});
}

TEST(Scenario, TeardownCheckCatchesALeakedThread) {
  auto gate = std::make_shared<util::Chan<int>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Outcome o = RunCaptured(
      1, true,
      [&](Config& cfg) {
        std::thread([gate, ended] {
          gate->Recv();
          ended->store(true);
        }).detach();
        (void)cfg;
      },
      [](Config& cfg) { cfg.SetTeardownWait(util::milliseconds(300)); });
  ASSERT_EQ(o.failures.size(), 1u);
  EXPECT_NE(o.failures[0].find("1 thread(s) started by the scenario still running"), std::string::npos)
      << o.failures[0];
  gate->Close();
  while (!ended->load()) util::SleepFor(util::milliseconds(1));
}

// The CPUs every thread of the process may run on.
std::vector<int> ThreadCpuCounts() {
  std::vector<int> counts;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    cpu_set_t set;
    if (sched_getaffinity(std::atoi(e->d_name), sizeof set, &set) == 0) counts.push_back(CPU_COUNT(&set));
  }
  closedir(d);
  return counts;
}

TEST(Config, BoundsEveryThreadToAtMostFourCpus) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::thread early([] { util::SleepFor(util::milliseconds(300)); });  // exists before the bound
  Outcome o = RunCaptured(1, true, [&](Config&) {
    int later = 0;
    std::thread([&] {
      cpu_set_t set;
      sched_getaffinity(0, sizeof set, &set);
      later = CPU_COUNT(&set);
    }).join();
    EXPECT_EQ(later, std::min(4, CPU_COUNT(&before)));
    for (int n : ThreadCpuCounts()) EXPECT_LE(n, 4);
  });
  early.join();
  EXPECT_TRUE(o.failures.empty());
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  cpu_set_t both;
  CPU_AND(&both, &before, &after);
  EXPECT_TRUE(CPU_EQUAL(&both, &after));  // chosen from the CPUs the process was allowed
}

// Six processes that bound themselves at the same instant, each printing its CPUs once it has
// them and staying alive (its claim with it) until the parent has read them all.
TEST(Config, ProcessesBoundTogetherSpreadOverTheAllowedCpus) {
  if (ChildRole() == "cpus") {
    char c;
    [[maybe_unused]] ssize_t n = read(std::atoi(std::getenv("GO_FD")), &c, 1);  // EOF: go
    util::BoundCpus(4);
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
    fmt::print("cpus: {}\n", fmt::join(cpus, ","));
    std::fflush(stdout);
    n = read(std::atoi(std::getenv("HOLD_FD")), &c, 1);
    return;
  }
  const cpu_set_t& allowed = StartCpus();
  if (CPU_COUNT(&allowed) <= 4) GTEST_SKIP() << "at most four CPUs allowed: nothing to spread over";
  constexpr int kProcs = 6;
  int go[2], hold[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(hold), 0);
  // Only the parent holds the write ends, so that closing them is seen by every child.
  fcntl(go[1], F_SETFD, FD_CLOEXEC);
  fcntl(hold[1], F_SETFD, FD_CLOEXEC);
  std::vector<Child> kids;
  for (int i = 0; i < kProcs; i++) {
    kids.push_back(StartChild("Config.ProcessesBoundTogetherSpreadOverTheAllowedCpus", kStartCpus, "cpus",
                              {{"GO_FD", std::to_string(go[0])}, {"HOLD_FD", std::to_string(hold[0])}}));
  }
  close(go[0]);
  close(hold[0]);
  close(go[1]);  // all bind at once
  std::vector<std::string> masks;
  for (Child& k : kids) {
    // The runner's own lines come first.
    std::string line;
    for (char c; line.rfind("cpus: ", 0) != 0;) {
      line.clear();
      while (read(k.out, &c, 1) == 1 && c != '\n') line += c;
      if (c != '\n') break;  // the child ended
    }
    masks.push_back(line);
  }
  close(hold[1]);
  std::set<std::string> distinct;
  std::set<int> used;
  for (size_t i = 0; i < kids.size(); i++) {
    auto [rest, status] = FinishChild(kids[i]);
    EXPECT_EQ(status, 0) << masks[i] << rest;
    ASSERT_EQ(masks[i].rfind("cpus: ", 0), 0u) << masks[i] << rest;
    distinct.insert(masks[i]);
    std::istringstream list(masks[i].substr(6));
    int n = 0;
    for (std::string item; std::getline(list, item, ',');) {
      int cpu = std::stoi(item);
      EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << masks[i];
      used.insert(cpu);
      n++;
    }
    EXPECT_EQ(n, 4) << masks[i];
  }
  // Other processes of this user may hold claims too, so the exact shares are not known here
  // (the claims file's own test pins them); but six processes must not share one set of four.
  EXPECT_GT(distinct.size(), 1u) << fmt::format("{}", fmt::join(masks, "\n"));
  EXPECT_GE(used.size(), std::min<size_t>(8, CPU_COUNT(&allowed)))
      << fmt::format("{}", fmt::join(masks, "\n"));
}

// ThreadSanitizer holds a signal back while its thread is in a call it does not count as
// blocking (a read, for one), so there some threads do not answer for their stacks.
constexpr bool kEveryThreadAnswers = !util::kThreadSanitized;

// The thread that is about to wait (0: none yet), for the thread that moves the clock.
std::atomic<pid_t> waiter{0};
[[gnu::noinline]] void AboutToWait() { waiter.store(static_cast<pid_t>(syscall(SYS_gettid))); }

// Waits until the thread that called AboutToWait is asleep in the kernel: past that call, the
// only place it sleeps is the wait that follows it.
void AwaitWaiterAsleep() {
  pid_t tid;
  while ((tid = waiter.load()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string path = fmt::format("/proc/self/task/{}/stat", tid);
  for (;;) {
    std::ifstream f(path);
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');  // the state follows the name, which may hold blanks
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A scenario thread blocked for good, in a wait that does not give up on failure.
constexpr int kStuckLine = __LINE__ + 4;
[[gnu::noinline]] void StuckForGood() {
  util::Chan<int> never;
  AboutToWait();
  never.Recv();
}

// A scenario thread that waits until the scenario has failed, as a clerk retrying does.
constexpr int kGivesUpLine = __LINE__ + 3;
[[gnu::noinline]] void WaitUntilFailed() {
  AboutToWait();
  while (!Failed()) util::SleepFor(util::milliseconds(10));
}

// A scenario that runs past its time limit, in a child process (it may end the process), with
// the clock moved forward instead of waiting for it.
TEST(Config, ScenarioPastItsLimitFailsAndShowsWhereEveryThreadIs) {
  const std::string role = ChildRole();
  if (role == "stuck" || role == "gives-up") {
    std::shared_ptr<Config> cfg;
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(1, true, EchoStart());
          cfg->SetReliable(false);  // a note, so that the annotation page has something to show
          cfg->Begin("Test: runs past its limit");
          util::Duration jump =
              kScenarioLimit + util::seconds(1) + (role == "stuck" ? kLimitGrace : util::Duration{});
          std::thread([jump] {
            AwaitWaiterAsleep();  // so that the stacks show the scenario thread in its wait
            util::AdvanceClockForTesting(jump);
          }).detach();
          if (role == "stuck") StuckForGood();
          WaitUntilFailed();
          cfg->End();
          fmt::print("not stopped by End\n");
        },
        [&] {
          if (cfg) cfg->Cleanup();
        });
    return;
  }
  const struct {
    std::string role;
    int stack_line;
    bool process_ended;  // else the scenario ended, cleaned up, and the runner reported it
  } cases[] = {
      {"stuck", kStuckLine, true},
      {"gives-up", kGivesUpLine, false},
  };
  for (const auto& c : cases) {
    char dir[] = "/tmp/config_test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string vis = std::string(dir) + "/page.html";
    auto [out, status] = FinishChild(StartChild("Config.ScenarioPastItsLimitFailsAndShowsWhereEveryThreadIs",
                                                -1, c.role, {{"VIS_FILE", vis}, {"TMPDIR", dir}}),
                                     std::chrono::seconds(20));
    EXPECT_EQ(status, 1) << c.role << "\n" << out;
    // The rule, then the timeline; where the threads were goes to a file in TMPDIR.
    EXPECT_NE(out.find("Fatal: test took longer than 120 seconds\nTimeline of server 0 "), std::string::npos)
        << c.role << "\n"
        << out;
    EXPECT_NE(out.find("info: where every thread was at the time limit ("), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(dir) + "/stacks-"), std::string::npos) << out;
    const std::string threads = test::TakeThreadsReport(out);
    size_t stacks =
        threads.find("The scenario ran past its time limit. Where every thread of the process is:\nthread ");
    EXPECT_NE(stacks, std::string::npos) << c.role << "\n" << threads;
    EXPECT_NE(threads.find(fmt::format(" at {}:{}\n", __FILE__, c.stack_line), stacks), std::string::npos)
        << c.role << "\n"
        << threads;
    if (kEveryThreadAnswers) {
      EXPECT_EQ(threads.find("(did not answer)"), std::string::npos) << c.role << "\n" << threads;
    }
    EXPECT_EQ(out.find("not stopped by End"), std::string::npos) << c.role << "\n" << out;
    EXPECT_EQ(out.find("ending the process.\n") != std::string::npos, c.process_ended) << c.role << "\n"
                                                                                       << out;
    EXPECT_EQ(out.find("[  FAILED  ] Config.ScenarioPastItsLimit") != std::string::npos, !c.process_ended)
        << c.role << "\n"
        << out;
    // The annotation page is written either way.
    EXPECT_NE(out.find("info: wrote visualization to " + vis + "\n"), std::string::npos) << c.role << "\n"
                                                                                         << out;
    struct stat st;
    EXPECT_TRUE(stat(vis.c_str(), &st) == 0 && st.st_size > 0) << c.role;
    unlink(vis.c_str());
    rmdir(dir);
  }
}

}  // namespace
}  // namespace tester
