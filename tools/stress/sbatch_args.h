// The user's own sbatch arguments (--sbatch-arg): which the tasks' job and the probe job get,
// and which are refused because they would break the front end's accounting of the runs.

#ifndef TOOLS_STRESS_SBATCH_ARGS_H_
#define TOOLS_STRESS_SBATCH_ARGS_H_

#include <string>
#include <vector>

namespace stress {

struct SbatchArgs {
  // For the tasks' job, after the front end's own arguments: every argument as given but the
  // node exclusions.
  std::vector<std::string> task;
  // For the probe job: the same without those that only delay or hold a job (--begin,
  // --dependency, --hold), so that the probe runs where the tasks may, and soon.
  std::vector<std::string> probe;
  // The nodes the user excludes (--exclude, -x), as given: the front end adds the nodes it
  // found unable to read the output folder, and gives one --exclude for all of them.
  std::vector<std::string> exclude;
};

// Sorts the user's arguments, in order; an option's value may be in the same argument
// ("--begin=now", "-bnow") or in the next one. Refuses (false, with *error naming the option
// to use instead) an argument that sets what the front end decides: the array (--array), each
// task's output (--output, --error), its size and time (--ntasks, --cpus-per-task, --time),
// its partition (--partition), requeueing (--requeue: the front end alone decides what runs
// again), and --wrap and --test-only, which change what sbatch runs or answers.
bool SortSbatchArgs(const std::vector<std::string>& args, SbatchArgs* out, std::string* error);

}  // namespace stress

#endif  // TOOLS_STRESS_SBATCH_ARGS_H_
