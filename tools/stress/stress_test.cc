#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/stress/options.h"
#include "tools/stress/processes.h"
#include "tools/stress/record.h"
#include "tools/stress/report.h"
#include "tools/stress/sbatch_args.h"
#include "tools/stress/slurm_queue.h"
#include "tools/stress/suite.h"
#include "tools/stress/verdict.h"

namespace stress {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseArgs, AcceptsBothOptionForms) {
  std::string err;
  auto o = ParseArgs({"--filter=A.*", "-n", "5", "--raft-state-machine", "--raft", "example", "--cpus", "2",
                      "--jobs=3", "--timeout=1.5", "-o", "/tmp/x", "--max-failures=2", "./suite", "--",
                      "--gtest_also_run_disabled_tests", "-v"},
                     &err);
  ASSERT_TRUE(o) << err;
  EXPECT_EQ(o->suite, "./suite");
  EXPECT_EQ(o->filter, "A.*");
  EXPECT_EQ(o->runs, 5);
  EXPECT_TRUE(o->raft_state_machine);
  EXPECT_EQ(o->raft, "example");
  EXPECT_EQ(o->cpus, 2);
  EXPECT_EQ(o->jobs, 3);
  EXPECT_DOUBLE_EQ(o->timeout_seconds, 1.5);
  EXPECT_EQ(o->out, "/tmp/x");
  EXPECT_EQ(o->max_failures, 2);
  EXPECT_FALSE(o->list);
  EXPECT_THAT(o->suite_args, ElementsAre("--gtest_also_run_disabled_tests", "-v"));

  auto d = ParseArgs({"suite"}, &err);
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(d->filter, "*");
  EXPECT_EQ(d->runs, 20);
  EXPECT_EQ(d->cpus, 4);
  EXPECT_EQ(d->jobs, 0);
  EXPECT_DOUBLE_EQ(d->timeout_seconds, 300);
  EXPECT_FALSE(d->raft_state_machine);
  EXPECT_EQ(d->raft, "");
  EXPECT_FALSE(d->sim);

