#include "tools/stress/slurm.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tools/stress/processes.h"
#include "tools/stress/sbatch_args.h"
#include "tools/stress/slurm_journal.h"
#include "tools/stress/slurm_queue.h"
#include "tools/stress/suite.h"

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using JK = JournalEntry::Kind;

namespace {

// How long a task that Slurm says completed may take to show the end of its results (a
// shared filesystem may show a file late), and how long a task that had started may be
// missing from squeue (and sacct) before it counts as ended.
constexpr auto kResultsGrace = std::chrono::minutes(2);
// How long after the front end's scancel it waits for the tasks to end.
constexpr auto kCancelGrace = std::chrono::seconds(60);
// Polls in a row that must show a task waiting for a reason Slurm never resolves.
constexpr int kNeverPolls = 2;

// What became of a task that ended without reporting every run of its slice.
constexpr char kDone[] = "done";              // it reported every run
constexpr char kFailed[] = "failed";          // its runs go out again
constexpr char kTimedOut[] = "timeout";       // the same, in tasks sized by what it finished
constexpr char kUnreadable[] = "unreadable";  // the same, leaving out its node
constexpr char kCancelled[] = "cancelled";    // someone cancelled it: its runs are not made
constexpr char kStopped[] = "stopped";        // the front end stopped the run

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The last line of the file at path that holds anything, or "".
std::string LastLine(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::string line, last;
  while (std::getline(in, line)) {
    if (!Trim(line).empty()) last = Trim(line);
  }
  return last;
}

// Sixteen hex digits of random data followed by the process id in hex. The probe job echoes it,
// which tells its answer from a file that another run left in the same folder.
std::string RandomToken() {
  uint64_t v = 0;
  std::ifstream r("/dev/urandom", std::ios::binary);
  r.read(reinterpret_cast<char*>(&v), sizeof v);
  return fmt::format("{:016x}{:x}", v, getpid());
}

// The resolved path of this program, which a job script can run whatever its working directory and
// however the program was called here.
std::string SelfPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// One array task: its slice of the plan and what the front end knows of it.
struct Task {
  size_t submission = 0;
  int index = 0;
  std::vector<size_t> runs;  // indexes into the plan
  std::string slice;         // SLICE.runs and SLICE.results
  size_t offset = 0;         // bytes of SLICE.results read
  bool results = false;      // SLICE.results exists
  bool ended = false;        // done with, one way or another
  bool end_seen = false;     // its results end with the worker's "end" line
  bool listed = false;       // squeue has listed it
  bool started = false;      // seen in a state past PENDING
  std::string state = "PENDING";
  std::string reason;  // why it waits, while it does
  std::string node;
  int unlisted = 0;  // polls in a row in which squeue did not list it
  std::optional<Clock::time_point> unlisted_since;
  std::optional<Clock::time_point> ended_at;
  int never_polls = 0;  // polls in a row waiting for a reason Slurm never resolves
};

// One sbatch of a job array.
struct Submission {
  std::string job;
  int attempt = 1;
  size_t first_task = 0;  // index into tasks_
  size_t tasks = 0;
  int per_task = 0;
  std::string note;  // why it was submitted, for the summary
};

class SlurmFront {
 public:
  SlurmFront(const Options& o, std::string suite, std::vector<Planned> plan, std::string out, Record* record)
      : o_(o),
        suite_(std::move(suite)),
        plan_(std::move(plan)),
        out_(std::move(out)),
        work_(out_ + "/slurm"),
        journal_(work_ + "/journal"),
        record_(record),
        reported_(plan_.size(), false),
        attempt_(plan_.size(), 1) {
    std::string ignored;
    SortSbatchArgs(o_.sbatch_args, &user_, &ignored);  // ParseArgs refused what it refuses
    runs_per_task_ = o_.runs_per_task > 0 ? o_.runs_per_task
                                          : std::max<int>(20, static_cast<int>((plan_.size() + 999) / 1000));
  }

  // A fresh run: checks the submission and the shared folder, submits every run and watches.
  int Start(const sigset_t& sigs);
  // In place of a front end that died: reads back its record, then watches.
  int Attach(const sigset_t& sigs);

