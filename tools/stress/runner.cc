#include "tools/stress/runner.h"

#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tools/stress/processes.h"
#include "tools/stress/report.h"
#include "tools/stress/suite.h"
#include "tools/stress/verdict.h"

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A run under way.
struct Running {
  size_t scenario = 0;
  int round = 0;
  pid_t pid = -1;
  int mask = 0;
  Clock::time_point start;
  Clock::time_point deadline;                // when the run times out
  std::optional<Clock::time_point> kill_at;  // SIGKILL for the group after the interrupt
  pid_t stack_dumper = -1;                   // gdb writing the hung run's stacks
  bool timed_out = false;
  bool interrupted = false;  // stopped because the runner was interrupted
  std::string dir;
};

std::string Timestamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One invocation of the runner: the queue of runs, the running processes, and the record.
class Runner {
 public:
  Runner(const Options& o, std::vector<std::string> names, std::string suite, std::string out,
         std::vector<std::string> argv)
      : o_(o), suite_(std::move(suite)), out_(std::move(out)), argv_(std::move(argv)) {
    for (auto& n : names) {
      ScenarioRuns s;
      s.name = n;
      s.dir_name = n;
      std::replace(s.dir_name.begin(), s.dir_name.end(), '/', '_');
      scenarios_.push_back(std::move(s));
    }
    // Round by round, so that partial results cover every scenario and heavy scenarios spread.
    for (int r = 1; r <= o_.runs; r++) {
      for (size_t s = 0; s < scenarios_.size(); s++) queue_.push_back({s, r});
    }
    total_ = static_cast<int>(queue_.size());
  }

  int Main();

 private:
  // The masks of the allowed processors and how many runs go at once; false if the
  // processors cannot be read.
  bool SetUpMasks();
  // Starts queued runs while there is room.
  void StartQueued();
  // Starts one run; false if no process could be made.
  bool Start(size_t scenario, int round);
  // How long to sleep before something is due: a progress line, a deadline or a kill.
  Clock::duration UntilNextEvent() const;
  // Collects every ended child: runs are judged, a finished stack dump interrupts its run.
  void ReapAll();
  void Finish(size_t index, int wait_status);
  void RecordFailure(const ScenarioRuns& s, const Outcome& out);
  void CheckDeadlines(Clock::time_point now);
  void TimeOut(Running& r, Clock::time_point now);
  void Interrupt(bool hard);
  void StopAfterTooManyFailures();
  // Removes what passing runs left, writes the last summary and prints the results; returns
  // the exit status.
  int Conclude();
  void Progress(bool force);
  void Note(const std::string& line);
  void WriteSummary(const char* state);
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  const Options o_;
  const std::string suite_;
  const std::string out_;
  const std::vector<std::string> argv_;
  const bool tty_ = isatty(1) != 0;
  const std::string gdb_ = FindInPath("gdb");
  std::vector<ScenarioRuns> scenarios_;
  std::deque<std::pair<size_t, int>> queue_;
  std::vector<Running> running_;
  std::vector<std::vector<int>> masks_;
  std::optional<MaskPool> pool_;
  int jobs_ = 1;
  int total_ = 0;
  int done_ = 0;
  int failed_ = 0;
  int interrupts_ = 0;
  bool stop_starting_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_progress_;
  std::string started_at_ = Timestamp("%Y-%m-%d %H:%M:%S");
  bool progress_shown_ = false;
};

void Runner::Note(const std::string& line) {
  if (tty_ && progress_shown_) fmt::print("\r\x1b[K");
  fmt::print("{}\n", line);
  progress_shown_ = false;
  std::fflush(stdout);
}

void Runner::Progress(bool force) {
  Clock::time_point now = Clock::now();
  auto interval = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(30);
  if (!force && now - last_progress_ < interval) return;
  last_progress_ = now;
  int left = total_ - done_;
  std::string eta = "?";
  if (done_ > 0) eta = FormatDuration(Elapsed() / done_ * left);
  std::string line =
      fmt::format("stress: {}/{} done, {} failed, {} left ({} running), elapsed {}, time left {}", done_,
                  total_, failed_, left, running_.size(), FormatDuration(Elapsed()), eta);
  if (tty_) {
    fmt::print("\r\x1b[K{}", line);
    progress_shown_ = true;
  } else {
    fmt::print("{}\n", line);
  }
  std::fflush(stdout);
}

