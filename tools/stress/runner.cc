#include "tools/stress/runner.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tools/stress/processes.h"
#include "tools/stress/record.h"
#include "tools/stress/report.h"
#include "tools/stress/slurm.h"
#include "tools/stress/suite.h"
#include "tools/stress/verdict.h"
#include "util/cpus.h"

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A run under way.
struct Running {
  Planned run;
  pid_t pid = -1;
  int mask = 0;
  Clock::time_point start;
  Clock::time_point deadline;                // when the run times out
  std::optional<Clock::time_point> kill_at;  // SIGKILL for the group after the interrupt
  pid_t stack_dumper = -1;                   // gdb writing the hung run's stacks
  bool timed_out = false;
  bool interrupted = false;  // stopped because the runner was interrupted
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// This machine's host name, for the record of a run on a cluster.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "?";
  return buf;
}

// Makes the planned runs as processes, judges each, and hands its outcome to the record (and,
// in a cluster task, to the results file the front end reads).
class Runner {
 public:
  Runner(const Options& o, std::string suite, Record* record, std::vector<Planned> plan, int results_fd = -1)
      : o_(o), suite_(std::move(suite)), record_(record), results_fd_(results_fd) {
    queue_.assign(std::make_move_iterator(plan.begin()), std::make_move_iterator(plan.end()));
  }

  // Returns the exit status as Record::Conclude does.
  int Main();
  bool finished() const {
    return interrupts_ == 0 && stopped_from_outside_ == 0 && queue_.empty() && running_.empty();
  }

 private:
  // The masks of the allowed processors and how many runs go at once; false if the
  // processors cannot be read.
  bool SetUpMasks();
  // Starts queued runs while there is room.
  void StartQueued();
  // Starts one run; false if no process could be made.
  bool Start(const Planned& p);
  // How long to sleep before something is due: a progress line, a deadline or a kill.
  Clock::duration UntilNextEvent() const;
  // Collects every ended child: runs are judged, a finished stack dump interrupts its run.
  void ReapAll();
  void Finish(size_t index, int wait_status);
  void CheckDeadlines(Clock::time_point now);
  void TimeOut(Running& r, Clock::time_point now);
  void Interrupt(bool hard);
  void StopAfterTooManyFailures();
  void Progress(bool force) { record_->Progress(force, fmt::format("{} running", running_.size())); }
  const std::string& Name(const Planned& p) const { return record_->scenarios()[p.scenario].name; }

  const Options o_;
  const std::string suite_;
  Record* const record_;
  const int results_fd_;
  const bool tty_ = isatty(1) != 0;
  const std::string gdb_ = FindInPath("gdb");
  const std::string host_ = o_.slice.empty() ? "" : HostName();
  std::deque<Planned> queue_;
  std::vector<Running> running_;
  std::vector<std::vector<int>> masks_;
  std::optional<MaskPool> pool_;
  int jobs_ = 1;
  int interrupts_ = 0;
  int stopped_from_outside_ = 0;  // runs of a cluster task that something else killed
  bool stop_starting_ = false;
};

bool Runner::SetUpMasks() {
  std::vector<int> allowed = AllowedCpus();
  if (!o_.slice.empty() && o_.jobs > 0 && allowed.size() > static_cast<size_t>(o_.cpus * o_.jobs)) {
    // A cluster task that Slurm did not bind to its processors: it claims as many as it asked
    // for, as the suites do, so that the tasks sharing a node spread over it.
    allowed = util::ClaimCpus(util::DefaultCpuClaimsPath(), allowed, o_.cpus * o_.jobs);
  }
  masks_ = MakeMasks(allowed, o_.cpus);
  if (masks_.empty()) {
    Say(stderr, "stress: cannot read this process's CPU affinity\n");
    return false;
  }
  if (allowed.size() < static_cast<size_t>(o_.cpus)) {
    record_->Note(
        fmt::format("stress: warning: only {} CPUs allowed; every run shares them", allowed.size()));
  }
  pool_.emplace(static_cast<int>(masks_.size()));
  jobs_ = o_.jobs > 0 ? o_.jobs : std::max<int>(1, allowed.size() / o_.cpus);
  record_->SetRunsLine(fmt::format(
      "runs:      {} of each of {} scenarios, {} at once, {} CPUs each, "
      "timeout {}",
      o_.runs, record_->scenarios().size(), jobs_, masks_[0].size(), FormatDuration(o_.timeout_seconds)));
  return true;
}