 private:
  // Runs a Slurm command; its output (standard error too), and whether it exited 0.
  bool Slurm(const std::vector<std::string>& argv, std::string* out);
  void Journal(const JournalEntry& e) { AppendJournal(journal_, e); }
  // "--exclude=..." for the user's exclusions and the nodes found unable to read the folder,
  // or "".
  std::string ExcludeArg() const;
  // The sbatch command of a job array of `count` tasks of the job script in dir.
  std::vector<std::string> TaskJobArgs(const std::string& dir, size_t count) const;
  void WriteJobScript(const std::string& dir) const;
  // Asks sbatch whether it would take the tasks' job (--test-only); false after telling the
  // user why not.
  bool TestSubmission();
  // Checks that the nodes see the output folder and the programs; false (after telling the
  // user) if they do not, or the probe could not tell in time.
  bool ProbeSharedFolder(const sigset_t& sigs);
  // Submits the given runs as one job array of tasks of up to per_task runs; false if sbatch
  // refused.
  bool Submit(const std::vector<size_t>& runs, int attempt, const std::string& note, int per_task);
  // Submits the runs waiting to go out again (those that sbatch refuses are lost).
  void Resubmit();
  // Adds a submission read back from its folder.
  void AddSubmission(const JournalEntry& e);
  // Reads the results a task wrote since the last look, up to `limit` bytes of its file.
  void ReadResults(Task& t, size_t limit = std::string::npos);
  // Asks squeue (and sacct, of tasks squeue no longer lists) about every job.
  void Poll(Clock::time_point now);
  // A task that squeue no longer lists and sacct could not tell of.
  void Unlisted(Task& t, Clock::time_point now);
  // A task that Slurm says has ended in state `state` (`by`: who cancelled it, if said).
  void Ended(Task& t, const std::string& state, const std::string& by, Clock::time_point now);
  // Ends a task: counts what it reported, records the decision, and deals with its unfinished
  // runs as `what` says.
  void EndTask(Task& t, const char* what, const std::string& why);
  // What a task's end means for its unfinished runs, live or read back from the journal.
  void Decide(Task& t, const std::string& what, const std::string& why, bool replay);
  void Lose(size_t run, const std::string& node, const std::string& reason, bool replay);
  // Ends the run: Slurm will never start a task, as the reason says.
  void Refuse(const Task& t, const WaitReason& w);
  // Tells the user once of each job that waits for a hold to be released.
  void NoteHolds();
  void Stop(const char* what, const std::string& note);
  void Cancel();
  int Watch(const sigset_t& sigs);
  void UpdateSummaryLines();
  std::string Running() const;
  std::string TaskName(const Task& t) const {
    return fmt::format("job {}_{}", submissions_[t.submission].job, t.index);
  }