bool Runner::SetUpMasks() {
  std::vector<int> allowed = AllowedCpus();
  masks_ = MakeMasks(allowed, o_.cpus);
  if (masks_.empty()) {
    fmt::print(stderr, "stress: cannot read this process's CPU affinity\n");
    return false;
  }
  if (allowed.size() < static_cast<size_t>(o_.cpus)) {
    Note(fmt::format("stress: warning: only {} CPUs allowed; every run shares them", allowed.size()));
  }
  pool_.emplace(static_cast<int>(masks_.size()));
  jobs_ = o_.jobs > 0 ? o_.jobs : std::max<int>(1, allowed.size() / o_.cpus);
  return true;
}

void Runner::StartQueued() {
  while (!stop_starting_ && !queue_.empty() && static_cast<int>(running_.size()) < jobs_) {
    auto [s, r] = queue_.front();
    queue_.pop_front();
    if (!Start(s, r)) break;
  }
}

bool Runner::Start(size_t scenario, int round) {
  ScenarioRuns& s = scenarios_[scenario];
  Running r;
  r.scenario = scenario;
  r.round = round;
  r.dir = fmt::format("{}/{}/run-{}", out_, s.dir_name, round);
  std::error_code ec;
  fs::create_directories(r.dir, ec);
  std::optional<uint64_t> seed;
  if (o_.first_seed) seed = *o_.first_seed + static_cast<uint64_t>(round - 1);
  Child c = RunOf(o_, suite_, s.name, r.dir, seed);
  {
    std::ofstream head(c.output);
    head << "# " << RerunCommand(o_, suite_, s.name, r.dir, seed) << "\n";
  }
  r.mask = pool_->Acquire();
  c.cpus = masks_[r.mask];

  pid_t pid = StartChild(c);
  if (pid < 0) {
    Note(fmt::format("stress: fork failed: {}", std::strerror(errno)));
    pool_->Release(r.mask);
    queue_.push_front({scenario, round});
    return false;  // tried again at the next wake-up
  }
  r.pid = pid;
  r.start = Clock::now();
  r.deadline = r.start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.timeout_seconds));
  running_.push_back(std::move(r));
  return true;
}

Clock::duration Runner::UntilNextEvent() const {
  Clock::time_point now = Clock::now();
  Clock::time_point wake = now + (tty_ ? std::chrono::seconds(1) : std::chrono::seconds(30));
  for (const auto& r : running_) {
    wake = std::min(wake, r.kill_at ? *r.kill_at : r.deadline);
  }
  return wake - now;
}

void Runner::ReapAll() {
  while (std::optional<Ended> e = ReapEnded()) {
    for (size_t i = 0; i < running_.size(); i++) {
      Running& r = running_[i];
      if (r.pid == e->pid) {
        if (r.stack_dumper > 0) kill(-r.stack_dumper, SIGKILL);
        Finish(i, e->status);
        break;
      }
      if (r.stack_dumper == e->pid) {
        r.stack_dumper = -1;
        kill(-r.pid, SIGINT);
        r.kill_at = Clock::now() + std::chrono::seconds(10);
        break;
      }
    }
  }
}

void Runner::Finish(size_t index, int wait_status) {
  Running r = std::move(running_[index]);
  running_.erase(running_.begin() + index);
  pool_->Release(r.mask);
  ScenarioRuns& s = scenarios_[r.scenario];

  Outcome out;
  out.round = r.round;
  out.seconds = std::chrono::duration<double>(Clock::now() - r.start).count();
  if (r.interrupted) {
    // Not counted: the user stopped it. Its folder stays, in case it was what they waited for.
    Note(fmt::format("stress: {} run {} stopped by the interrupt; kept in {}", s.name, r.round, r.dir));
    return;
  }
  RunEnd end;
  end.exited = WIFEXITED(wait_status);
  end.status = end.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  end.timed_out = r.timed_out;
  std::string output = ReadFile(r.dir + "/output.txt");
  Verdict v = Judge(end, output, o_.timeout_seconds);
  if (o_.sim) out.seed = SeedOf(output);
  if (fs::exists(r.dir + "/stacks.txt")) {
    v.evidence.push_back("the stacks of its threads when it timed out: " + r.dir + "/stacks.txt");
  }
  out.passed = v.passed;
  out.reason = v.reason;
  out.evidence = v.evidence;
  done_++;
  if (v.passed) {
    s.passed++;
    std::error_code ec;
    fs::remove_all(r.dir, ec);
  } else {
    s.failed++;
    failed_++;
    out.dir = r.dir;
    RecordFailure(s, out);
  }
  s.outcomes.push_back(std::move(out));
  WriteSummary("running");
}