void Runner::StartQueued() {
  while (!stop_starting_ && !queue_.empty() && static_cast<int>(running_.size()) < jobs_) {
    Planned p = std::move(queue_.front());
    queue_.pop_front();
    if (!Start(p)) {
      queue_.push_front(std::move(p));  // tried again at the next wake-up
      break;
    }
  }
}

bool Runner::Start(const Planned& p) {
  Running r;
  r.run = p;
  std::error_code ec;
  fs::remove_all(p.dir, ec);  // what an earlier attempt at this run, lost with its task, left
  fs::create_directories(p.dir, ec);
  Child c = RunOf(o_, suite_, Name(p), p.dir, p.seed, p.round);
  {
    std::ofstream head(c.output);
    head << "# " << RerunCommand(o_, suite_, Name(p), p.dir, p.seed, p.round) << "\n";
  }
  r.mask = pool_->Acquire();
  c.cpus = masks_[r.mask];

  pid_t pid = StartChild(c);
  if (pid < 0) {
    record_->Note(fmt::format("stress: fork failed: {}", std::strerror(errno)));
    pool_->Release(r.mask);
    return false;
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

  Outcome out;
  out.round = r.run.round;
  out.seconds = std::chrono::duration<double>(Clock::now() - r.start).count();
  if (!o_.slice.empty() && !r.timed_out && !r.interrupted && WIFSIGNALED(wait_status) &&
      (WTERMSIG(wait_status) == SIGTERM || WTERMSIG(wait_status) == SIGKILL)) {
    // In a cluster task, Slurm ends a task (cancelled, out of time, preempted) by signalling
    // every process of it, runs included, perhaps before the runner hears of it: the run did
    // not finish, and the task has not done its share.
    stopped_from_outside_++;
    record_->Note(
        fmt::format("stress: {} run {} killed by signal {} from outside before it finished; kept in {}",
                    Name(r.run), r.run.round, WTERMSIG(wait_status), r.run.dir));
    return;
  }
  if (r.interrupted) {
    // Not counted: the user stopped it. Its folder stays, in case it was what they waited for.
    record_->Note(fmt::format("stress: {} run {} stopped by the interrupt; kept in {}", Name(r.run),
                              r.run.round, r.run.dir));
    return;
  }
  RunEnd end;
  end.exited = WIFEXITED(wait_status);
  end.status = end.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  end.timed_out = r.timed_out;
  std::string output = ReadFile(r.run.dir + "/output.txt");
  Verdict v = Judge(end, output, o_.timeout_seconds);
  if (o_.sim) out.seed = SeedOf(output);
  if (fs::exists(r.run.dir + "/stacks.txt")) {
    v.evidence.push_back("the stacks of its threads when it timed out: " + r.run.dir + "/stacks.txt");
  }
  out.passed = v.passed;
  out.undecided = v.undecided;
  out.reason = v.reason;
  out.evidence = v.evidence;
  out.lines = OutcomeLines(output);
  out.node = host_;
  if (v.passed && !v.undecided) {
    std::error_code ec;
    fs::remove_all(r.run.dir, ec);
  } else {
    out.dir = r.run.dir;
  }
  if (results_fd_ >= 0) {
    // One write of a whole line: the front end reads whole lines only.
    std::string line = EncodeResult(Name(r.run), out) + "\n";
    (void)!write(results_fd_, line.data(), line.size());
  }
  record_->Add(r.run.scenario, std::move(out));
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
  record_->Note(fmt::format("stress: {} run {} timed out after {}; stopping it", Name(r.run), r.run.round,
                            FormatDuration(o_.timeout_seconds)));
  if (!gdb_.empty()) {
    // Record where every thread of the hung process is before stopping it.
    pid_t g = StartStackDump(gdb_, r.pid, r.run.dir + "/stacks.txt");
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
    record_->Note(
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
  if (o_.max_failures > 0 && record_->failed() >= o_.max_failures && !stop_starting_) {
    stop_starting_ = true;
    record_->Note(fmt::format("stress: {} failures; starting no more runs", record_->failed()));
  }
}

int Runner::Main() {
  if (!SetUpMasks()) return 2;
  sigset_t sigs = BlockRunnerSignals();
  // A cluster task makes its slice of the runs, not every run of each scenario.
  std::string runs = o_.slice.empty() ? fmt::format("{} scenarios x {} runs = {} runs",
                                                    record_->scenarios().size(), o_.runs, record_->total())
                                      : fmt::format("{} runs of {} scenarios", record_->total(),
                                                    record_->scenarios().size());
  record_->Note(fmt::format("stress: {} of {} ({} Raft), {} at once, {} CPUs each, timeout {}", runs, suite_,
                            RaftLabel(o_), jobs_, masks_[0].size(), FormatDuration(o_.timeout_seconds)));
  if (o_.slice.empty() && o_.sim && o_.determinism_check) record_->Note(DeterminismNote());
  record_->WriteSummary("running");

  while (true) {
    StartQueued();
    if (running_.empty() && (queue_.empty() || stop_starting_)) break;
    Progress(false);
    int sig = WaitForSignal(sigs, UntilNextEvent());
    if (IsStopSignal(sig)) {
      interrupts_++;
      stop_starting_ = true;
      Interrupt(interrupts_ > 1);
    }
    ReapAll();
    CheckDeadlines(Clock::now());
    StopAfterTooManyFailures();
  }
  Progress(true);
  return record_->Conclude(interrupts_ > 0 ? Ending::kInterrupted : Ending::kRan);
}

// A cluster task's share of the runs: the runs listed in SLICE.runs (one a line: scenario,
// round, seed or "-", folder; tab-separated), each reported as it ends on a line of
// SLICE.results, which ends with "end HOST" once every run is done. Returns 0 when its runs
// were all made, whatever their verdicts (a task that did its work succeeded); non-zero
// when it could not make them or was stopped.
int RunSlice(const Options& o, const std::string& suite, const std::vector<std::string>& argv) {
  std::ifstream in(o.slice + ".runs");
  if (!in) {
    Say(stderr, "stress: cannot read {}.runs\n", o.slice);
    return 2;
  }
  std::vector<std::string> names;
  std::vector<Planned> plan;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    Planned p;
    if (f.size() != 4 || (p.round = std::atoi(f[1].c_str())) < 1 || f[3].empty()) {
      Say(stderr, "stress: {}.runs: not a run: '{}'\n", o.slice, line);
      return 2;
    }
    if (f[2] != "-") p.seed = std::strtoull(f[2].c_str(), nullptr, 10);
    p.dir = f[3];
    auto at = std::find(names.begin(), names.end(), f[0]);
    p.scenario = at - names.begin();
    if (at == names.end()) names.push_back(f[0]);
    plan.push_back(std::move(p));
  }
  int fd = open((o.slice + ".results").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    Say(stderr, "stress: cannot write {}.results: {}\n", o.slice, std::strerror(errno));
    return 2;
  }
  Say(stdout, "stress: task on {}: {} runs of {}\n", HostName(), plan.size(), suite);
  Record record(o, ScenariosNamed(names), suite, "", argv, static_cast<int64_t>(plan.size()));
  Runner runner(o, suite, &record, std::move(plan), fd);
  runner.Main();
  int status = 1;
  if (runner.finished()) {
    std::string end = "end\t" + HostName() + "\n";
    status = write(fd, end.data(), end.size()) == static_cast<ssize_t>(end.size()) ? 0 : 1;
  }
  close(fd);
  return status;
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
    Say(stderr, "stress: {} exists and is not empty\n", out);
    return "";
  }
  fs::create_directories(out, ec);
  if (ec) {
    Say(stderr, "stress: cannot create {}: {}\n", out, ec.message());
    return "";
  }
  return out;
}

}  // namespace