  const Options o_;
  const std::string suite_;
  std::vector<Planned> plan_;
  const std::string out_;
  const std::string work_;
  const std::string journal_;
  Record* const record_;
  const std::string self_ = SelfPath();
  SbatchArgs user_;
  int runs_per_task_ = 1;
  std::vector<bool> reported_;  // the run has its outcome, or will never have one
  std::vector<int> attempt_;
  std::vector<Task> tasks_;
  std::vector<Submission> submissions_;
  Clock::time_point submitted_at_ = Clock::now();
  std::vector<size_t> to_resubmit_;
  std::vector<std::string> resubmit_why_;
  std::vector<int> timed_out_finished_;  // runs each timed-out task finished, for the retry
  std::set<std::string> unreadable_nodes_;
  std::set<std::string> held_noted_;  // jobs whose hold the user was told of
  std::map<std::string, int64_t> runs_on_node_;
  bool interrupted_ = false;
  bool stopped_ = false;  // the front end cancelled the jobs (--max-failures, refused)
  std::string refused_;   // why the run cannot go on, once it cannot
  std::optional<Clock::time_point> cancelled_at_;
  std::string last_poll_error_;
};

bool SlurmFront::Slurm(const std::vector<std::string>& argv, std::string* out) {
  int status = 0;
  out->clear();
  if (!Capture(argv, out, &status, /*with_stderr=*/true)) {
    *out = "cannot start " + argv[0];
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SlurmFront::ExcludeArg() const {
  std::vector<std::string> nodes = user_.exclude;
  nodes.insert(nodes.end(), unreadable_nodes_.begin(), unreadable_nodes_.end());
  return nodes.empty() ? "" : "--exclude=" + Join(nodes, ",");
}

std::vector<std::string> SlurmFront::TaskJobArgs(const std::string& dir, size_t count) const {
  std::string array = fmt::format("--array=0-{}", count - 1);
  if (o_.tasks_at_once > 0) array += fmt::format("%{}", o_.tasks_at_once);
  std::vector<std::string> args = {"sbatch",
                                   "--parsable",
                                   "--job-name=stress-" + fs::path(suite_).filename().string(),
                                   array,
                                   "--no-requeue",
                                   "--ntasks=1",
                                   fmt::format("--cpus-per-task={}", o_.cpus * std::max(1, o_.jobs)),
                                   "--chdir=" + work_,
                                   "--output=" + dir + "/task-%a.out"};
  if (!o_.partition.empty()) args.push_back("--partition=" + o_.partition);
  if (!o_.task_time.empty()) args.push_back("--time=" + o_.task_time);
  if (std::string x = ExcludeArg(); !x.empty()) args.push_back(x);
  args.insert(args.end(), user_.task.begin(), user_.task.end());
  args.push_back(dir + "/job.sh");
  return args;
}

void SlurmFront::WriteJobScript(const std::string& dir) const {
  // The task's command: this program on its slice, with every option that shapes a run.
  std::vector<std::string> rest = {fmt::format("--cpus={}", o_.cpus),
                                   fmt::format("--jobs={}", std::max(1, o_.jobs)),
                                   fmt::format("--timeout={}", o_.timeout_seconds)};
  if (o_.sim) rest.push_back("--sim");
  if (o_.sim && !o_.determinism_check) rest.push_back("--no-determinism-check");
  AddRaftArgs(o_, &rest);
  rest.push_back(suite_);
  if (!o_.suite_args.empty()) {
    rest.push_back("--");
    rest.insert(rest.end(), o_.suite_args.begin(), o_.suite_args.end());
  }
  std::string script =
      "#!/bin/sh\n"
      "# One task of a stress run's job array: its slice of the runs, through the stress runner.\n";
  script += "exec " + ShellQuote(self_) + " " + ShellQuote("--slice=" + dir + "/task-") +
            "\"$SLURM_ARRAY_TASK_ID\"";
  for (const auto& a : rest) script += " " + ShellQuote(a);
  script += "\n";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ReplaceFile(dir + "/job.sh", script);
}

bool SlurmFront::TestSubmission() {
  const std::string dir = work_ + "/sub-1";
  WriteJobScript(dir);
  std::vector<std::string> args = TaskJobArgs(dir, (plan_.size() + runs_per_task_ - 1) / runs_per_task_);
  args.insert(args.begin() + 1, "--test-only");
  std::string reply;
  if (Slurm(args, &reply)) return true;
  Say(stderr, "stress: sbatch would not take the tasks' job, so nothing was submitted: {}\n", Trim(reply));
  return false;
}

bool SlurmFront::ProbeSharedFolder(const sigset_t& sigs) {
  const std::string token = RandomToken();
  const std::string answer = work_ + "/probe";
  std::string script =
      "#!/bin/sh\n# The stress runner's probe: does this node see its output folder and programs?\n";
  script += fmt::format("f={}\n", ShellQuote(answer));
  script += fmt::format(
      "{{ echo {}; hostname; for p in {} {}; do [ -x \"$p\" ] || echo \"cannot run $p\"; done; }}", token,
      ShellQuote(self_), ShellQuote(suite_));
  script += " > \"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n";
  ReplaceFile(work_ + "/probe.sh", script);
  std::vector<std::string> args = {
      "sbatch",     "--parsable", "--job-name=stress-probe", "--chdir=/", "--output=" + work_ + "/probe.out",
      "--ntasks=1", "--time=1"};  // a minute, within any partition's limit
  if (!o_.partition.empty()) args.push_back("--partition=" + o_.partition);
  if (std::string x = ExcludeArg(); !x.empty()) args.push_back(x);
  args.insert(args.end(), user_.probe.begin(), user_.probe.end());
  args.push_back(work_ + "/probe.sh");
  std::string reply;
  if (!Slurm(args, &reply)) {
    Say(stderr, "stress: sbatch refused the probe job: {}\n", Trim(reply));
    return false;
  }
  std::string job = Trim(reply).substr(0, Trim(reply).find(';'));
  record_->Note(fmt::format("stress: probe job {}: do the nodes share {}?", job, out_));

  const auto start = Clock::now();
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.probe_timeout_seconds));
  std::optional<Clock::time_point> ended_at;
  std::string state = "PENDING", reason, node;
  while (true) {
    if (fs::exists(answer)) break;
    auto now = Clock::now();
    if (!ended_at) {
      std::string q;
      if (Slurm({"squeue", "-h", "-t", "all", "-j", job, "-o", "%T|%N|%r"}, &q)) {
        std::string line = Trim(q);
        if (line.empty()) {
          ended_at = now;  // no longer listed: it ended
        } else {
          std::vector<std::string> f;
          std::istringstream fields(line);
          for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
          state = f[0].substr(0, f[0].find(' '));
          node = f.size() > 1 ? f[1] : "";
          reason = f.size() > 2 ? f[2] : "";
          if (!StillUnderWay(state)) ended_at = now;
        }
      }
    }
    bool late = now - start > limit;
    if (ended_at && (now - *ended_at > std::chrono::seconds(30) || late)) {
      Say(stderr,
          "stress: the probe job {} ended ({}{}) but its answer never appeared in {}: the nodes do "
          "not see the output folder. Give --out a folder on a filesystem every node shares (and keep "
          "the suite and this program there too).\n",
          job, state, node.empty() ? "" : " on " + node, work_);
      return false;
    }
    if (late) {
      std::string ignored;
      Slurm({"scancel", job}, &ignored);
      Say(stderr,
          "stress: the probe job {} did not run within {} ({}{}), so whether the nodes share {} is "
          "unknown; nothing was submitted. --probe-timeout gives it longer.\n",
          job, FormatDuration(o_.probe_timeout_seconds), state,
          reason.empty() || reason == "None" ? "" : ", " + reason, out_);
      return false;
    }
    if (IsStopSignal(WaitForSignal(sigs, std::chrono::milliseconds(500)))) {
      std::string ignored;
      Slurm({"scancel", job}, &ignored);
      Say(stderr, "stress: interrupted while the probe job {} ran; cancelled it\n", job);
      interrupted_ = true;
      return false;
    }
  }
  // The answer: the token, the node's name, and the programs it cannot run.
  std::istringstream lines(ReadFile(answer));
  std::string got, host, line;
  std::getline(lines, got);
  std::getline(lines, host);
  if (got != token) {
    Say(stderr, "stress: {} does not hold the probe's token: another run uses this folder?\n", answer);
    return false;
  }
  std::vector<std::string> missing;
  while (std::getline(lines, line)) missing.push_back(line);
  if (!missing.empty()) {
    Say(stderr, "stress: node {} sees {} but {}: the programs must be on the shared filesystem too\n", host,
        out_, Join(missing, "; "));
    return false;
  }
  record_->Note(fmt::format("stress: node {} sees {} and runs the programs", host, out_));
  return true;
}

bool SlurmFront::Submit(const std::vector<size_t>& runs, int attempt, const std::string& note, int per_task) {
  Submission sub;
  sub.attempt = attempt;
  sub.first_task = tasks_.size();
  sub.per_task = per_task;
  sub.note = note;
  const size_t index = submissions_.size();
  const std::string dir = fmt::format("{}/sub-{}", work_, index + 1);
  WriteJobScript(dir);
  const size_t count = (runs.size() + per_task - 1) / per_task;
  std::vector<Task> made;
  for (size_t t = 0; t < count; t++) {
    Task task;
    task.submission = index;
    task.index = static_cast<int>(t);
    task.slice = fmt::format("{}/task-{}", dir, t);
    std::string lines;
    for (size_t i = t * per_task; i < runs.size() && i < (t + 1) * per_task; i++) {
      const Planned& p = plan_[runs[i]];
      task.runs.push_back(runs[i]);
      lines += fmt::format("{}\t{}\t{}\t{}\n", record_->scenarios()[p.scenario].name, p.round,
                           p.seed ? std::to_string(*p.seed) : "-", p.dir);
    }
    ReplaceFile(task.slice + ".runs", lines);
    made.push_back(std::move(task));
  }
  std::string reply;
  if (!Slurm(TaskJobArgs(dir, count), &reply)) {
    record_->Note(fmt::format("stress: sbatch refused the job: {}", Trim(reply)));
    return false;
  }
  sub.job = Trim(reply).substr(0, Trim(reply).find(';'));
  sub.tasks = made.size();
  Journal({.kind = JK::kSubmitted,
           .sub = index + 1,
           .job = sub.job,
           .attempt = attempt,
           .per_task = per_task,
           .text = note});
  for (auto& t : made) tasks_.push_back(std::move(t));
  record_->Note(fmt::format("stress: job {}: {} task{} of up to {} runs{}", sub.job, count,
                            count == 1 ? "" : "s", per_task, note.empty() ? "" : " (" + note + ")"));
  submissions_.push_back(std::move(sub));
  submitted_at_ = Clock::now();
  UpdateSummaryLines();
  return true;
}

void SlurmFront::Resubmit() {
  std::vector<size_t> again;
  for (size_t i : to_resubmit_) {
    if (!reported_[i]) again.push_back(i);
  }
  to_resubmit_.clear();
  std::string why = "again: " + Join(resubmit_why_, "; ");
  resubmit_why_.clear();
  int per_task = RetryRunsPerTask(runs_per_task_, timed_out_finished_);
  timed_out_finished_.clear();
  if (again.empty() || Submit(again, 2, why, per_task)) return;
  for (size_t i : again)
    Lose(i, "", "lost: its task ended before the run did, and sbatch refused it again", false);
}

void SlurmFront::ReadResults(Task& t, size_t limit) {
  int fd = open((t.slice + ".results").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  t.results = true;
  std::string data;
  char buf[65536];
  if (lseek(fd, static_cast<off_t>(t.offset), SEEK_SET) >= 0) {
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, n);
  }
  close(fd);
  if (limit != std::string::npos) data.resize(std::min(data.size(), limit - std::min(limit, t.offset)));
  // Whole lines only: a line still being written is read at the next look.
  size_t used = 0;
  for (size_t nl; (nl = data.find('\n', used)) != std::string::npos; used = nl + 1) {
    std::string line = data.substr(used, nl - used);
    if (line.starts_with("end\t")) {
      t.end_seen = true;
      continue;
    }
    std::string scenario;
    Outcome out;
    if (!DecodeResult(line, &scenario, &out)) continue;
    // The run of this task's slice it is: its scenario and round.
    for (size_t i : t.runs) {
      const Planned& p = plan_[i];
      if (reported_[i] || p.round != out.round || record_->scenarios()[p.scenario].name != scenario) continue;
      reported_[i] = true;
      if (!out.node.empty()) runs_on_node_[out.node]++;
      record_->Add(p.scenario, std::move(out));
      break;
    }
  }
  t.offset += used;
  if (used > 0) UpdateSummaryLines();
}

void SlurmFront::EndTask(Task& t, const char* what, const std::string& why) {
  ReadResults(t);  // what it finished before it ended counts
  t.ended = true;
  Journal({.kind = JK::kEnded,
           .sub = t.submission + 1,
           .task = t.index,
           .offset = t.offset,
           .what = what,
           .node = t.node,
           .text = why});
  Decide(t, what, why, /*replay=*/false);
}

void SlurmFront::Decide(Task& t, const std::string& what, const std::string& why, bool replay) {
  std::vector<size_t> unfinished;
  for (size_t i : t.runs) {
    // Runs a later submission took over are not this task's any more.
    if (!reported_[i] && attempt_[i] <= submissions_[t.submission].attempt) unfinished.push_back(i);
  }
  if (unfinished.empty() || what == kDone || what == kStopped) return;
  const std::string task = TaskName(t) + " " + why + (t.node.empty() ? "" : " on " + t.node);
  auto note = [&](const std::string& line) {
    if (!replay) record_->Note(line);
  };
  if (what == kCancelled) {
    for (size_t i : unfinished) reported_[i] = true;
    record_->AddCancelled(static_cast<int64_t>(unfinished.size()));
    note(fmt::format("stress: {}: its {} unfinished runs are not run again (cancelled)", task,
                     unfinished.size()));
    return;
  }
  if (what == kUnreadable && !t.node.empty()) {
    std::string out = fmt::format("{}/sub-{}/task-{}.out", work_, t.submission + 1, t.index);
    std::string last = fs::exists(out) ? LastLine(out) : "";
    note(fmt::format(
        "stress: {} before writing any result: {}; later jobs leave out {}", task,
        last.empty() ? t.node + " could not read the output folder " + out_ : "its output ends: " + last,
        t.node));
    if (unreadable_nodes_.insert(t.node).second && !replay) Journal({.kind = JK::kExcluded, .node = t.node});
  } else {
    note(fmt::format("stress: {}; {} of its runs unfinished", task, unfinished.size()));
  }
  if (what == kTimedOut) timed_out_finished_.push_back(static_cast<int>(t.runs.size() - unfinished.size()));
  bool again = false;
  for (size_t i : unfinished) {
    if (attempt_[i] == 1) {
      attempt_[i] = 2;
      plan_[i].dir += ".2";  // the first attempt's processes may still be running, out of Slurm's sight
      to_resubmit_.push_back(i);
      again = true;
    } else {
      Lose(i, t.node, fmt::format("lost: its task ended twice before the run did ({})", task), replay);
    }
  }
  if (again) resubmit_why_.push_back(task);
}

void SlurmFront::Lose(size_t run, const std::string& node, const std::string& reason, bool replay) {
  if (reported_[run]) return;
  const Planned& p = plan_[run];
  reported_[run] = true;
  Outcome out;
  out.round = p.round;
  out.seed = p.seed;
  out.lost = true;
  out.node = node;
  out.reason = reason;
  const std::string& scenario = record_->scenarios()[p.scenario].name;
  if (!replay) Journal({.kind = JK::kLost, .scenario = scenario, .outcome = out});
  record_->Add(p.scenario, std::move(out));
}

void SlurmFront::Poll(Clock::time_point now) {
  if (submissions_.empty()) return;
  std::vector<std::string> jobs;
  for (const auto& s : submissions_) jobs.push_back(s.job);
  std::string reply;
  if (!Slurm({"squeue", "-h", "-r", "-t", "all", "-j", Join(jobs, ","), "-o", "%i|%T|%N|%r"}, &reply)) {
    // The controller is busy or away: the tasks go on; ask again at the next poll.
    last_poll_error_ = Trim(reply);
    return;
  }
  last_poll_error_.clear();
  std::map<std::pair<std::string, int>, TaskState> listed;
  for (auto& s : ParseTaskLines(reply)) listed[{s.job, s.task}] = s;
  std::vector<Task*> unlisted;
  for (auto& t : tasks_) {
    if (t.ended) continue;
    auto it = listed.find({submissions_[t.submission].job, t.index});
    if (it == listed.end()) {
      unlisted.push_back(&t);
      continue;
    }
    const TaskState& s = it->second;
    t.listed = true;
    t.unlisted = 0;
    t.unlisted_since.reset();
    t.state = s.state;
    t.reason = s.state == "PENDING" ? s.reason : "";
    if (!s.node.empty()) t.node = s.node;
    if (s.state != "PENDING") t.started = true;
    WaitReason w = ExplainWait(t.reason);
    t.never_polls = w.never ? t.never_polls + 1 : 0;
    if (t.never_polls >= kNeverPolls && refused_.empty()) Refuse(t, w);
    if (!StillUnderWay(s.state)) Ended(t, s.state, s.by, now);
  }
  NoteHolds();
  if (unlisted.empty()) return;
  // Before counting a task that squeue no longer lists as ended, ask the accounting what
  // became of it (a site may forget ended jobs within a minute).
  std::vector<std::string> ids;
  for (Task* t : unlisted) ids.push_back(fmt::format("{}_{}", submissions_[t->submission].job, t->index));
  std::map<std::pair<std::string, int>, TaskState> accounted;
  if (Slurm({"sacct", "-n", "-P", "-X", "-j", Join(ids, ","), "-o", "JobID,State,NodeList"}, &reply)) {
    for (auto& s : ParseTaskLines(reply)) accounted[{s.job, s.task}] = s;
  }
  for (Task* t : unlisted) {
    auto it = accounted.find({submissions_[t->submission].job, t->index});
    if (it == accounted.end()) {
      Unlisted(*t, now);
      continue;
    }
    const TaskState& s = it->second;
    if (!s.node.empty() && s.node != "None assigned") t->node = s.node;
    if (!StillUnderWay(s.state)) Ended(*t, s.state, s.by, now);
  }
}

void SlurmFront::Unlisted(Task& t, Clock::time_point now) {
  ReadResults(t);
  if (t.end_seen) return;  // done; noted by the main loop
  t.unlisted++;
  if (!t.unlisted_since) t.unlisted_since = now;
  if (t.listed && !t.started && !t.results) {
    // A waiting array task that someone cancels leaves squeue at once, without a state.
    EndTask(t, kCancelled, "left the queue before it started (cancelled while it waited)");
  } else if (t.unlisted >= 3 && now - *t.unlisted_since >= kResultsGrace) {
    EndTask(t, kFailed, "no longer known to Slurm");
  }
}

void SlurmFront::Ended(Task& t, const std::string& state, const std::string& by, Clock::time_point now) {
  t.state = state;
  if (!t.ended_at) t.ended_at = now;
  ReadResults(t);
  if (t.end_seen) return;                                                 // done; noted by the main loop
  if (state == "COMPLETED" && now - *t.ended_at < kResultsGrace) return;  // results on their way
  const std::string why = state + (by.empty() ? "" : " " + by);
  if (interrupted_ || stopped_) {
    EndTask(t, kStopped, why);
  } else if (state == "CANCELLED") {
    EndTask(t, kCancelled, why);
  } else if (state == "FAILED" && !t.results) {
    EndTask(t, kUnreadable, why);
  } else if (state == "TIMEOUT") {
    EndTask(t, kTimedOut, why);
  } else {
    EndTask(t, kFailed, state == "COMPLETED" ? "ended without the end of its results" : why);
  }
}

void SlurmFront::Refuse(const Task& t, const WaitReason& w) {
  refused_ = fmt::format("Slurm will never start {}: {} ({})", TaskName(t), w.meaning, t.reason);
  Stop("refused", refused_);
}

void SlurmFront::NoteHolds() {
  std::map<std::string, std::pair<int, std::string>> held;  // job: tasks held, reason
  for (const auto& t : tasks_) {
    if (t.ended || !ExplainWait(t.reason).held) continue;
    auto& h = held[submissions_[t.submission].job];
    h.first++;
    h.second = t.reason;
  }
  for (const auto& [job, h] : held) {
    if (!held_noted_.insert(job).second) continue;
    record_->Note(fmt::format("stress: job {}: {} task{} {} ({}); 'scontrol release {}' lets {} start", job,
                              h.first, h.first == 1 ? "" : "s", ExplainWait(h.second).meaning, h.second, job,
                              h.first == 1 ? "it" : "them"));
  }
  for (auto it = held_noted_.begin(); it != held_noted_.end();) {
    it = held.count(*it) ? std::next(it) : held_noted_.erase(it);  // told again if held again
  }
}

void SlurmFront::Stop(const char* what, const std::string& note) {
  Journal({.kind = JK::kStopped, .what = what, .text = note});
  record_->Note("stress: " + note + "; cancelling the jobs");
  if (std::string(what) == "interrupted") {
    interrupted_ = true;
  } else {
    stopped_ = true;
  }
  Cancel();
}

// Asks Slurm to end every job submitted so far, without waiting for them to go. The time is noted
// even if scancel fails, so the main loop stops waiting after kCancelGrace either way.
void SlurmFront::Cancel() {
  std::vector<std::string> args = {"scancel"};
  for (const auto& s : submissions_) args.push_back(s.job);
  std::string reply;
  if (args.size() > 1 && !Slurm(args, &reply)) record_->Note("stress: scancel: " + Trim(reply));
  cancelled_at_ = Clock::now();
}

std::string SlurmFront::Running() const {
  int running = 0, waiting = 0;
  std::map<std::string, int> reasons;
  for (const auto& t : tasks_) {
    if (t.ended) continue;
    if (t.state == "PENDING") {
      waiting++;
      if (!t.reason.empty() && t.reason != "None") reasons[t.reason]++;
    } else {
      running++;
    }
  }
  std::string s = fmt::format("{} tasks running, {} waiting", running, waiting);
  if (!reasons.empty()) s += ": " + WaitingText(reasons);
  if (!last_poll_error_.empty()) s += "; squeue: " + last_poll_error_;
  return s;
}

void SlurmFront::UpdateSummaryLines() {
  std::vector<std::string> lines;
  for (const auto& s : submissions_) {
    lines.push_back(fmt::format("{}job {}: {} task{}{}", lines.empty() ? "slurm:     " : "           ", s.job,
                                s.tasks, s.tasks == 1 ? "" : "s", s.note.empty() ? "" : " (" + s.note + ")"));
  }
  std::string nodes;
  for (const auto& [node, n] : runs_on_node_)
    nodes += fmt::format("{}{} {} runs", nodes.empty() ? "" : ", ", node, n);
  lines.push_back("nodes:     " + (nodes.empty() ? std::string("none yet") : nodes));
  if (!unreadable_nodes_.empty()) {
    lines.push_back(fmt::format(
        "left out:  {} (could not read the output folder)",
        Join(std::vector<std::string>(unreadable_nodes_.begin(), unreadable_nodes_.end()), ", ")));
  }
  record_->SetExtraLines(std::move(lines));
}

int SlurmFront::Watch(const sigset_t& sigs) {
  Clock::time_point next_poll = Clock::now();
  while (true) {
    int sig = WaitForSignal(sigs, std::chrono::milliseconds(500));
    if (IsStopSignal(sig)) {
      if (interrupted_) break;
      Stop("interrupted", "interrupted (interrupt again to stop waiting for the jobs)");
    }
    for (auto& t : tasks_) {
      if (t.ended) continue;
      ReadResults(t);
      if (!t.end_seen) continue;
      bool complete = std::all_of(t.runs.begin(), t.runs.end(), [&](size_t i) { return reported_[i]; });
      EndTask(t, complete ? kDone : kFailed, complete ? "done" : "ended without reporting every run");
    }
    Clock::time_point now = Clock::now();
    if (now >= next_poll) {
      Poll(now);
      next_poll = now + PollInterval(std::chrono::duration_cast<std::chrono::seconds>(now - submitted_at_));
    }
    if (!to_resubmit_.empty() && !interrupted_ && !stopped_) Resubmit();
    if (o_.max_failures > 0 && record_->failed() >= o_.max_failures && !stopped_ && !interrupted_) {
      Stop("cancelled", fmt::format("{} failures", record_->failed()));
    }
    bool all_ended = std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.ended; });
    if (all_ended && (to_resubmit_.empty() || interrupted_ || stopped_)) break;
    if (cancelled_at_ && now - *cancelled_at_ > kCancelGrace) {
      record_->Note("stress: tasks still listed a minute after scancel; not waiting for them");
      break;
    }
    record_->Progress(false, Running());
  }
  for (auto& t : tasks_) {
    if (!t.ended) ReadResults(t);
  }
  UpdateSummaryLines();
  record_->Progress(true, Running());
  Ending ending = interrupted_ ? Ending::kInterrupted : refused_.empty() ? Ending::kRan : Ending::kRefused;
  return record_->Conclude(ending, refused_);
}