  auto s = ParseArgs({"--sim", "--seeds=100-149", "suite"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_TRUE(s->sim);
  EXPECT_EQ(s->first_seed, 100u);
  EXPECT_EQ(s->runs, 50);
  // A simulated run binds itself to one processor: by default its mask is that one.
  EXPECT_EQ(s->cpus, 1);
  for (const auto& args : {std::vector<std::string>{"--sim", "--cpus=3", "s"}, {"--cpus=3", "--sim", "s"}}) {
    auto c = ParseArgs(args, &err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(c->cpus, 3) << "as asked";
  }

  // The edges of what the suites and the runner take.
  const struct {
    std::vector<std::string> args;
    uint64_t first;
    int runs;
  } edges[] = {
      {{"--sim", "--seeds=0-999999", "s"}, 0, 1000000},
      {{"--sim", "--seeds=9999999999999999990-9999999999999999999", "s"}, 9999999999999999990u, 10},
      {{"--sim", "-n", "1", "--seeds=9999999999999999999", "s"}, 9999999999999999999u, 1},
      {{"--sim", "--seeds=7", "s"}, 7, 20},
  };
  for (const auto& e : edges) {
    auto parsed = ParseArgs(e.args, &err);
    ASSERT_TRUE(parsed) << testing::PrintToString(e.args) << ": " << err;
    EXPECT_EQ(parsed->first_seed, e.first) << testing::PrintToString(e.args);
    EXPECT_EQ(parsed->runs, e.runs) << testing::PrintToString(e.args);
  }
}

TEST(ParseArgs, RejectsWhatItCannotRun) {
  // The large counts are picked for how they would narrow to a 32-bit int: 0-2147483648 holds
  // 2147483649 seeds, two more than the int maximum, and 0-4294967295 holds 2^32, which would
  // become 0. The last seed is checked as well as the first: 9999999999999999990 is allowed by
  // itself, but 20 default runs would end at 9999999999999999990 + 19 = 10000000000000000009.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "no suite"},
      {{"a", "b"}, "unexpected argument 'b'"},
      {{"--bogus", "s"}, "unknown option '--bogus'"},
      {{"s", "--runs"}, "needs a value"},
      {{"s", "--runs=0"}, "at least 1"},
      {{"s", "--runs=2x"}, "not '2x'"},
      {{"s", "--cpus=5"}, "at most 4"},
      {{"s", "--cpus=0"}, "at least 1"},
      {{"s", "--jobs=0"}, "at least 1"},
      {{"s", "--timeout=0"}, "positive"},
      {{"s", "--timeout=abc"}, "positive"},
      {{"s", "--list=yes"}, "takes no value"},
      {{"s", "--max-failures=-1"}, "at least 0"},
      {{"s", "--raft="}, "needs the name of a Raft implementation"},
      {{"s", "--seeds=3"}, "--seeds needs --sim"},
      {{"s", "--sim", "--seeds=5-4"}, "FIRST <= LAST"},
      {{"s", "--sim", "--seeds=x"}, "not 'x'"},
      // A range runs exactly its seeds, or is refused: never a count narrowed to nothing.
      {{"s", "--sim", "--seeds=0-2147483648"}, "2147483649 seeds"},
      {{"s", "--sim", "--seeds=0-4294967295"}, "at most 1000000 runs"},
      {{"s", "--sim", "--seeds=0-1000000"}, "at most 1000000 runs"},
      {{"s", "--runs=1000001"}, "at most 1000000 runs"},
      {{"s", "--runs=4294967296"}, "not '4294967296'"},
      // The suites take seeds below 10^19.
      {{"s", "--sim", "--seeds=10000000000000000000", "-n", "1"}, "below 10000000000000000000"},
      {{"s", "--sim", "--seeds=9999999999999999999-18446744073709551615"}, "below 10000000000000000000"},
      {{"s", "--sim", "--seeds=18446744073709551616"}, "not '18446744073709551616'"},
      {{"s", "--sim", "--seeds=9999999999999999990"}, "last seed 10000000000000000009"},
      {{"s", "--sim", "--seeds=1-10", "-n", "3"}, "give one of them"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(ParseArgs(c.args, &err)) << testing::PrintToString(c.args);
    EXPECT_THAT(err, HasSubstr(c.error)) << testing::PrintToString(c.args);
  }
  // Starts non-empty to show that ParseArgs clears it. main() tells help from a mistake by this
  // alone: nullopt with an empty error prints the usage and returns 0, while nullopt with a
  // message returns 2.
  std::string err = "x";
  EXPECT_FALSE(ParseArgs({"--help"}, &err));
  EXPECT_EQ(err, "") << "help is not an error";
}

TEST(ParseArgs, SlurmOptions) {
  std::string err;
  // --sbatch-arg may be repeated and its values keep their order. Its value may itself begin with
  // "--", so in the separate form "--qos=low" has to be taken as the value and not parsed as an
  // option of the runner.
  auto o =
      ParseArgs({"--slurm", "--partition=short", "--task-time=30", "--tasks-at-once=8", "--runs-per-task=50",
                 "--sbatch-arg=--account=lab", "--sbatch-arg", "--qos=low", "--probe-timeout=60", "suite"},
                &err);
  ASSERT_TRUE(o) << err;
  EXPECT_TRUE(o->slurm);
  EXPECT_EQ(o->partition, "short");
  EXPECT_EQ(o->task_time, "30");
  EXPECT_EQ(o->tasks_at_once, 8);
  EXPECT_EQ(o->runs_per_task, 50);
  EXPECT_THAT(o->sbatch_args, ElementsAre("--account=lab", "--qos=low"));
  EXPECT_DOUBLE_EQ(o->probe_timeout_seconds, 60);
  // The cluster's options mean nothing to a local run, and a task's own option nothing to the
  // front end.
  for (const char* a : {"--partition=p", "--task-time=5", "--tasks-at-once=2", "--runs-per-task=3",
                        "--sbatch-arg=-x", "--probe-timeout=9"}) {
    EXPECT_FALSE(ParseArgs({a, "suite"}, &err)) << a;
    EXPECT_THAT(err, HasSubstr("need --slurm")) << a;
  }
  EXPECT_FALSE(ParseArgs({"--slurm", "--slice=/x/task-1", "suite"}, &err));
  EXPECT_THAT(err, HasSubstr("does not go with --slurm"));
}

// A cluster task hands back each run as one line; whatever a run's text holds, the front end
// reads back the same outcome, and a line that is not a result is not taken for one.
TEST(ResultLine, RoundTripsAndRefusesWhatIsNotOne) {
  // The values are chosen to strain the encoding. The seed fits only an unsigned 64-bit integer.
  // The evidence holds real tabs, which also separate the fields of a line, and a backslash
  // followed by the letter n, which must not come back as a newline.
  Outcome o;
  o.round = 17;
  o.passed = false;
  o.seconds = 2.5;
  o.seed = 9999999999999999999u;
  o.node = "node2";
  o.dir = "/out/A.B/run-17.2";
  o.reason = "exit status 1";
  o.evidence = {"x.cc:3: Failure", "\ttab\there\\ and a backslash \\n"};
  o.lines = {"  ... Passed --   3.4  3    46    0", "info: seed 5: 1200 steps"};
  std::string line = EncodeResult("Suite/P.Name/1", o);
  // Results are read back one per line, as ASliceHandsBackFinishedRunsOnly does with getline, so a
  // newline inside the text would split one result into two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::string scenario;
  Outcome back;
  ASSERT_TRUE(DecodeResult(line, &scenario, &back)) << line;
  EXPECT_EQ(scenario, "Suite/P.Name/1");
  EXPECT_EQ(back.round, 17);
  EXPECT_FALSE(back.passed);
  EXPECT_DOUBLE_EQ(back.seconds, 2.5);
  EXPECT_EQ(back.seed, o.seed);
  EXPECT_EQ(back.node, "node2");
  EXPECT_EQ(back.dir, o.dir);
  EXPECT_EQ(back.reason, o.reason);
  EXPECT_EQ(back.evidence, o.evidence);
  EXPECT_EQ(back.lines, o.lines);

  Outcome passed;
  passed.round = 1;
  passed.passed = true;
  // back still holds the failed run's seed and evidence from the decoding above, so the checks
  // below also prove that DecodeResult resets fields the new line leaves empty.
  ASSERT_TRUE(DecodeResult(EncodeResult("A.B", passed), &scenario, &back));
  EXPECT_TRUE(back.passed);
  EXPECT_FALSE(back.seed);
  EXPECT_TRUE(back.evidence.empty());

  std::string good = EncodeResult("A.B", passed);
  // The refused lines are, in order: a task's end marker, an empty line, a result cut off halfway
  // as by an unfinished write, one whose run number is "x", and one with a field too many. The
  // fourth is built by keeping the encoded text from "\tpassed" on, so it depends on that word
  // being a field of its own.
  for (const std::string& bad : {std::string("end\tnode1"), std::string(""), good.substr(0, good.size() / 2),
                                 "run\tA.B\tx" + good.substr(good.find("\tpassed")), good + "\textra"}) {
    EXPECT_FALSE(DecodeResult(bad, &scenario, &back)) << bad;
  }
}

// squeue's and sacct's lines: one state per array task, however Slurm groups them.
TEST(ParseTaskLines, OneStatePerTask) {
  std::string out =
      "12_0|RUNNING|node1|None\n"
      "12_3|CANCELLED by 1000|node2|None\n"
      "12_[4-6%2]|PENDING||JobArrayTaskLimit\n"
      "13|COMPLETED|node1|None\n"
      "13_2.batch|COMPLETED|node1\n"
      "14_[1,7]|PENDING||JobHeldUser\n"
      "15_1|NODE_FAIL|node2|NodeDown\n"
      "16_[x]|PENDING||None\n";
  std::vector<std::string> got;
  for (const TaskState& t : ParseTaskLines(out)) {
    got.push_back(fmt::format("{} {} {} [{}] {} {}", t.job, t.task, t.state, t.by, t.node, t.reason));
  }
  EXPECT_THAT(got, ElementsAre("12 0 RUNNING [] node1 None", "12 3 CANCELLED [by 1000] node2 None",
                               "12 4 PENDING []  JobArrayTaskLimit", "12 5 PENDING []  JobArrayTaskLimit",
                               "12 6 PENDING []  JobArrayTaskLimit", "14 1 PENDING []  JobHeldUser",
                               "14 7 PENDING []  JobHeldUser", "15 1 NODE_FAIL [] node2 NodeDown"));
  for (const char* s : {"PENDING", "RUNNING", "COMPLETING", "CONFIGURING", "SUSPENDED"}) {
    EXPECT_TRUE(StillUnderWay(s)) << s;
  }
  for (const char* s : {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY",
                        "BOOT_FAIL", "PREEMPTED", "DEADLINE"}) {
    EXPECT_FALSE(StillUnderWay(s)) << s;
  }
}

// A reason that no waiting ends (a limit the job is above, a request no node fits) ends the
// run; a hold waits for a person; the usual reasons are shown as they are.
TEST(ExplainWait, WhichReasonsNeverResolve) {
  const struct {
    const char* reason;
    bool never;
    bool held;
  } cases[] = {
      {"PartitionTimeLimit", true, false},
      {"BadConstraints", true, false},
      {"PartitionNodeLimit", true, false},
      {"QOSMaxWallDurationPerJobLimit", true, false},
      {"AssocMaxCpuPerJobLimit", true, false},
      {"DependencyNeverSatisfied", true, false},
      {"JobHeldUser", false, true},
      {"JobHeldAdmin", false, true},
      {"Priority", false, false},
      {"Resources", false, false},
      {"ReqNodeNotAvail", false, false},
      {"JobArrayTaskLimit", false, false},
      {"AssocGrpCpuLimit", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    WaitReason w = ExplainWait(c.reason);
    EXPECT_EQ(w.never, c.never) << c.reason;
    EXPECT_EQ(w.held, c.held) << c.reason;
    EXPECT_EQ(w.meaning.empty(), !c.never && !c.held) << c.reason;
  }
  EXPECT_EQ(WaitingText({{"JobHeldUser", 4}}), "JobHeldUser");
  EXPECT_EQ(WaitingText({{"Resources", 1}, {"Priority", 3}}), "3 Priority, 1 Resources");
}

TEST(PollInterval, SlowsAsTheRunGoesOn) {
  using std::chrono::seconds;
  const struct {
    int since_s;
    int want_s;
  } cases[] = {{0, 2}, {59, 2}, {90, 3}, {600, 20}, {1800, 60}, {86400, 60}};
  for (const auto& c : cases) EXPECT_EQ(PollInterval(seconds(c.since_s)), seconds(c.want_s)) << c.since_s;
}

// Tasks that retry a timed-out task's runs are sized by what the timed-out tasks finished
// within their limit, so that they end within it.
TEST(RetryRunsPerTask, SizedByWhatTimedOutTasksFinished) {
  const struct {
    int per_task;
    std::vector<int> finished;
    int want;
  } cases[] = {
      {400, {}, 400},          // nothing timed out: as before
      {400, {250, 262}, 187},  // three quarters of the fewest
      {400, {1}, 1},           // at least one run a task
      {400, {0}, 1},          {20, {19}, 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryRunsPerTask(c.per_task, c.finished), c.want) << testing::PrintToString(c.finished);
  }
}

// The user's sbatch arguments: the probe gets those that choose where a job runs, not those
// that only delay it; what would break the front end's accounting is refused, naming what to
// use instead; node exclusions are kept apart, to be merged with the front end's own.
TEST(SortSbatchArgs, TaskProbeAndRefused) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> task, probe, exclude;
  } cases[] = {
      {{"--account=lab", "--qos", "low", "--mem=2G"},
       {"--account=lab", "--qos", "low", "--mem=2G"},
       {"--account=lab", "--qos", "low", "--mem=2G"},
       {}},
      {{"--begin=now+1hour", "--hold", "-d", "afterok:12", "--constraint=avx"},
       {"--begin=now+1hour", "--hold", "-d", "afterok:12", "--constraint=avx"},
       {"--constraint=avx"},
       {}},
      {{"--begin", "now+1hour", "-bnow", "-H", "--no-requeue"},
       {"--begin", "now+1hour", "-bnow", "-H", "--no-requeue"},
       {"--no-requeue"},
       {}},
      {{"--exclude=node3", "-x", "node[5-6]", "-xnode9", "--account=a"},
       {"--account=a"},
       {"--account=a"},
       {"node3", "node[5-6]", "node9"}},
  };
  for (const auto& c : cases) {
    SbatchArgs s;
    std::string err;
    ASSERT_TRUE(SortSbatchArgs(c.args, &s, &err)) << err;
    EXPECT_EQ(s.task, c.task) << testing::PrintToString(c.args);
    EXPECT_EQ(s.probe, c.probe) << testing::PrintToString(c.args);
    EXPECT_EQ(s.exclude, c.exclude) << testing::PrintToString(c.args);
  }
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"--requeue"}, "decides what runs again"},
      {{"--array=0-3"}, "--tasks-at-once"},
      {{"-a", "1-2"}, "--tasks-at-once"},
      {{"--output=x"}, "task-I.out"},
      {{"-e", "x"}, "task-I.out"},
      {{"--ntasks=4"}, "-j"},
      {{"-c4"}, "--cpus and -j"},
      {{"--time=30"}, "--task-time"},
      {{"-t", "30"}, "--task-time"},
      {{"--partition=short"}, "--partition"},
      {{"--wrap=true"}, "script"},
      {{"--test-only"}, "tests"},
      {{"--exclude"}, "needs the nodes"},
  };
  for (const auto& r : refused) {
    SbatchArgs s;
    std::string err;
    EXPECT_FALSE(SortSbatchArgs(r.args, &s, &err)) << testing::PrintToString(r.args);
    EXPECT_THAT(err, HasSubstr(r.says)) << testing::PrintToString(r.args);
  }
  // The command line refuses them before anything is submitted.
  std::string err;
  EXPECT_FALSE(ParseArgs({"--slurm", "--sbatch-arg=--requeue", "suite"}, &err));
  EXPECT_THAT(err, HasSubstr("--requeue"));
}

