/*
 * Runs a stress plan as Slurm job arrays and gathers the outcomes through files in the output
 * folder. Main first sends a probe job to learn whether a node sees that folder, then Submit cuts
 * the plan into slices, writes one .runs file for each and calls sbatch. After that a loop on one
 * thread reads what the tasks append to their .results files, asks squeue which tasks have ended,
 * and submits the unfinished runs of a failed task a second time. Runs are known by their index in
 * plan_, and outcomes go to the Record, which makes the summary and the exit status.
 */
#include "tools/stress/slurm.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tools/stress/processes.h"
#include "tools/stress/suite.h"

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads lines of the form job_index|state|node|reason, so "812_3|RUNNING|n07|None" is task 3 of
// job 812. Lines that do not name a single array task are skipped: squeue's messages, which arrive
// in the same text, and ranges such as "812_[4-9]".
std::vector<TaskState> ParseSqueue(const std::string& output) {
  std::vector<TaskState> tasks;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    if (f.size() < 2) continue;
    size_t us = f[0].find('_');
    if (us == std::string::npos || us == 0) continue;
    std::string index = f[0].substr(us + 1);
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
    TaskState t;
    t.job = f[0].substr(0, us);
    t.task = std::atoi(index.c_str());
    t.state = f[1];
    // squeue adds a reason to some states ("CANCELLED by 0"); the state is the first word.
    t.state = t.state.substr(0, t.state.find(' '));
    if (f.size() > 2) t.node = f[2];
    if (f.size() > 3) t.reason = f[3];
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// A state that is not in this list counts as ended, so a missing live state would make the front
// end give up tasks that still run.
bool StillUnderWay(const std::string& state) {
  static const std::set<std::string> kUnderWay = {
      "PENDING",  "CONFIGURING", "RUNNING", "COMPLETING",   "SUSPENDED",     "REQUEUED",  "REQUEUE_FED",
      "RESIZING", "SIGNALING",   "STOPPED", "REQUEUE_HOLD", "RESV_DEL_HOLD", "STAGE_OUT",
  };
  return kUnderWay.count(state) > 0;
}

namespace {

// How often squeue is asked, and how long a task that Slurm says completed may take to show
// the end of its results (a shared filesystem may show a file late).
constexpr auto kPollEvery = std::chrono::seconds(2);
// The probe uses it too, as the wait for its answer file once its job has ended.
constexpr auto kResultsGrace = std::chrono::seconds(30);
// How long after the interrupt's scancel the front end waits for the tasks to end.
constexpr auto kCancelGrace = std::chrono::seconds(60);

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

// One array task: its slice of the plan and what the front end has read of its results.
struct Task {
  // The task's place in submissions_, which only grows, so the index stays valid. Together with
  // index, the task's number within its array, it finds the task in squeue's reply.
  size_t submission = 0;
  int index = 0;
  std::vector<size_t> runs;  // indexes into the plan
  std::string slice;         // SLICE.runs and SLICE.results
  // Moves past whole lines only, so a half-written line is read again from its start.
  size_t offset = 0;         // bytes of SLICE.results read
  bool ended = false;        // done with, one way or another
  bool end_seen = false;     // its results end with the worker's "end" line
  std::string state = "PENDING";
  std::string node;
  int unlisted = 0;  // polls in a row in which squeue did not list it
  // When squeue first showed the task in a final state; the grace for late results counts from
  // here.
  std::optional<Clock::time_point> ended_at;
};

// One sbatch of a job array.
struct Submission {
  // The job id from sbatch's reply, without a cluster name.
  std::string job;
  // 1 for the first submission of the plan, 2 for runs submitted again; there is no third.
  int attempt = 1;
  size_t first_task = 0;  // index into tasks_
  size_t tasks = 0;
  std::string note;  // why it was submitted, for the summary
};

// Holds the state of one run on the cluster. A plan entry gets at most one outcome in the record:
// reported_ is set together with each Record::Add. After an interrupt or a cancellation some
// entries may never get one.
class SlurmFront {
 public:
  // Members are initialized in the order of their declaration, which this list relies on: work_
  // reads out_, and reported_ and attempt_ take their size from plan_ after the plan has been
  // moved into it.
  SlurmFront(const Options& o, std::string suite, std::vector<Planned> plan, std::string out, Record* record)
      : o_(o),
        suite_(std::move(suite)),
        plan_(std::move(plan)),
        out_(std::move(out)),
        work_(out_ + "/slurm"),
        record_(record),
        reported_(plan_.size(), false),
        attempt_(plan_.size(), 1) {}

  int Main();

 private:
  // Runs a Slurm command; its output (standard error too), and whether it exited 0.
  bool Slurm(const std::vector<std::string>& argv, std::string* out);
  // The sbatch arguments every job of this run shares (partition, extra arguments).
  std::vector<std::string> SharedSbatchArgs() const;
  // Checks that the nodes see the output folder and the programs; false (after telling the
  // user) if they do not, or the probe could not tell in time.
  bool ProbeSharedFolder(const sigset_t& sigs);
  // Submits the given runs as one job array; false if sbatch refused.
  bool Submit(const std::vector<size_t>& runs, int attempt, const std::string& note);
  // Reads the results a task wrote since the last look.
  void ReadResults(Task& t);
  // Asks squeue about every job; ends the tasks Slurm says have ended.
  void Poll(Clock::time_point now);
  // A task that ended without reporting every run of its slice.
  void TaskFailed(Task& t, const std::string& why);
  void Cancel();
  void UpdateSummaryLines();
  std::string Running() const;

  const Options o_;
  const std::string suite_;
  std::vector<Planned> plan_;
  const std::string out_;
  const std::string work_;
  Record* const record_;
  const std::string self_ = SelfPath();
  // reported_ and attempt_ run parallel to plan_: whether the record has the run's outcome, and
  // which attempt at it is the current one.
  std::vector<bool> reported_;
  std::vector<int> attempt_;
  std::vector<Task> tasks_;
  std::vector<Submission> submissions_;
  // Filled by TaskFailed and emptied by Main. TaskFailed runs while tasks_ is being iterated, and
  // Submit appends to tasks_, so submitting there would invalidate the loop's references. Waiting
  // also puts all failures of one pass into one job array.
  std::vector<size_t> to_resubmit_;
  std::vector<std::string> resubmit_why_;
  std::map<std::string, int64_t> runs_on_node_;
  // Main sets the real value before the first Submit, which divides by it.
  int runs_per_task_ = 1;
  // Set by the user's interrupt, while cancelled_ is set when too many runs failed. Either one
  // stops resubmission, but only this one is passed to Conclude.
  bool interrupted_ = false;
  bool cancelled_ = false;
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

std::vector<std::string> SlurmFront::SharedSbatchArgs() const {
  std::vector<std::string> a;
  if (!o_.partition.empty()) a.push_back("--partition=" + o_.partition);
  return a;
}

bool SlurmFront::ProbeSharedFolder(const sigset_t& sigs) {
  const std::string token = RandomToken();
  const std::string answer = work_ + "/probe";
  // The script prints the token, then the host name, then one line for each program the node
  // cannot execute. The code that reads the answer depends on this order. Doubled braces are fmt's
  // escape for single ones.
  std::string script =
      "#!/bin/sh\n# The stress runner's probe: does this node see its output folder and programs?\n";
  script += fmt::format("f={}\n", ShellQuote(answer));
  script += fmt::format(
      "{{ echo {}; hostname; for p in {} {}; do [ -x \"$p\" ] || echo \"cannot run $p\"; done; }}", token,
      ShellQuote(self_), ShellQuote(suite_));
  // The rename makes the answer appear complete, so the loop below, which only tests that the file
  // exists, cannot read half of it.
  script += " > \"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n";
  ReplaceFile(work_ + "/probe.sh", script);
  std::vector<std::string> args = {
      "sbatch",     "--parsable", "--job-name=stress-probe", "--chdir=/", "--output=" + work_ + "/probe.out",
      "--ntasks=1", "--time=5"};
  for (const auto& a : SharedSbatchArgs()) args.push_back(a);
  for (const auto& a : o_.sbatch_args) args.push_back(a);
  // The script comes after all options, because sbatch passes whatever follows it to the script as
  // arguments.
  args.push_back(work_ + "/probe.sh");
  std::string reply;
  if (!Slurm(args, &reply)) {
    fmt::print(stderr, "stress: sbatch refused the probe job: {}\n", Trim(reply));
    return false;
  }
  // With --parsable, sbatch prints the job id, followed by a semicolon and the cluster name if
  // there is one: "812;main" gives "812". Without a semicolon the whole reply is kept.
  std::string job = Trim(reply).substr(0, Trim(reply).find(';'));
  record_->Note(fmt::format("stress: probe job {}: do the nodes share {}?", job, out_));

  const auto start = Clock::now();
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.probe_timeout_seconds));
  std::optional<Clock::time_point> ended_at;
  std::string state = "PENDING", reason, node;
  while (true) {
    // The answer is looked for before the job's state, so a file that shows up late still counts
    // after the job has ended.
    if (fs::exists(answer)) break;
    auto now = Clock::now();
    if (!ended_at) {
      std::string q;
      // When squeue fails, the last known state stays and the next turn asks again.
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
    // An ended job gets 30 seconds for its answer to become visible, or less if the overall limit
    // passes first. This comes before the check of late alone, so an ended job is reported as a
    // folder the nodes do not see, not as a job that never ran.
    if (ended_at && (now - *ended_at > kResultsGrace || late)) {
      fmt::print(stderr,
                 "stress: the probe job {} ended ({}{}) but its answer never appeared in {}: the nodes do "
                 "not see the output folder. Give --out a folder on a filesystem every node shares (and keep "
                 "the suite and this program there too).\n",
                 job, state, node.empty() ? "" : " on " + node, work_);
      return false;
    }
    if (late) {
      // Takes the probe out of the queue, so that it does not run after the front end has given
      // up.
      std::string ignored;
      Slurm({"scancel", job}, &ignored);
      fmt::print(stderr,
                 "stress: the probe job {} did not run within {} ({}{}), so whether the nodes share {} is "
                 "unknown; nothing was submitted. --probe-timeout gives it longer.\n",
                 job, FormatDuration(o_.probe_timeout_seconds), state,
                 reason.empty() || reason == "None" ? "" : ", " + reason, out_);
      return false;
    }
    int sig = WaitForSignal(sigs, std::chrono::milliseconds(500));
    if (sig == SIGINT || sig == SIGTERM) {
      std::string ignored;
      Slurm({"scancel", job}, &ignored);
      fmt::print(stderr, "stress: interrupted while the probe job {} ran; cancelled it\n", job);
      interrupted_ = true;
      return false;
    }
  }
  // The answer: the token, the node's name, and the programs it cannot run.
  std::istringstream lines(ReadFile(answer));
  std::string got, host, line;
  std::getline(lines, got);
  std::getline(lines, host);
  // Compared before anything else in the answer is believed: a different first line means the file
  // was not written by this probe.
  if (got != token) {
    fmt::print(stderr, "stress: {} does not hold the probe's token: another run uses this folder?\n", answer);
    return false;
  }
  std::vector<std::string> missing;
  while (std::getline(lines, line)) missing.push_back(line);
  if (!missing.empty()) {
    fmt::print(stderr, "stress: node {} sees {} but {}: the programs must be on the shared filesystem too\n",
               host, out_, Join(missing, "; "));
    return false;
  }
  record_->Note(fmt::format("stress: node {} sees {} and runs the programs", host, out_));
  return true;
}

// Nothing is added to tasks_ or submissions_ until sbatch has accepted the job, so after a refusal
// the caller still has to deal with the runs. The list must not be empty, because the array's
// range ends at count - 1.
bool SlurmFront::Submit(const std::vector<size_t>& runs, int attempt, const std::string& note) {
  Submission sub;
  sub.attempt = attempt;
  sub.first_task = tasks_.size();
  sub.note = note;
  const size_t index = submissions_.size();
  const std::string dir = fmt::format("{}/sub-{}", work_, index + 1);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Rounds up: 45 runs at 20 a task make 3 tasks. Task t takes the runs from t * 20 up to (t + 1)
  // * 20, and the last one gets the 5 that remain.
  const size_t count = (runs.size() + runs_per_task_ - 1) / runs_per_task_;
  std::vector<Task> made;
  for (size_t t = 0; t < count; t++) {
    Task task;
    task.submission = index;
    task.index = static_cast<int>(t);
    task.slice = fmt::format("{}/task-{}", dir, t);
    std::string lines;
    for (size_t i = t * runs_per_task_; i < runs.size() && i < (t + 1) * runs_per_task_; i++) {
      const Planned& p = plan_[runs[i]];
      task.runs.push_back(runs[i]);
      // RunSlice expects exactly these four tab-separated fields and refuses the whole slice
      // otherwise, so the two must change together.
      lines += fmt::format("{}\t{}\t{}\t{}\n", record_->scenarios()[p.scenario].name, p.round,
                           p.seed ? std::to_string(*p.seed) : "-", p.dir);
    }
    // Written before sbatch is called, since a task may start at once.
    ReplaceFile(task.slice + ".runs", lines);
    made.push_back(std::move(task));
  }

  // The task's command: this program on its slice, with every option that shapes a run.
  std::vector<std::string> rest = {fmt::format("--cpus={}", o_.cpus),
                                   fmt::format("--jobs={}", std::max(1, o_.jobs)),
                                   fmt::format("--timeout={}", o_.timeout_seconds)};
  if (o_.sim) rest.push_back("--sim");
  AddRaftArgs(o_, &rest);
  rest.push_back(suite_);
  if (!o_.suite_args.empty()) {
    rest.push_back("--");
    rest.insert(rest.end(), o_.suite_args.begin(), o_.suite_args.end());
  }
  std::string script =
      "#!/bin/sh\n"
      "# One task of a stress run's job array: its slice of the runs, through the stress runner.\n";
  // The array index stands outside the single quotes so that the node's shell expands it; the
  // adjoining parts still form one word, ending in task-3 for index 3. With exec the runner
  // replaces the shell, so signals sent to the script's process reach the runner itself.
  script += "exec " + ShellQuote(self_) + " " + ShellQuote("--slice=" + dir + "/task-") +
            "\"$SLURM_ARRAY_TASK_ID\"";
  for (const auto& a : rest) script += " " + ShellQuote(a);
  script += "\n";
  ReplaceFile(dir + "/job.sh", script);

  std::string array = fmt::format("--array=0-{}", count - 1);
  // For ten tasks with at most four at once the argument is --array=0-9%4.
  if (o_.tasks_at_once > 0) array += fmt::format("%{}", o_.tasks_at_once);
  // With --no-requeue Slurm does not restart a task by itself; second attempts go through
  // TaskFailed, which gives them new run folders and a new slice. A task asks for the processors
  // of all its parallel runs: 4 CPUs each and 3 at once make 12.
  std::vector<std::string> args = {"sbatch",
                                   "--parsable",
                                   "--job-name=stress-" + fs::path(suite_).filename().string(),
                                   array,
                                   "--no-requeue",
                                   "--ntasks=1",
                                   fmt::format("--cpus-per-task={}", o_.cpus * std::max(1, o_.jobs)),
                                   "--chdir=" + work_,
                                   "--output=" + dir + "/task-%a.out"};
  for (const auto& a : SharedSbatchArgs()) args.push_back(a);
  if (!o_.task_time.empty()) args.push_back("--time=" + o_.task_time);
  for (const auto& a : o_.sbatch_args) args.push_back(a);
  args.push_back(dir + "/job.sh");
  std::string reply;
  if (!Slurm(args, &reply)) {
    record_->Note(fmt::format("stress: sbatch refused the job: {}", Trim(reply)));
    return false;
  }
  sub.job = Trim(reply).substr(0, Trim(reply).find(';'));
  sub.tasks = made.size();
  // Each task already carries the index its submission gets below, so both must be appended in
  // this same call.
  for (auto& t : made) tasks_.push_back(std::move(t));
  record_->Note(fmt::format("stress: job {}: {} task{} of up to {} runs{}", sub.job, count,
                            count == 1 ? "" : "s", runs_per_task_, note.empty() ? "" : " (" + note + ")"));
  submissions_.push_back(std::move(sub));
  UpdateSummaryLines();
  return true;
}

// Takes in what the task has appended since the last call. It can be called at any time and any
// number of times: offset skips the lines already handled, and reported_ keeps a repeated result
// from counting twice.
void SlurmFront::ReadResults(Task& t) {
  int fd = open((t.slice + ".results").c_str(), O_RDONLY | O_CLOEXEC);
  // Normal for a task that has not started: RunSlice creates the file.
  if (fd < 0) return;
  std::string data;
  char buf[65536];
  if (lseek(fd, static_cast<off_t>(t.offset), SEEK_SET) >= 0) {
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, n);
  }
  close(fd);
  // Whole lines only: a line still being written is read at the next look.
  size_t used = 0;
  // After "abc\nde" used is 4, so "de" is left for the next call, when the rest of its line may
  // have arrived.
  for (size_t nl; (nl = data.find('\n', used)) != std::string::npos; used = nl + 1) {
    std::string line = data.substr(used, nl - used);
    if (line.starts_with("end\t")) {
      t.end_seen = true;
      continue;
    }
    std::string scenario;
    Outcome out;
    // A line that cannot be decoded leaves its run unreported; the run is then handled as
    // unfinished when the task ends.
    if (!DecodeResult(line, &scenario, &out)) continue;
    // The run of this task's slice it is: its scenario and round.
    for (size_t i : t.runs) {
      const Planned& p = plan_[i];
      // Only this task's own slice is searched. A run that is already reported is passed over, so
      // a second line for it matches nothing and is dropped.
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

// Closes a task and settles its unreported runs. A run on its first attempt is queued for a second
// one; a run on its second is recorded as lost. With 20 runs of which 15 were reported, only the
// other 5 go out again.
void SlurmFront::TaskFailed(Task& t, const std::string& why) {
  ReadResults(t);  // what it finished before it ended counts
  t.ended = true;
  const Submission& sub = submissions_[t.submission];
  std::string what =
      fmt::format("job {}_{} {}{}", sub.job, t.index, why, t.node.empty() ? "" : " on " + t.node);
  std::vector<size_t> unfinished;
  for (size_t i : t.runs) {
    if (!reported_[i]) unfinished.push_back(i);
  }
  // A task can end badly after its last result was written; with every run reported, nothing is
  // lost.
  if (unfinished.empty()) return;
  if (interrupted_ || cancelled_) return;  // not run: the user stopped them
  record_->Note(fmt::format("stress: {}; {} of its runs unfinished", what, unfinished.size()));
  bool again = false;
  for (size_t i : unfinished) {
    Planned& p = plan_[i];
    if (attempt_[i] == 1) {
      attempt_[i] = 2;
      p.dir += ".2";  // the first attempt's processes may still be running, out of Slurm's sight
      to_resubmit_.push_back(i);
      again = true;
      continue;
    }
    // Keeps the rule that a run with an outcome in the record is marked as reported.
    reported_[i] = true;
    Outcome out;
    out.round = p.round;
    out.seed = p.seed;
    out.lost = true;
    out.node = t.node;
    out.reason = fmt::format("lost: its task ended twice before the run did ({})", what);
    record_->Add(p.scenario, std::move(out));
  }
  // One reason for the task, however many of its runs go out again.
  if (again) resubmit_why_.push_back(what);
}

// Asks about all jobs in one command. The -r option gives each array task its own line, which
// ParseSqueue needs, and -t all includes tasks that have already ended.
void SlurmFront::Poll(Clock::time_point now) {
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
  for (auto& s : ParseSqueue(reply)) listed[{s.job, s.task}] = s;
  for (auto& t : tasks_) {
    if (t.ended) continue;
    auto it = listed.find({submissions_[t.submission].job, t.index});
    // A task must be missing from three successful replies in a row before it is given up; a
    // squeue that failed returned above and does not count. Results that already show the end line
    // leave the task to the main loop.
    if (it == listed.end()) {
      // Not listed: a finished job's record has expired, or the controller lost it.
      if (++t.unlisted >= 3 && !t.end_seen) TaskFailed(t, "no longer known to Slurm");
      continue;
    }
    t.unlisted = 0;
    t.state = it->second.state;
    if (!it->second.node.empty()) t.node = it->second.node;
    if (StillUnderWay(t.state)) continue;
    // Set once, so that later polls do not restart the grace period.
    if (!t.ended_at) t.ended_at = now;
    // Read before judging the task, since its last lines may have arrived after the main loop
    // looked.
    ReadResults(t);
    if (t.end_seen) continue;  // done; noted by the main loop
    if (t.state == "COMPLETED" && now - *t.ended_at < kResultsGrace) continue;  // results on their way
    // Reached at once for states such as FAILED or TIMEOUT, and for COMPLETED only after 30
    // seconds without the end line.
    TaskFailed(t, t.state == "COMPLETED" ? "ended without the end of its results" : t.state);
  }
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

// Any task that has not ended and is not PENDING counts as running, including one whose final
// state is known but whose results are still awaited.
std::string SlurmFront::Running() const {
  int running = 0, waiting = 0;
  for (const auto& t : tasks_) {
    if (t.ended) continue;
    (t.state == "PENDING" ? waiting : running)++;
  }
  std::string s = fmt::format("{} tasks running, {} waiting", running, waiting);
  if (!last_poll_error_.empty()) s += "; squeue: " + last_poll_error_;
  return s;
}

// Builds the lines anew from submissions_ and runs_on_node_ each time, replacing the earlier ones.
// Only the first job line carries the label; the others are indented to match.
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
  record_->SetExtraLines(std::move(lines));
}

// Probes, submits the whole plan, then loops until every task has ended or the wait is given up.
// Returns 2 when nothing could be submitted, 130 when interrupted during the probe, and otherwise
// what Conclude returns.
int SlurmFront::Main() {
  for (const char* tool : {"sbatch", "squeue", "scancel"}) {
    if (FindInPath(tool).empty()) {
      fmt::print(stderr, "stress: --slurm needs Slurm's {} in PATH\n", tool);
      return 2;
    }
  }
  std::error_code ec;
  fs::create_directories(work_, ec);
  sigset_t sigs = BlockRunnerSignals();
  if (!ProbeSharedFolder(sigs)) return interrupted_ ? 130 : 2;

  // By default a task gets at least 20 runs, and more once the plan would need over 1000 tasks:
  // 5000 runs make 250 tasks of 20, while 50000 make 1000 tasks of 50.
  runs_per_task_ = o_.runs_per_task > 0 ? o_.runs_per_task
                                        : std::max<int>(20, static_cast<int>((plan_.size() + 999) / 1000));
  const int jobs = std::max(1, o_.jobs);
  record_->SetRunsLine(
      fmt::format("runs:      {} of each of {} scenarios, up to {} in each task, {} at once in a "
                  "task, {} CPUs each, timeout {}",
                  o_.runs, record_->scenarios().size(), runs_per_task_, jobs, o_.cpus,
                  FormatDuration(o_.timeout_seconds)));
  std::vector<size_t> all(plan_.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  if (!Submit(all, 1, "")) return 2;
  record_->WriteSummary("running");

  Clock::time_point next_poll = Clock::now();
  while (true) {
    int sig = WaitForSignal(sigs, std::chrono::milliseconds(500));
    if (sig == SIGINT || sig == SIGTERM) {
      // The first interrupt cancels the jobs and keeps looping, so results written in the meantime
      // still count; the second leaves the loop.
      if (!interrupted_) {
        interrupted_ = true;
        record_->Note("stress: interrupted; cancelling the jobs (interrupt again to stop waiting for them)");
        Cancel();
      } else {
        break;
      }
    }
    // Results are read on every turn, about twice a second, while squeue is asked only every two
    // seconds. Reading first lets a finished task be closed before Poll looks at it.
    for (auto& t : tasks_) {
      if (t.ended) continue;
      ReadResults(t);
      if (t.end_seen) {
        // The end line alone is not enough: a result that could not be decoded or matched leaves
        // its run unreported, and TaskFailed then sends it out again.
        bool complete = std::all_of(t.runs.begin(), t.runs.end(), [&](size_t i) { return reported_[i]; });
        if (complete) {
          t.ended = true;
        } else {
          TaskFailed(t, "ended without reporting every run");
        }
      }
    }
    Clock::time_point now = Clock::now();
    if (now >= next_poll) {
      Poll(now);
      next_poll = now + kPollEvery;
    }
    if (!to_resubmit_.empty() && !interrupted_ && !cancelled_) {
      // A moved-from vector is valid but its contents are unspecified, so it is cleared before it
      // is used again.
      std::vector<size_t> again = std::move(to_resubmit_);
      to_resubmit_.clear();
      std::string why = "again: " + Join(resubmit_why_, "; ");
      resubmit_why_.clear();
      if (!Submit(again, 2, why)) {
        // With no task left to report these runs, they are recorded as lost here, or they would be
        // missing from the results.
        for (size_t i : again) {
          reported_[i] = true;
          Outcome out;
          out.round = plan_[i].round;
          out.seed = plan_[i].seed;
          out.lost = true;
          out.reason = "lost: its task ended before the run did, and sbatch refused it again";
          record_->Add(plan_[i].scenario, std::move(out));
        }
      }
    }
    // The loop goes on after this, so tasks that are still ending can deliver their last results.
    if (o_.max_failures > 0 && record_->failed() >= o_.max_failures && !cancelled_ && !interrupted_) {
      record_->Note(fmt::format("stress: {} failures; cancelling the jobs", record_->failed()));
      cancelled_ = true;
      Cancel();
    }
    // Computed after the resubmission above, which may have appended new tasks that have not
    // ended.
    bool all_ended = std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.ended; });
    if (all_ended && to_resubmit_.empty()) break;
    if (cancelled_at_ && now - *cancelled_at_ > kCancelGrace) {
      record_->Note("stress: tasks still listed a minute after scancel; not waiting for them");
      break;
    }
    record_->Progress(false, Running());
  }
  // Only tasks that were no longer waited for are still open here; this last look picks up
  // whatever they have written.
  for (auto& t : tasks_) {
    if (!t.ended) ReadResults(t);
  }
  UpdateSummaryLines();
  record_->Progress(true, Running());
  return record_->Conclude(interrupted_);
}

}  // namespace

// The record is declared before the front end, which keeps a pointer to it, and so outlives it.
// The plan's size is taken for the record before the plan is moved away.
int RunOnSlurm(const Options& o, const std::string& suite, std::vector<ScenarioRuns> scenarios,
               std::vector<Planned> plan, const std::string& out, const std::vector<std::string>& argv) {
  Record record(o, std::move(scenarios), suite, out, argv, static_cast<int64_t>(plan.size()));
  record.Note(fmt::format("stress: results in {}", out));
  SlurmFront front(o, suite, std::move(plan), out, &record);
  return front.Main();
}

}  // namespace stress