int SlurmFront::Start(const sigset_t& sigs) {
  for (const char* tool : {"sbatch", "squeue", "scancel"}) {
    if (FindInPath(tool).empty()) {
      Say(stderr, "stress: --slurm needs Slurm's {} in PATH\n", tool);
      return 2;
    }
  }
  if (!TestSubmission()) return 2;
  if (!ProbeSharedFolder(sigs)) return interrupted_ ? 130 : 2;
  const int jobs = std::max(1, o_.jobs);
  record_->SetRunsLine(
      fmt::format("runs:      {} of each of {} scenarios, up to {} in each task, {} at once in a "
                  "task, {} CPUs each, timeout {}",
                  o_.runs, record_->scenarios().size(), runs_per_task_, jobs, o_.cpus,
                  FormatDuration(o_.timeout_seconds)));
  if (o_.sim && o_.determinism_check) record_->Note(DeterminismNote());
  std::vector<size_t> all(plan_.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  if (!Submit(all, 1, "", runs_per_task_)) return 2;
  record_->WriteSummary("running");
  return Watch(sigs);
}

void SlurmFront::AddSubmission(const JournalEntry& e) {
  // The plan's runs by scenario and round, for the slices' lines.
  std::map<std::pair<std::string, int>, size_t> run_of;
  for (size_t i = 0; i < plan_.size(); i++)
    run_of[{record_->scenarios()[plan_[i].scenario].name, plan_[i].round}] = i;
  Submission sub;
  sub.job = e.job;
  sub.attempt = e.attempt;
  sub.per_task = e.per_task;
  sub.note = e.text;
  sub.first_task = tasks_.size();
  const std::string dir = fmt::format("{}/sub-{}", work_, e.sub);
  for (int t = 0; fs::exists(fmt::format("{}/task-{}.runs", dir, t)); t++) {
    Task task;
    task.submission = submissions_.size();
    task.index = t;
    task.slice = fmt::format("{}/task-{}", dir, t);
    std::istringstream lines(ReadFile(task.slice + ".runs"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f = SplitFields(line);
      auto it = f.size() == 4 ? run_of.find({f[0], std::atoi(f[1].c_str())}) : run_of.end();
      if (it == run_of.end()) continue;
      task.runs.push_back(it->second);
      plan_[it->second].dir = f[3];
      attempt_[it->second] = std::max(attempt_[it->second], e.attempt);
    }
    tasks_.push_back(std::move(task));
  }
  sub.tasks = tasks_.size() - sub.first_task;
  submissions_.push_back(std::move(sub));
}

int SlurmFront::Attach(const sigset_t& sigs) {
  std::vector<JournalEntry> entries = ReadJournal(journal_);
  for (const auto& e : entries) {
    if (e.kind == JK::kSubmitted && e.sub == submissions_.size() + 1) AddSubmission(e);
  }
  // A submission whose job sbatch took just before the front end died, unrecorded: found by
  // its script; one that was never taken is forgotten.
  const std::string next = fmt::format("{}/sub-{}", work_, submissions_.size() + 1);
  if (fs::exists(next + "/job.sh")) {
    std::string reply, job;
    if (Slurm({"squeue", "-h", "--me", "-t", "all", "-o", "%F|%o"}, &reply)) {
      std::istringstream lines(reply);
      for (std::string line; std::getline(lines, line);) {
        if (line.ends_with("|" + next + "/job.sh")) job = line.substr(0, line.find('|'));
      }
    }
    std::error_code ec;
    if (job.empty()) {
      fs::remove_all(next, ec);
    } else {
      bool again = fs::exists(next + "/task-0.runs") &&
                   ReadFile(next + "/task-0.runs").find(".2\n") != std::string::npos;
      JournalEntry e{
          .kind = JK::kSubmitted, .sub = submissions_.size() + 1, .job = job, .attempt = again ? 2 : 1};
      Journal(e);
      AddSubmission(e);
    }
  }
  // What the front end read and decided, in its order.
  record_->SetQuiet(true);
  for (const auto& e : entries) {
    if (e.kind == JK::kEnded && e.sub >= 1 && e.sub <= submissions_.size() &&
        static_cast<size_t>(e.task) < submissions_[e.sub - 1].tasks) {
      Task& t = tasks_[submissions_[e.sub - 1].first_task + e.task];
      ReadResults(t, e.offset);
      t.ended = true;
      t.node = e.node;
      Decide(t, e.what, e.text, /*replay=*/true);
    } else if (e.kind == JK::kLost) {
      for (size_t i = 0; i < plan_.size(); i++) {
        if (plan_[i].round == e.outcome.round && record_->scenarios()[plan_[i].scenario].name == e.scenario) {
          Lose(i, e.outcome.node, e.outcome.reason, /*replay=*/true);
        }
      }
    } else if (e.kind == JK::kExcluded) {
      unreadable_nodes_.insert(e.node);
    } else if (e.kind == JK::kStopped) {
      (e.what == "interrupted" ? interrupted_ : stopped_) = true;
      if (e.what == "refused") refused_ = e.text;
    }
  }
  for (auto& t : tasks_) {
    if (!t.ended) ReadResults(t);
  }
  record_->SetQuiet(false);
  int live =
      static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.ended; }));
  record_->SetRunsLine(
      fmt::format("runs:      {} of each of {} scenarios, up to {} in each task, {} at once in a "
                  "task, {} CPUs each, timeout {}",
                  o_.runs, record_->scenarios().size(), runs_per_task_, std::max(1, o_.jobs), o_.cpus,
                  FormatDuration(o_.timeout_seconds)));
  UpdateSummaryLines();
  record_->Note(
      fmt::format("stress: attached to the run in {}: {} jobs, {} tasks still under way, {}/{} runs done",
                  out_, submissions_.size(), live, record_->done(), record_->total()));
  if (interrupted_ || stopped_) Cancel();  // again: the front end that died may not have
  // Runs that no job took (the front end died before its first sbatch).
  std::vector<size_t> none;
  std::vector<bool> in_a_task(plan_.size(), false);
  for (const auto& t : tasks_) {
    for (size_t i : t.runs) in_a_task[i] = true;
  }
  for (size_t i = 0; i < plan_.size(); i++) {
    if (!in_a_task[i] && !reported_[i]) none.push_back(i);
  }
  if (!none.empty() && !interrupted_ && !stopped_ && !Submit(none, 1, "", runs_per_task_)) return 2;
  submitted_at_ = Clock::now();
  return Watch(sigs);
}

}  // namespace