void Runner::RecordFailure(const ScenarioRuns& s, const Outcome& out) {
  std::string note =
      fmt::format("FAILED {} run {} after {:.1f} s: {}\n", s.name, out.round, out.seconds, out.reason);
  for (size_t i = 0; i < out.evidence.size() && i < 3; i++) {
    note += fmt::format("       | {}\n", out.evidence[i]);
  }
  Note(note + "       kept in " + out.dir);
  std::ofstream log(out_ + "/failures.txt", std::ios::app);
  log << FailureEntry(s.name, out, RerunCommand(o_, suite_, s.name, out.dir, out.seed));
}

void Runner::CheckDeadlines(Clock::time_point now) {
  for (auto& r : running_) {
    if (!r.timed_out && !r.interrupted && now >= r.deadline) {
      TimeOut(r, now);
    } else if (r.kill_at && now >= *r.kill_at) {
      if (r.stack_dumper > 0) {
        kill(-r.stack_dumper, SIGKILL);
        continue;  // its end interrupts the run
      }
      kill(-r.pid, SIGKILL);
      r.kill_at.reset();
    }
  }
}

void Runner::TimeOut(Running& r, Clock::time_point now) {
  r.timed_out = true;
  Note(fmt::format("stress: {} run {} timed out after {}; stopping it", scenarios_[r.scenario].name, r.round,
                   FormatDuration(o_.timeout_seconds)));
  if (!gdb_.empty()) {
    // Record where every thread of the hung process is before stopping it.
    pid_t g = StartStackDump(gdb_, r.pid, r.dir + "/stacks.txt");
    if (g > 0) {
      r.stack_dumper = g;
      r.kill_at = now + std::chrono::seconds(60);  // gdb's own time limit
      return;
    }
  }
  // The suites write their visualization when interrupted; give them a moment to.
  kill(-r.pid, SIGINT);
  r.kill_at = now + std::chrono::seconds(10);
}

void Runner::Interrupt(bool hard) {
  if (!hard) {
    Note(
        fmt::format("stress: interrupted; stopping {} running runs (interrupt again to kill "
                    "them at once)",
                    running_.size()));
  }
  for (auto& r : running_) {
    r.interrupted = true;
    if (hard) {
      kill(-r.pid, SIGKILL);
    } else {
      kill(-r.pid, SIGINT);
      r.kill_at = Clock::now() + std::chrono::seconds(10);
    }
  }
}

void Runner::StopAfterTooManyFailures() {
  if (o_.max_failures > 0 && failed_ >= o_.max_failures && !stop_starting_) {
    stop_starting_ = true;
    Note(fmt::format("stress: {} failures; starting no more runs", failed_));
  }
}

void Runner::WriteSummary(const char* state) {
  std::string s;
  s += fmt::format("stress summary: {}\n", state);
  s += fmt::format("command:   {}\n", Join(argv_, " "));
  s += fmt::format("suite:     {}\n", suite_);
  s += fmt::format("raft:      {}{}\n", RaftLabel(o_),
                   o_.raft_state_machine ? " (--raft-state-machine)"
                   : o_.raft.empty()     ? ""
                                         : " (--raft)");
  s += fmt::format("filter:    {}\n", o_.filter);
  if (o_.sim) {
    s += o_.first_seed
             ? fmt::format("sim:       seeds {} to {}\n", *o_.first_seed, *o_.first_seed + o_.runs - 1)
             : std::string("sim:       a fresh seed for every run\n");
  }
  s += fmt::format(
      "runs:      {} of each of {} scenarios, {} at once, {} CPUs each, "
      "timeout {}\n",
      o_.runs, scenarios_.size(), jobs_, masks_.empty() ? 0 : masks_[0].size(),
      FormatDuration(o_.timeout_seconds));
  s += fmt::format("started:   {}, elapsed {}\n", started_at_, FormatDuration(Elapsed()));
  s += fmt::format("progress:  {}/{} done, {} failed\n\n", done_, total_, failed_);
  s += Table(scenarios_);
  if (failed_ > 0) {
    s += "\nfailed runs (details and rerun commands in failures.txt):\n";
    s += FailedRuns(scenarios_);
  }
  ReplaceFile(out_ + "/summary.txt", s);
}