int Run(const Options& o, const std::vector<std::string>& argv) {
  std::error_code ec;
  std::string suite = fs::absolute(o.suite, ec).string();
  if (!o.attach.empty()) return AttachToSlurm(o.attach, argv);
  if (access(suite.c_str(), X_OK) != 0) {
    Say(stderr, "stress: {} is not an executable program\n", o.suite);
    return 2;
  }
  if (!o.slice.empty()) return RunSlice(o, suite, argv);
  std::vector<std::string> names;
  if (!ListScenarios(o, suite, &names)) return 2;
  if (o.list) {
    for (const auto& n : names) Say(stdout, "{}\n", n);
    return 0;
  }
  if (names.empty()) {
    Say(stderr, "stress: the filter '{}' selects no scenario of {}\n", o.filter, suite);
    return 2;
  }
  std::string out = MakeOutputFolder(o, suite);
  if (out.empty()) return 2;
  std::vector<ScenarioRuns> scenarios = ScenariosNamed(names);
  std::vector<Planned> plan = PlanRuns(o, scenarios, out);
  if (o.slurm) return RunOnSlurm(o, suite, std::move(scenarios), std::move(plan), out, argv);
  Record record(o, std::move(scenarios), suite, out, argv, static_cast<int64_t>(plan.size()));
  record.Note(fmt::format("stress: results in {}", out));
  Runner runner(o, suite, &record, std::move(plan));
  return runner.Main();
}

}  // namespace stress