int RunOnSlurm(const Options& o, const std::string& suite, std::vector<ScenarioRuns> scenarios,
               std::vector<Planned> plan, const std::string& out, const std::vector<std::string>& argv) {
  const std::string work = out + "/slurm";
  std::error_code ec;
  fs::create_directories(work, ec);
  std::string holder;
  if (!LockFrontEnd(work, &holder)) {
    Say(stderr, "stress: another front end ({}) watches {}\n", holder, out);
    return 2;
  }
  RunFile run{.argv = argv, .out = out, .suite = suite, .started = std::time(nullptr)};
  for (const auto& s : scenarios) run.scenarios.push_back(s.name);
  WriteRunFile(work + "/run", run);
  Record record(o, std::move(scenarios), suite, out, argv, static_cast<int64_t>(plan.size()));
  record.Note(fmt::format("stress: results in {}", out));
  sigset_t sigs = BlockRunnerSignals();
  SlurmFront front(o, suite, std::move(plan), out, &record);
  return front.Start(sigs);
}

int AttachToSlurm(const std::string& out_given, const std::vector<std::string>& /*argv*/) {
  std::error_code ec;
  const std::string work = fs::absolute(out_given, ec).string() + "/slurm";
  RunFile run;
  std::string error;
  if (!ReadRunFile(work + "/run", &run, &error)) {
    Say(stderr, "stress: {} holds no cluster run to attach to ({})\n", out_given, error);
    return 2;
  }
  std::vector<std::string> args(run.argv.begin() + 1, run.argv.end());
  std::optional<Options> o = ParseArgs(args, &error);
  if (!o || !o->slurm) {
    Say(stderr, "stress: {}'s run was not started with --slurm: {}\n", out_given, error);
    return 2;
  }
  std::string holder;
  if (!LockFrontEnd(work, &holder)) {
    Say(stderr, "stress: another front end ({}) still watches {}\n", holder, out_given);
    return 2;
  }
  // The run's own folder, as its front end named it: the runs' folders are named after it.
  std::vector<ScenarioRuns> scenarios = ScenariosNamed(run.scenarios);
  std::vector<Planned> plan = PlanRuns(*o, scenarios, run.out);
  std::vector<std::string> shown = run.argv;
  Record record(*o, std::move(scenarios), run.suite, run.out, shown, static_cast<int64_t>(plan.size()));
  record.SetStarted(run.started);
  fs::remove(run.out + "/failures.txt", ec);  // written again from what is read back
  sigset_t sigs = BlockRunnerSignals();
  SlurmFront front(*o, run.suite, std::move(plan), run.out, &record);
  return front.Attach(sigs);
}

}  // namespace stress