int Runner::Conclude() {
  // Folders of scenarios whose runs all passed are empty now.
  for (const auto& s : scenarios_) {
    std::error_code ec;
    fs::remove(out_ + "/" + s.dir_name, ec);
  }
  const char* state = interrupts_ > 0  ? "interrupted"
                      : done_ < total_ ? "stopped after failures"
                                       : "finished";
  WriteSummary(state);
  Progress(true);
  if (tty_) fmt::print("\n");
  fmt::print("\n{}", Table(scenarios_));
  fmt::print("\nstress: {}; {} of {} runs done, {} failed, in {}\n", state, done_, total_, failed_,
             FormatDuration(Elapsed()));
  if (failed_ > 0) {
    fmt::print(
        "stress: the failed runs' output, history and visualization files are in {}\n"
        "stress: what failed and why: {}/summary.txt and {}/failures.txt\n",
        out_, out_, out_);
  } else {
    fmt::print("stress: summary in {}/summary.txt\n", out_);
  }
  std::fflush(stdout);
  if (interrupts_ > 0) return 130;
  return failed_ > 0 || done_ < total_ ? 1 : 0;
}

int Runner::Main() {
  if (!SetUpMasks()) return 2;
  sigset_t sigs = BlockRunnerSignals();
  Note(
      fmt::format("stress: {} scenarios x {} runs = {} runs of {} ({} Raft), {} at once, {} "
                  "CPUs each, timeout {}",
                  scenarios_.size(), o_.runs, total_, suite_, RaftLabel(o_), jobs_, masks_[0].size(),
                  FormatDuration(o_.timeout_seconds)));
  Note(fmt::format("stress: results in {}", out_));
  WriteSummary("running");

  while (true) {
    StartQueued();
    if (running_.empty() && (queue_.empty() || stop_starting_)) break;
    Progress(false);
    int sig = WaitForSignal(sigs, UntilNextEvent());
    if (sig == SIGINT || sig == SIGTERM) {
      interrupts_++;
      stop_starting_ = true;
      Interrupt(interrupts_ > 1);
    }
    ReapAll();
    CheckDeadlines(Clock::now());
    StopAfterTooManyFailures();
  }
  return Conclude();
}

// Makes the folder for the results (the one asked for, which must be new or empty, or a
// fresh one); "" (after telling the user) if it cannot.
std::string MakeOutputFolder(const Options& o, const std::string& suite) {
  std::error_code ec;
  std::string out = o.out;
  if (out.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    out = fmt::format("{}/stress-{}{}-{}-{}", tmp && *tmp ? tmp : "/tmp", fs::path(suite).filename().string(),
                      o.raft_state_machine ? std::string("-rsm")
                      : o.raft.empty()     ? std::string()
                                           : "-" + o.raft,
                      Timestamp("%Y%m%d-%H%M%S"), getpid());
  }
  out = fs::absolute(out, ec).string();
  if (fs::exists(out, ec) && !fs::is_empty(out, ec)) {
    fmt::print(stderr, "stress: {} exists and is not empty\n", out);
    return "";
  }
  fs::create_directories(out, ec);
  if (ec) {
    fmt::print(stderr, "stress: cannot create {}: {}\n", out, ec.message());
    return "";
  }
  return out;
}

}  // namespace

int Run(const Options& o, const std::vector<std::string>& argv) {
  std::error_code ec;
  std::string suite = fs::absolute(o.suite, ec).string();
  if (access(suite.c_str(), X_OK) != 0) {
    fmt::print(stderr, "stress: {} is not an executable program\n", o.suite);
    return 2;
  }
  std::vector<std::string> names;
  if (!ListScenarios(o, suite, &names)) return 2;
  if (o.list) {
    for (const auto& n : names) fmt::print("{}\n", n);
    return 0;
  }
  if (names.empty()) {
    fmt::print(stderr, "stress: the filter '{}' selects no scenario of {}\n", o.filter, suite);
    return 2;
  }
  std::string out = MakeOutputFolder(o, suite);
  if (out.empty()) return 2;
  Runner runner(o, std::move(names), suite, out, argv);
  return runner.Main();
}

}  // namespace stress