TEST(Median, OddEvenAndEmpty) {
  const struct {
    std::vector<double> v;
    double want;
  } cases[] = {
      {{}, 0}, {{3}, 3}, {{5, 1}, 3}, {{5, 1, 3}, 3}, {{4, 1, 3, 2}, 2.5}, {{9, 1, 1, 1, 9}, 1},
  };
  // The values come unsorted on purpose: the middle element of {5, 1, 3} as written is 1, but the
  // median is 3. For {4, 1, 3, 2} the middle two after sorting are 2 and 3, giving 2.5.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Median(c.v), c.want) << testing::PrintToString(c.v);
  }
}

TEST(MakeMasks, DisjointMasksOfTheAllowedCpus) {
  std::vector<int> fifteen;
  for (int i = 0; i < 15; i++) fifteen.push_back(i);
  // 15 processors in groups of 4 make three masks, and 12, 13 and 14 stay unused instead of
  // forming a short fourth mask.
  EXPECT_THAT(MakeMasks(fifteen, 4),
              ElementsAre(ElementsAre(0, 1, 2, 3), ElementsAre(4, 5, 6, 7), ElementsAre(8, 9, 10, 11)));
  // Masks come from the processors allowed, whatever their numbers.
  EXPECT_THAT(MakeMasks({1, 3, 5, 7, 9}, 2), ElementsAre(ElementsAre(1, 3), ElementsAre(5, 7)));
  EXPECT_THAT(MakeMasks({2, 6}, 4), ElementsAre(ElementsAre(2, 6)));
  EXPECT_EQ(MakeMasks({0, 1, 2}, 1).size(), 3u);
}

