// What Slurm says of a cluster run's tasks (squeue, sacct), and the front end's rules for
// reading it: which states are over, which reasons for waiting Slurm never resolves on its
// own, how often to ask, and how large the tasks that retry a timed-out task's runs are.

#ifndef TOOLS_STRESS_SLURM_QUEUE_H_
#define TOOLS_STRESS_SLURM_QUEUE_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace stress {

// One job array task as squeue (-o '%i|%T|%N|%r') or sacct (-P -o JobID,State,NodeList) lists
// it: "JOB_TASK|STATE|NODES[|REASON]".
struct TaskState {
  std::string job;
  int task = -1;
  std::string state;  // its first word: "CANCELLED" of "CANCELLED by 1000"
  std::string by;     // what follows it ("by 1000": sacct names who cancelled a job)
  std::string node;
  std::string reason;
};

// The tasks of the lines. A line for several tasks ("12_[4-9%2]", "12_[1,3]") gives each of
// them; other lines (a job that is no array, a job step) are skipped.
std::vector<TaskState> ParseTaskLines(const std::string& output);

// Whether a task in Slurm state `state` is still waiting or running (false: it has ended,
// however it ended).
bool StillUnderWay(const std::string& state);

// What a waiting task's reason (squeue's %r) means for the run.
struct WaitReason {
  // Slurm will never start the task on its own: the run cannot go on as asked.
  bool never = false;
  // A person must act (release a hold).
  bool held = false;
  std::string meaning;  // for the user, or "" for the usual reasons (Priority, Resources, ...)
};
WaitReason ExplainWait(const std::string& reason);

// The waiting tasks' reasons, most common first: "JobHeldUser" or "3 Priority, 1 Resources".
std::string WaitingText(const std::map<std::string, int>& count_by_reason);

// How long the front end waits between two looks at the queue, given how long ago it last
// submitted a job: every 2 s at first, when tasks start, fail at once or wait for a reason
// that needs saying; less often as the run goes on (a thirtieth of that time, at most a
// minute), which spares a shared controller.
std::chrono::seconds PollInterval(std::chrono::seconds since_submission);

// The runs for each task that retries runs after tasks timed out, given the runs each of
// those tasks finished within its limit: three quarters of the fewest (at least 1), so that
// the retry ends within the same limit; runs_per_task when no task timed out.
int RetryRunsPerTask(int runs_per_task, const std::vector<int>& finished_by_timed_out);

}  // namespace stress

#endif  // TOOLS_STRESS_SLURM_QUEUE_H_
