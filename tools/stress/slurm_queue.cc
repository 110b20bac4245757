/*
 * Turns the text that Slurm's listings give about job arrays into one state per task, and
 * interprets the states and waiting reasons found there. ParseTaskLines splits each line and uses
 * Indexes to expand a range of tasks; the states it yields are in the form StillUnderWay compares,
 * the reasons in the form ExplainWait looks up. The remaining functions word a summary of the
 * waiting tasks, space out the polls and size the tasks of a retry. Nothing is kept between calls
 * except constant tables.
 */
#include "tools/stress/slurm_queue.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>

namespace stress {

namespace {

// The most tasks one line may stand for: a cluster's MaxArraySize is far below it.
constexpr int kMaxTasksOfALine = 4000000;

// from_chars would take a minus sign for an int, hence the separate test that the value is not
// negative.
bool Index(const std::string& s, int* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && *v >= 0;
}

// The task indexes of "3", "[4-9%2]" or "[1,3,5-7]"; empty for anything else.
std::vector<int> Indexes(std::string s) {
  std::vector<int> out;
  int v = 0;
  if (Index(s, &v)) return {v};
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return {};
  s = s.substr(1, s.size() - 2);
  s = s.substr(0, s.find('%'));  // the throttle
  std::istringstream parts(s);
  for (std::string part; std::getline(parts, part, ',');) {
    size_t dash = part.find('-');
    int lo = 0, hi = 0;
    // One malformed part, or a range that runs backwards, discards the whole list rather than
    // returning some of its tasks.
    if (dash == std::string::npos
            ? !Index(part, &lo)
            : !Index(part.substr(0, dash), &lo) || !Index(part.substr(dash + 1), &hi) || hi < lo) {
      return {};
    }
    if (dash == std::string::npos) hi = lo;
    // Tested before the range is expanded, and against the total so far, so an absurd range costs
    // no memory. The sum is made in 64 bits because hi can be near the limit of int.
    if (static_cast<int64_t>(out.size()) + hi - lo + 1 > kMaxTasksOfALine) return {};
    for (int i = lo; i <= hi; i++) out.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<TaskState> ParseTaskLines(const std::string& output) {
  std::vector<TaskState> tasks;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    // An empty field between two bars is kept, so in "102_1|PENDING||Priority" the node is empty
    // and the reason is still the fourth field.
    if (f.size() < 2) continue;
    size_t us = f[0].find('_');
    // Only array tasks pass: an id without "_" is a plain job, and one with a dot, such as
    // "102_0.batch", is a step within a task.
    if (us == std::string::npos || us == 0 || f[0].find('.') != std::string::npos) continue;
    TaskState t;
    t.job = f[0].substr(0, us);
    // Slurm may add words to a state ("CANCELLED by 1000"): the state is the first.
    size_t blank = f[1].find(' ');
    t.state = f[1].substr(0, blank);
    if (blank != std::string::npos) t.by = f[1].substr(blank + 1);
    if (f.size() > 2) t.node = f[2];
    if (f.size() > 3) t.reason = f[3];
    // A waiting array can share one line: "102_[4-6%2]|PENDING" becomes tasks 4, 5 and 6, each
    // with the same state. Indexes that cannot be read give no task at all.
    for (int index : Indexes(f[0].substr(us + 1))) {
      t.task = index;
      tasks.push_back(t);
    }
  }
  return tasks;
}

// Any state missing from this list counts as ended, an unknown or empty one included.
bool StillUnderWay(const std::string& state) {
  static const std::set<std::string> kUnderWay = {
      "PENDING",  "CONFIGURING", "RUNNING", "COMPLETING",   "SUSPENDED",     "REQUEUED",  "REQUEUE_FED",
      "RESIZING", "SIGNALING",   "STOPPED", "REQUEUE_HOLD", "RESV_DEL_HOLD", "STAGE_OUT",
  };
  return kUnderWay.count(state) > 0;
}

WaitReason ExplainWait(const std::string& reason) {
  static const std::map<std::string, std::string> kNever = {
      {"PartitionTimeLimit", "its time limit (--task-time) is above the partition's"},
      {"PartitionNodeLimit", "it asks for more nodes than the partition has or allows"},
      {"BadConstraints", "no node has what it asks for (processors, memory, features)"},
      {"InvalidAccount", "its account is not valid"},
      {"InvalidQOS", "its QOS is not valid"},
      {"DependencyNeverSatisfied", "its dependency can never be satisfied"},
  };
  WaitReason w;
  if (auto it = kNever.find(reason); it != kNever.end()) {
    w.never = true;
    w.meaning = it->second;
  } else if (reason.ends_with("MaxWallDurationPerJobLimit")) {
    // This test has to come before the one for "PerJob", which the same reasons also contain, or
    // the time limit would get the vaguer text.
    w.never = true;
    w.meaning = "its time limit (--task-time) is above what its account or QOS allows one job";
  } else if (reason.find("PerJob") != std::string::npos) {
    w.never = true;
    w.meaning = "it asks for more than its account or QOS allows one job";
  } else if (reason == "JobHeldUser" || reason == "JobHeldAdmin") {
    // A hold is kept apart from the reasons above because someone can still release the job.
    w.held = true;
    w.meaning = reason == "JobHeldUser" ? "held until released" : "held by an administrator until released";
  }
  return w;
}

std::string WaitingText(const std::map<std::string, int>& count_by_reason) {
  std::vector<std::pair<int, std::string>> by_count;
  // The negated count makes an ascending sort put the largest group first, with ties in order of
  // name. Five tasks on Resources and three on Priority read "5 Resources, 3 Priority"; a single
  // reason is given without its count.
  for (const auto& [reason, n] : count_by_reason) by_count.push_back({-n, reason});
  std::sort(by_count.begin(), by_count.end());
  if (by_count.size() == 1) return by_count[0].second;
  std::string s;
  for (const auto& [minus_n, reason] : by_count)
    s += fmt::format("{}{} {}", s.empty() ? "" : ", ", -minus_n, reason);
  return s;
}

std::chrono::seconds PollInterval(std::chrono::seconds since_submission) {
  // Polls thin out as the run ages: every 2 seconds for the first minute and a half, 20 seconds
  // after ten minutes, and 60 from half an hour on.
  return std::clamp(since_submission / 30, std::chrono::seconds(2), std::chrono::seconds(60));
}

int RetryRunsPerTask(int runs_per_task, const std::vector<int>& finished_by_timed_out) {
  if (finished_by_timed_out.empty()) return runs_per_task;
  int fewest = *std::min_element(finished_by_timed_out.begin(), finished_by_timed_out.end());
  // The slowest task sets the size: if the fewest finished is 5, then 5 * 3 / 4 gives 3 runs per
  // task. The lower bound keeps one run per task when a task finished nothing, and the upper never
  // exceeds the earlier size. runs_per_task must be at least 1, as clamp needs ordered bounds.
  return std::clamp(fewest * 3 / 4, 1, runs_per_task);
}

}  // namespace stress