TEST(MaskPool, ConcurrentRunsShareNoMaskUntilTheyMust) {
  MaskPool pool(3);
  std::set<int> first = {pool.Acquire(), pool.Acquire(), pool.Acquire()};
  EXPECT_EQ(first, (std::set<int>{0, 1, 2}));
  pool.Release(1);
  // The users per mask are now 1, 0, 1, so the fewest-users rule leaves only mask 1, wherever the
  // round-robin position stands.
  EXPECT_EQ(pool.Acquire(), 1) << "the only free mask";
  // More runs than masks: each mask gets a second user before any gets a third.
  std::vector<int> counts(3);
  // All three masks have one user here. Three more runs must raise each to two, so every mask is
  // handed out exactly once in this loop.
  for (int i = 0; i < 3; i++) counts[pool.Acquire()]++;
  EXPECT_THAT(counts, ElementsAre(1, 1, 1));
  // Round-robin among equally used masks, so that consecutive runs move across processors.
  MaskPool rr(2);
  // Releasing the mask leaves both with no users, so the user counts cannot decide the second
  // Acquire. Only the remembered position makes it move on to the other mask.
  int a = rr.Acquire();
  rr.Release(a);
  int b = rr.Acquire();
  EXPECT_NE(a, b);
}

TEST(ParseTestList, NamesFromTheListing) {
  std::string listing =
      "info: something the program printed first\n"
      "Basic.\n"
      "  One\n"
      "  Two\n"
      "Param/FakeP.  # TypeParam = int\n"
      "  Works/0  # GetParam() = 0\n"
      "  Works/1  # GetParam() = 1\n"
      "trailing noise\n"
      "  NotATest\n";
  // Indented names belong to the last suite line above them, and the "# ..." remarks are dropped.
  // "trailing noise" is not a suite line and closes the suite before it, so the indented
  // "NotATest" after it must not become "Param/FakeP.NotATest".
  EXPECT_THAT(ParseTestList(listing),
              ElementsAre("Basic.One", "Basic.Two", "Param/FakeP.Works/0", "Param/FakeP.Works/1"));
  EXPECT_TRUE(ParseTestList("").empty());
}

