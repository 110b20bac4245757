// The cluster front end's decisions, against stand-ins for Slurm's commands that the test
// drives: sbatch takes jobs (and runs the probe at once), squeue and sacct say what the test
// writes, scancel is recorded. The test plays the tasks too, writing their results files.
// What a real cluster does is tested by slurm_test.sh.

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tools/stress/record.h"
#include "tools/stress/report.h"

namespace stress {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The stand-ins. Job ids count from 101: the probe is 101, the first job array 102.
constexpr char kSbatch[] = R"(#!/bin/bash
d=$(dirname "$0")/..
{ printf '%s\037' "$@"; echo; } >>"$d/sbatch.log"
for a in "$@"; do
  [[ $a == --test-only ]] && { echo "sbatch: Job 1 to start at now" >&2; exit 0; }
done
n=$(( $(cat "$d/next" 2>/dev/null || echo 100) + 1 ))
echo $n >"$d/next"
[[ " $* " == *" --job-name=stress-probe "* ]] && sh "${@: -1}"
echo $n
)";
// Counted once its answer is written: a test that sees the count knows what the front end read.
constexpr char kSqueue[] = R"(#!/bin/bash
d=$(dirname "$0")/..
cat "$d/queue" 2>/dev/null
echo >>"$d/squeue.log"
exit 0
)";
constexpr char kSacct[] = R"(#!/bin/bash
d=$(dirname "$0")/..
echo "$*" >>"$d/sacct.log"
[[ -f "$d/accounting" ]] || { echo "Slurm accounting storage is disabled" >&2; exit 1; }
cat "$d/accounting"
)";
constexpr char kScancel[] = R"(#!/bin/bash
echo "$*" >>"$(dirname "$0")/../scancel.log"
)";

class SlurmFrontTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/slurm_front_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ + "/out";
    fs::create_directories(dir_ + "/bin");
    for (auto [name, text] :
         {std::pair{"sbatch", kSbatch}, {"squeue", kSqueue}, {"sacct", kSacct}, {"scancel", kScancel}}) {
      std::ofstream(dir_ + "/bin/" + name) << text;
      chmod((dir_ + "/bin/" + name).c_str(), 0755);
    }
  }
  void TearDown() override {
    if (front_ > 0) {
      kill(front_, SIGKILL);
      waitpid(front_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the stress program with the stand-ins first in PATH, its output in log_.
  pid_t Start(const std::vector<std::string>& args) {
    log_ = dir_ + fmt::format("/front-{}.log", ++fronts_);
    std::vector<std::string> argv = {STRESS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string path = dir_ + "/bin:" + std::getenv("PATH");
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // not left waiting for a queue if the test dies
      setenv("PATH", path.c_str(), 1);
      if (freopen(log_.c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0) _exit(127);
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      execv(c[0], c.data());
      _exit(127);
    }
    return pid;
  }
  void StartFront(const std::vector<std::string>& args) { front_ = Start(args); }

  // The exit status of the front end; -1 if it has not ended within a backstop far above
  // what it takes.
  int WaitForFront() {
    for (int i = 0; i < 120 * 50; i++) {
      int st = 0;
      if (waitpid(front_, &st, WNOHANG) == front_) {
        front_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(20000);
    }
    return -1;
  }

  // Waits for the condition; false if it never held within the backstop.
  static bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 120 * 50; i++) {
      if (cond()) return true;
      usleep(20000);
    }
    return false;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int Lines(const std::string& path) {
    std::string s = Read(path);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  int Polls() const { return Lines(dir_ + "/squeue.log"); }

  // The job arrays sbatch took, each as its arguments.
  std::vector<std::vector<std::string>> Arrays() const {
    std::vector<std::vector<std::string>> arrays;
    std::istringstream lines(Read(dir_ + "/sbatch.log"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> args;
      std::istringstream words(line);
      for (std::string w; std::getline(words, w, '\037');) args.push_back(w);
      bool array = std::any_of(args.begin(), args.end(), [](auto& a) { return a.starts_with("--array="); });
      bool test = std::find(args.begin(), args.end(), "--test-only") != args.end();
      if (array && !test) arrays.push_back(args);
    }
    return arrays;
  }
  static std::string ArgOf(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args) {
      if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
    }
    return "";
  }

  void SetQueue(const std::string& lines) { Replace(dir_ + "/queue", lines); }
  void SetAccounting(const std::string& lines) { Replace(dir_ + "/accounting", lines); }
  static void Replace(const std::string& path, const std::string& text) {
    std::ofstream(path + ".tmp") << text;
    fs::rename(path + ".tmp", path);
  }

  std::string Slice(int sub, int task) const {
    return fmt::format("{}/slurm/sub-{}/task-{}", out_, sub, task);
  }
  int SliceRuns(int sub, int task) const { return Lines(Slice(sub, task) + ".runs"); }

  // Plays task `task` of submission `sub`: writes the results of its runs from the first on
  // (`count` of them, every one when -1), each passed unless its scenario is Fake.Fails, and
  // the end line when `end`.
  void Report(int sub, int task, int count, bool end, const std::string& node = "node1") {
    std::istringstream runs(Read(Slice(sub, task) + ".runs"));
    std::string text;
    int n = 0;
    for (std::string line; (count < 0 || n < count) && std::getline(runs, line); n++) {
      std::vector<std::string> f = SplitFields(line);
      Outcome o;
      o.round = std::atoi(f[1].c_str());
      o.passed = f[0] != "Fake.Fails";
      o.seconds = 1;
      o.node = node;
      if (!o.passed) {
        o.reason = "exit status 1";
        o.dir = f[3];
      }
      text += EncodeResult(f[0], o) + "\n";
    }
    if (end) text += "end\t" + node + "\n";
    std::ofstream(Slice(sub, task) + ".results", std::ios::app) << text;
  }

  std::vector<std::string> Slurm(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--slurm", "--cpus=1", "-o", out_};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(FAKE_SUITE_PATH);
    return args;
  }

  std::string dir_, out_, log_;
  pid_t front_ = -1;
  int fronts_ = 0;
};

// A task that timed out finished only part of its slice: its other runs go out again in tasks
// no larger than three quarters of what it finished, so that they end within the same limit.
TEST_F(SlurmFrontTest, RunsOfATimedOutTaskAreRetriedInTasksSizedByWhatItFinished) {
  SetQueue("102_0|RUNNING|node1|None\n102_1|RUNNING|node2|None\n");
  StartFront(Slurm({"-f", "Fake.Passes", "-n", "16", "--runs-per-task=8", "--task-time=1"}));
  ASSERT_TRUE(WaitFor([&] { return Arrays().size() == 1; })) << Read(log_);
  EXPECT_EQ(ArgOf(Arrays()[0], "--array"), "0-1");
  Report(1, 0, 5, false);
  Report(1, 1, 6, false);
  SetQueue("102_0|TIMEOUT|node1|None\n102_1|TIMEOUT|node2|None\n");
  ASSERT_TRUE(WaitFor([&] { return Arrays().size() == 2; })) << Read(log_);
  // 5 runs left, three quarters of the 5 the shorter task finished in each: 3 and 2.
  EXPECT_EQ(ArgOf(Arrays()[1], "--array"), "0-1");
  EXPECT_EQ(SliceRuns(2, 0), 3);
  EXPECT_EQ(SliceRuns(2, 1), 2);
  EXPECT_EQ(ArgOf(Arrays()[1], "--time"), "1");
  Report(2, 0, -1, true);
  Report(2, 1, -1, true);
  EXPECT_EQ(WaitForFront(), 0) << Read(log_);
  EXPECT_THAT(Read(log_), HasSubstr("job 102_0 TIMEOUT on node1; 3 of its runs unfinished"));
  EXPECT_THAT(Read(out_ + "/summary.txt"), HasSubstr("progress:  16/16 done, 0 failed\n"));
}

// A task that someone cancelled (scancel) is reported cancelled and its runs are not made,
// however Slurm shows the cancel: a state, the accounting's "CANCELLED by UID", or a waiting
// task that leaves the queue without one.
TEST_F(SlurmFrontTest, ACancelledTaskIsReportedAndNotRunAgain) {
  const struct {
    const char* name;
    bool seen_running;     // squeue listed it running before the cancel
    const char* queue;     // its line after the cancel ("" : no longer listed)
    const char* accounts;  // sacct's line ("" : no accounting)
    const char* says;
  } cases[] = {
      {"state", true, "102_1|CANCELLED|node2|None\n", "",
       "job 102_1 CANCELLED on node2: its 2 unfinished runs"},
      {"accounting", true, "", "102_1|CANCELLED by 1000|node2\n", "job 102_1 CANCELLED by 1000 on node2"},
      {"waiting", false, "", "", "job 102_1 left the queue before it started (cancelled while it waited)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetQueue(std::string("102_0|RUNNING|node1|None\n102_2|RUNNING|node1|None\n") +
             (c.seen_running ? "102_1|RUNNING|node2|None\n" : "102_1|PENDING||Priority\n"));
    if (*c.accounts) SetAccounting(c.accounts);
    StartFront(Slurm({"-f", "Fake.Passes", "-n", "6", "--runs-per-task=2"}));
    ASSERT_TRUE(WaitFor([&] { return Polls() >= 1; })) << Read(log_);
    Report(1, 0, -1, true);
    Report(1, 2, -1, true);
    SetQueue(std::string("102_0|COMPLETED|node1|None\n102_2|COMPLETED|node1|None\n") + c.queue);
    EXPECT_EQ(WaitForFront(), 3) << Read(log_);
    EXPECT_EQ(Arrays().size(), 1u) << "submitted again";
    EXPECT_THAT(Read(log_), HasSubstr(c.says));
    std::string summary = Read(out_ + "/summary.txt");
    EXPECT_THAT(summary, HasSubstr("stress summary: finished, with cancelled runs"));
    EXPECT_THAT(summary, HasSubstr("progress:  4/6 done, 0 failed, 2 cancelled\n"));
  }
}

// A task that squeue stops listing (a site that forgets ended jobs quickly) is not counted
// ended before the accounting says what became of it: a completed task whose results are
// late on a slow filesystem is waited for, not run again.
TEST_F(SlurmFrontTest, ATaskGoneFromTheQueueIsAskedOfTheAccounting) {
  SetQueue("102_0|RUNNING|node1|None\n");
  StartFront(Slurm({"-f", "Fake.Passes", "-n", "2", "--runs-per-task=2"}));
  ASSERT_TRUE(WaitFor([&] { return Polls() >= 1; })) << Read(log_);
  SetQueue("");
  SetAccounting("102_0|COMPLETED|node1\n");
  int polls = Polls();
  ASSERT_TRUE(WaitFor([&] { return Polls() >= polls + 4; }));
  Report(1, 0, -1, true);
  EXPECT_EQ(WaitForFront(), 0) << Read(log_);
  EXPECT_EQ(Arrays().size(), 1u) << "submitted again";
  EXPECT_THAT(Read(dir_ + "/sacct.log"), HasSubstr("-j 102_0"));
}

// A task that squeue has not listed yet (a controller slow to show a new job) has not left
// the queue: it is not taken for cancelled.
TEST_F(SlurmFrontTest, ATaskNotListedYetIsNotTakenForCancelled) {
  StartFront(Slurm({"-f", "Fake.Passes", "-n", "2", "--runs-per-task=2"}));
  ASSERT_TRUE(WaitFor([&] { return Polls() >= 2; })) << Read(log_);
  SetQueue("102_0|RUNNING|node1|None\n");
  int polls = Polls();
  ASSERT_TRUE(WaitFor([&] { return Polls() > polls; })) << Read(log_);
  Report(1, 0, -1, true);
  EXPECT_EQ(WaitForFront(), 0) << Read(log_);
  EXPECT_THAT(Read(log_), Not(HasSubstr("cancelled")));
}

// A task waiting for a reason that no waiting ends (here a time limit above the partition's)
// ends the run with that reason, its jobs cancelled; nothing else would end it.
TEST_F(SlurmFrontTest, AReasonSlurmNeverResolvesEndsTheRun) {
  SetQueue("102_0|PENDING||PartitionTimeLimit\n");
  StartFront(Slurm({"-f", "Fake.Passes", "-n", "2", "--task-time=90"}));
  ASSERT_TRUE(WaitFor([&] { return Polls() >= 1; })) << Read(log_);
  ASSERT_TRUE(WaitFor([&] { return Lines(dir_ + "/scancel.log") >= 1; })) << Read(log_);
  EXPECT_EQ(Read(dir_ + "/scancel.log"), "102\n");
  SetQueue("102_0|CANCELLED||PartitionTimeLimit\n");
  EXPECT_EQ(WaitForFront(), 2) << Read(log_);
  std::string says =
      "Slurm will never start job 102_0: its time limit (--task-time) is above the partition's "
      "(PartitionTimeLimit)";
  EXPECT_THAT(Read(log_), HasSubstr(says));
  EXPECT_THAT(Read(out_ + "/summary.txt"), HasSubstr("stress summary: refused: " + says));
}

// A front end that dies is replaced by --attach, which reads back what it knew and decided: the
// results it counted, the task it gave up (whose program, still running out of Slurm's sight,
// writes a result later that must not count) and the retry it submitted.
TEST_F(SlurmFrontTest, AttachTakesOverWhatTheDeadFrontEndKnewAndDecided) {
  SetQueue("102_0|RUNNING|node1|None\n102_1|RUNNING|node2|None\n");
  StartFront(Slurm({"-f", "Fake.Passes:Fake.Fails", "-n", "4", "--runs-per-task=4"}));
  ASSERT_TRUE(WaitFor([&] { return Polls() >= 1; })) << Read(log_);
  Report(1, 0, -1, true);
  Report(1, 1, 2, false, "node2");
  SetQueue("102_0|COMPLETED|node1|None\n102_1|NODE_FAIL|node2|None\n");
  ASSERT_TRUE(WaitFor([&] { return Read(log_).find("stress: job 103: ") != std::string::npos; }))
      << Read(log_);
  EXPECT_EQ(SliceRuns(2, 0), 2);

  // Only one front end at a time.
  pid_t second = Start({"--attach", out_});
  int st = 0;
  ASSERT_EQ(waitpid(second, &st, 0), second);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_THAT(Read(log_), HasSubstr("still watches"));

  kill(front_, SIGKILL);
  ASSERT_EQ(WaitForFront(), 128 + SIGKILL);
  EXPECT_THAT(Read(out_ + "/summary.txt"), HasSubstr("stress summary: running"));
  // The lost node's program goes on, and reports its third run (as failed, to be seen).
  {
    std::istringstream runs(Read(Slice(1, 1) + ".runs"));
    std::string line;
    for (int i = 0; i < 3; i++) std::getline(runs, line);
    std::vector<std::string> f = SplitFields(line);
    Outcome late;
    late.round = std::atoi(f[1].c_str());
    late.reason = "written after its task was given up";
    std::ofstream(Slice(1, 1) + ".results", std::ios::app) << EncodeResult(f[0], late) << "\n";
  }
  SetQueue("102_0|COMPLETED|node1|None\n102_1|NODE_FAIL|node2|None\n103_0|RUNNING|node1|None\n");
  StartFront({"--attach", out_});
  ASSERT_TRUE(WaitFor([&] { return Read(log_).find("attached") != std::string::npos; })) << Read(log_);
  Report(2, 0, -1, true);
  EXPECT_EQ(WaitForFront(), 1) << Read(log_);
  EXPECT_EQ(Arrays().size(), 2u) << "the retry was submitted twice";
  EXPECT_THAT(Read(log_),
              HasSubstr("attached to the run in " + out_ + ": 2 jobs, 1 tasks still under way, 6/8"));
  std::string summary = Read(out_ + "/summary.txt");
  EXPECT_THAT(summary, HasSubstr("progress:  8/8 done, 4 failed\n"));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Passes +4 +0 "));
  EXPECT_THAT(summary, testing::ContainsRegex("Fake.Fails +0 +4 "));
  EXPECT_THAT(summary, HasSubstr("nodes:     node1 6 runs, node2 2 runs\n"));
  EXPECT_THAT(summary, Not(HasSubstr("written after")));
  EXPECT_THAT(Read(out_ + "/outcomes.txt"), Not(HasSubstr("written after")));
  std::string failures = Read(out_ + "/failures.txt");
  size_t entries = 0;
  for (size_t at = 0; (at = failures.find("rerun: ", at)) != std::string::npos; at++) entries++;
  EXPECT_EQ(entries, 4u) << failures;
}

}  // namespace
}  // namespace stress