TEST(Judge, PassOnlyWhenTheScenarioPassedAndTheProcessExitedCleanly) {
  const std::string passed = "[ RUN      ] A.B\n[       OK ] A.B (1 ms)\n[  PASSED  ] 1 test.\n";
  const std::string failed =
      "[ RUN      ] A.B\n"
      "kvraft_test.cc:88: Failure\n"
      "Value of: ok\n"
      "  Actual: false\n"
      "[  FAILED  ] A.B (3 ms)\n"
      "[==========] 1 test from 1 test suite ran. (3 ms total)\n"
      "[  FAILED  ] 1 test, listed below:\n"
      "[  FAILED  ] A.B\n";
  const struct {
    RunEnd end;
    std::string output;
    bool passed;
    const char* reason;
    const char* evidence;
  } cases[] = {
      {{true, 0, false}, passed, true, "", ""},
      {{true, 1, false}, failed, false, "exit status 1", "kvraft_test.cc:88: Failure"},
      {{true, 1, false},
       "2026/12/22 00:31:13 duplicate end name x\n",
       false,
       "exit status 1",
       "duplicate end name"},
      {{true, 1, false},
       "Fatal: wrong value\n        kvraft_test.cc:12\n        test.cc:40\n",
       false,
       "exit status 1",
       "Fatal: wrong value\n        kvraft_test.cc:12\n        test.cc:40"},
      {{true, 0, false}, "[  PASSED  ] 0 tests.\n", false, "did not report passing", ""},
      {{false, 6, false}, "[ RUN      ] A.B\n", false, "signal 6 SIGABRT", "[ RUN      ] A.B"},
      {{false, 9, true}, "[ RUN      ] A.B\nstill going\n", false, "timed out after 5s", "still going"},
      {{true, 0, false}, "WARNING: ThreadSanitizer: data race\n" + passed, false, "sanitizer", "data race"},
      {{true, 66, false},
       passed + "WARNING: ThreadSanitizer: data race (pid=1)\n",
       false,
       "exit status 66",
       "ThreadSanitizer"},
  };
  for (const auto& c : cases) {
    Verdict v = Judge(c.end, c.output, 5);
    EXPECT_EQ(v.passed, c.passed) << c.output;
    EXPECT_THAT(v.reason, HasSubstr(c.reason)) << c.output;
    std::string evidence;
    for (const auto& e : v.evidence) evidence += e + "\n";
    EXPECT_THAT(evidence, HasSubstr(c.evidence)) << c.output;
    if (c.passed) {
      EXPECT_TRUE(v.evidence.empty());
    }
  }  // A pass whose linearizability check timed out has no verdict on the history; a failure is
  // decided whatever else it printed.
  const std::string timed_out = "info: linearizability check timed out, assuming history is ok\n";
  EXPECT_FALSE(Judge({true, 0, false}, passed, 5).undecided);
  Verdict undecided = Judge({true, 0, false}, timed_out + passed, 5);
  EXPECT_TRUE(undecided.passed && undecided.undecided);
  Verdict failure = Judge({true, 1, false}, timed_out + failed, 5);
  EXPECT_FALSE(failure.passed || failure.undecided);

  // A failure's message is quoted with its location.
  Verdict v = Judge({true, 1, false}, failed, 5);
  EXPECT_THAT(v.evidence, ElementsAre("kvraft_test.cc:88: Failure", "Value of: ok", "  Actual: false",
                                      "[  FAILED  ] A.B (3 ms)"));
}

// The runner end to end, on a small suite whose scenarios pass, fail, crash and hang.
class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal. out_ is only named here; creating it is left to the program under
    // test.
    char tmpl[] = "/tmp/stress_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ + "/out";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the stress program with the arguments; returns its exit status and sets output_.
  int Stress(const std::string& args) {
    // args is shell text: spaces separate arguments, and callers wrap odd ones in ShellQuote.
    // Standard error is merged into the pipe, so output_ holds error messages too, and a test that
    // compares it exactly also proves that nothing was printed there.
    std::string cmd = std::string(STRESS_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    output_.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output_.append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  static std::string Read(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a HasSubstr check on it fails with
    // a normal message. A check that text is absent would pass, so it needs another check that the
    // file has content.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, out_, output_;
};

TEST_F(RunnerTest, ListsTheSelectedScenarios) {
  EXPECT_EQ(Stress(std::string("--list --filter=Fake.P*:Param/* ") + FAKE_SUITE_PATH), 0) << output_;
  EXPECT_EQ(output_, "Fake.Passes\nParam/FakeP.Works/0\nParam/FakeP.Works/1\n");
  EXPECT_EQ(Stress(std::string("--filter=NoSuch.* -o ") + out_ + " " + FAKE_SUITE_PATH), 2);
  EXPECT_THAT(output_, HasSubstr("selects no scenario"));
}

TEST_F(RunnerTest, KeepsWhatFailedRunsLeftAndSaysWhy) {
  // Four scenarios run twice make 8 runs. Only Fake.Passes succeeds, which leaves the 6 failures
  // expected below. The timeout of 2 seconds is what ends the two Fake.Hangs runs.
  int st = Stress(std::string("--filter=Fake.Passes:Fake.Fails:Fake.Crashes:Fake.Hangs --runs=2 "
                              "--cpus=1 --jobs=8 --timeout=2 -o ") +
                  out_ + " " + FAKE_SUITE_PATH);
  EXPECT_EQ(st, 1) << output_;
  std::string summary = Read(out_ + "/summary.txt");
  EXPECT_THAT(summary, HasSubstr("stress summary: finished"));
  EXPECT_THAT(summary, HasSubstr("8/8 done, 6 failed"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Passes +2 +0"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Fails +0 +2"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Hangs +0 +2"));
  EXPECT_THAT(summary, HasSubstr("Fake.Fails run 1"));
  EXPECT_THAT(summary, HasSubstr("fake failure 42"));
  EXPECT_THAT(summary, HasSubstr("SIGABRT"));
  EXPECT_THAT(summary, HasSubstr("timed out after 2s"));
  EXPECT_THAT(output_, HasSubstr("FAILED Fake.Fails run"));
  EXPECT_THAT(output_, HasSubstr(out_));

  // Passing runs leave nothing; failed ones keep output, visualization and history.
  EXPECT_FALSE(fs::exists(out_ + "/Fake.Passes"));
  for (const char* run : {"run-1", "run-2"}) {
    std::string d = out_ + "/Fake.Fails/" + run;
    EXPECT_THAT(Read(d + "/output.txt"), HasSubstr("fake failure 42"));
    EXPECT_THAT(Read(d + "/output.txt"), HasSubstr("--gtest_filter=Fake.Fails")) << "rerun line";
    EXPECT_TRUE(fs::exists(d + "/history.html"));
    EXPECT_TRUE(fs::exists(d + "/history.jsonl"));
    EXPECT_TRUE(fs::exists(out_ + "/Fake.Hangs/" + run + "/output.txt"));
  }
  EXPECT_THAT(Read(out_ + "/failures.txt"), HasSubstr("rerun: cd "));
}

// The rerun line of failures.txt, pasted into a shell, runs the failed run again in its kept
// folder with the same arguments, however odd, and writes its files beside the evidence
// instead of over it.
TEST_F(RunnerTest, TheRerunLineReplaysBesideTheEvidence) {
  // The quote, spaces and asterisks in the folder name would break or expand in a shell unless the
  // rerun line quotes the path.
  std::string out = dir_ + "/it's a *dir*";
  int st = Stress("--filter=Fake.Fails --runs=1 --cpus=1 " + ShellQuote("--raft=odd raft*") + " -o " +
                  ShellQuote(out) + " " + FAKE_SUITE_PATH + " -- " + ShellQuote("--arg=it's $HOME * \\"));
  ASSERT_EQ(st, 1) << output_;
  std::string kept = out + "/Fake.Fails/run-1";
  ASSERT_THAT(Read(kept + "/output.txt"), HasSubstr("arg: [--arg=it's $HOME * \\]"));
  std::string failures = Read(out + "/failures.txt");
  size_t at = failures.find("rerun: ");
  ASSERT_NE(at, std::string::npos) << failures;
  // Takes the rest of the line after "rerun: ", which is 7 characters long. With at = 100 and the
  // newline at 150, the command is the 150 - 100 - 7 = 43 characters from 107.
  std::string rerun = failures.substr(at + 7, failures.find('\n', at) - at - 7);
  // Replaces the kept files with known text, so that a rerun writing to the same names would be
  // noticed below.
  std::ofstream(kept + "/history.html") << "the evidence";
  std::ofstream(kept + "/history.jsonl") << "the evidence's history";

  // Starting in / proves that the line changes to the kept folder by itself. ShellQuote hands the
  // whole line to the inner shell as one argument, so that shell parses it just as if it had been
  // pasted.
  std::string cmd = "cd / && sh -c " + ShellQuote(rerun) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string rerun_output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) rerun_output.append(buf, n);
  pclose(p);
  EXPECT_THAT(rerun_output, HasSubstr("fake failure 42")) << rerun;
  EXPECT_THAT(rerun_output, HasSubstr("arg: [--raft=odd raft*]")) << rerun;
  EXPECT_THAT(rerun_output, HasSubstr("arg: [--arg=it's $HOME * \\]")) << rerun;
  EXPECT_EQ(Read(kept + "/history.html"), "the evidence");
  EXPECT_EQ(Read(kept + "/history.jsonl"), "the evidence's history");
  EXPECT_TRUE(fs::exists(kept + "/rerun-history.html"));
  EXPECT_TRUE(fs::exists(kept + "/rerun-history.jsonl"));
}

// In --sim mode each run of a seed range gets its own seed, and every failed run is listed
// with the seed that replays it.
TEST_F(RunnerTest, SimulatedRunsOfASeedRangeAreListedWithTheirSeeds) {
  int st = Stress(std::string("--sim --seeds=40-42 --filter=Fake.FailsWithSeed --cpus=1 -o ") + out_ + " " +
                  FAKE_SUITE_PATH);
  EXPECT_EQ(st, 1) << output_;
  std::string summary = Read(out_ + "/summary.txt");
  EXPECT_THAT(summary, HasSubstr("sim:       seeds 40 to 42"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.FailsWithSeed +0 +3"));
  std::string failures = Read(out_ + "/failures.txt");
  for (int seed : {40, 41, 42}) {
    EXPECT_THAT(summary, HasSubstr(fmt::format("Fake.FailsWithSeed run {} seed {} (", seed - 39, seed)));
    EXPECT_THAT(failures, HasSubstr(fmt::format("fake failure with seed {}", seed)));
    // The first run checks determinism (twice, compared), and its rerun does too.
    EXPECT_THAT(failures,
                testing::ContainsRegex(fmt::format("rerun: [^\n]*--gtest_filter=Fake.FailsWithSeed "
                                                   "{} --seed={}\n",
                                                   seed == 40 ? "--sim-check-determinism" : "--sim", seed)));
  }
  // Without a range, the seed each run drew (here the fake's own) is the one listed.
  std::error_code ec;
  fs::remove_all(out_, ec);
  EXPECT_EQ(Stress(std::string("--sim -n 1 --filter=Fake.FailsWithSeed --cpus=1 -o ") + out_ + " " +
                   FAKE_SUITE_PATH),
            1);
  EXPECT_THAT(Read(out_ + "/summary.txt"), HasSubstr("Fake.FailsWithSeed run 1 seed 99 ("));
}

// Ctrl-C, SIGTERM and a hang-up (a closed terminal, a dropped ssh session) stop the runs and
// keep the record.
TEST_F(RunnerTest, AnInterruptStopsTheRunsAndKeepsTheRecord) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    std::error_code ec;
    fs::remove_all(out_, ec);
    std::string log = dir_ + "/log.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(127);
      execl(STRESS_PATH, "stress", "--filter=Fake.Hangs", "--runs=3", "--timeout=100", "-o", out_.c_str(),
            FAKE_SUITE_PATH, nullptr);
      _exit(127);
    }
    auto start = std::chrono::steady_clock::now();
    // Wait until the runs have started, then interrupt as a user would.
    while (!fs::exists(out_ + "/Fake.Hangs/run-1/output.txt") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      usleep(10000);
    }
    usleep(200000);
    kill(pid, signal);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << st << Read(log);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_THAT(Read(out_ + "/summary.txt"), HasSubstr("stress summary: interrupted"));
    EXPECT_THAT(Read(log), HasSubstr("stopped by the interrupt"));
    EXPECT_TRUE(fs::exists(out_ + "/Fake.Hangs/run-1/output.txt"));
  }
}

// A run whose linearizability check timed out passed without a verdict on its history: it is
// not counted as passed, it is listed with its seed and a rerun command, and the exit status
// says that not every run was decided.
TEST_F(RunnerTest, UndecidedRunsAreCountedApartAndListedForARerun) {
  int st = Stress(std::string("--sim --seeds=5-6 --filter=Fake.Undecided:Fake.Passes --cpus=1 -o ") + out_ +
                  " " + FAKE_SUITE_PATH);
  EXPECT_EQ(st, 3) << output_;
  std::string summary = Read(out_ + "/summary.txt");
  EXPECT_THAT(summary, HasSubstr("stress summary: finished, with undecided runs"));
  EXPECT_THAT(summary, HasSubstr("progress:  4/4 done, 0 failed, 2 undecided\n"));
  EXPECT_THAT(summary, testing::ContainsRegex("scenario +passed +failed +undecided +median s"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Undecided +0 +0 +2 "));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Passes +2 +0 +0 "));
  EXPECT_THAT(summary, testing::ContainsRegex("total +2 +0 +2\n"));
  for (int seed : {5, 6}) {
    EXPECT_THAT(summary, testing::ContainsRegex(
                             fmt::format("Fake.Undecided run {} seed {}\n    rerun: cd [^\n]*/run-{} "
                                         "[^\n]*--gtest_filter=Fake.Undecided --sim[^ ]* --seed={}\n",
                                         seed - 4, seed, seed - 4, seed)));
  }
  EXPECT_THAT(Read(out_ + "/outcomes.txt"), HasSubstr("Fake.Undecided run 2 seed 6: undecided"));
  EXPECT_FALSE(fs::exists(out_ + "/failures.txt"));
  EXPECT_TRUE(fs::exists(out_ + "/Fake.Undecided/run-1/output.txt")) << "kept, for the check's evidence";
  EXPECT_THAT(output_, HasSubstr("2 runs undecided"));
}

// In --sim mode the first run of each scenario runs its seed twice and compares the runs, and
// says so; a scenario that is not deterministic fails there, with the suite's own words.
TEST_F(RunnerTest, TheFirstSimulatedRunOfEachScenarioChecksDeterminism) {
  int st = Stress(std::string("--sim --seeds=1-3 --filter=Fake.Nondeterministic:Fake.Passes --cpus=1 -o ") +
                  out_ + " " + FAKE_SUITE_PATH);
  EXPECT_EQ(st, 1) << output_;
  EXPECT_THAT(output_, HasSubstr("the first run of each scenario checks determinism"));
  std::string summary = Read(out_ + "/summary.txt");
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Nondeterministic +2 +1 "));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Passes +3 +0 "));
  EXPECT_THAT(summary, HasSubstr("Fake.Nondeterministic run 1 seed 1 ("));
  EXPECT_THAT(Read(out_ + "/failures.txt"),
              HasSubstr("not deterministic with seed 1: the two runs part at step 3"));

  std::error_code ec;
  fs::remove_all(out_, ec);
  st = Stress(
      std::string("--sim --seeds=1-3 --no-determinism-check --filter=Fake.Nondeterministic --cpus=1 -o ") +
      out_ + " " + FAKE_SUITE_PATH);
  EXPECT_EQ(st, 0) << output_;
  EXPECT_THAT(output_, testing::Not(HasSubstr("checks determinism")));
}

// The process whose working folder is dir, or -1.
pid_t ProcessIn(const std::string& dir) {
  // Finds a run by its folder because it is a child of the runner, so the test has no process id
  // for it. A process may vanish during the scan or deny access to its link; read_symlink then
  // returns an empty path, which does not match. The link holds a resolved absolute path, so dir
  // must be one as well.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "cwd", ec) == dir) return std::atoi(name.c_str());
  }
  return -1;
}

// A cluster task's share of the runs (--slice): each finished run is handed back as a line of
// SLICE.results. A run that Slurm stops (it signals every process of a task it ends) has not
// finished: it is not handed back as failed, and the task does not claim to have done its
// share.
TEST_F(RunnerTest, ASliceHandsBackFinishedRunsOnly) {
  std::string slice = dir_ + "/task-0";
  std::string hangs = dir_ + "/out/Fake.Hangs/run-1";
  std::ofstream(slice + ".runs") << "Fake.Passes\t1\t-\t" << dir_ << "/out/Fake.Passes/run-1\n"
                                 << "Fake.Hangs\t1\t-\t" << hangs << "\n";
  std::string log = dir_ + "/task.out";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(127);
    execl(STRESS_PATH, "stress", ("--slice=" + slice).c_str(), "--cpus=1", "--jobs=1", "--timeout=100",
          FAKE_SUITE_PATH, nullptr);
    _exit(127);
  }
  pid_t run = -1;
  auto start = std::chrono::steady_clock::now();
  while ((run = ProcessIn(hangs)) < 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    usleep(10000);
  }
  ASSERT_GT(run, 0) << "the hanging run never started: " << Read(log);
  kill(run, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st << Read(log);
  std::string results = Read(slice + ".results");
  std::string scenario;
  Outcome o;
  std::istringstream lines(results);
  std::string first;
  std::getline(lines, first);
  ASSERT_TRUE(DecodeResult(first, &scenario, &o)) << results;
  EXPECT_EQ(scenario, "Fake.Passes");
  EXPECT_TRUE(o.passed);
  EXPECT_THAT(results, testing::Not(HasSubstr("Fake.Hangs"))) << "a stopped run is not a verdict";
  EXPECT_THAT(results, testing::Not(HasSubstr("end\t"))) << "the task did not do its whole share";
  // The task tells of its own share, not of the whole run's.
  EXPECT_THAT(Read(log), HasSubstr("stress: 2 runs of 2 scenarios of "));
}

TEST_F(RunnerTest, AllPassingUnderTwoCpuMasks) {
  // The variable reaches the suite through the environment its processes inherit. It is unset
  // straight after the run, before the possible skip, so that later tests do not see it.
  setenv("FAKE_EXPECT_CPUS", "2", 1);
  int st = Stress(std::string("--filter=Fake.Affinity:Param/* --runs=3 --cpus=2 -o ") + out_ + " " +
                  FAKE_SUITE_PATH);
  unsetenv("FAKE_EXPECT_CPUS");
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2) GTEST_SKIP() << "needs two processors";
  EXPECT_EQ(st, 0) << output_;
  std::string summary = Read(out_ + "/summary.txt");
  EXPECT_THAT(summary, HasSubstr("9/9 done, 0 failed"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Affinity +3 +0"));
  // Nothing but the summary is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out_)) left.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before the exact comparison.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("outcomes.txt", "summary.txt"));
}

}  // namespace
}  // namespace stress
