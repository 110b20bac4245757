// The stress runner on a Slurm cluster (--slurm): the planned runs go out as one job array,
// each task running its slice of them through this same program (--slice), and the results
// come back through the output folder, which every node must share. The front end shows the
// same progress line, summary and failures.txt as a local run, with the node of every run.
//
// Slurm places the tasks; the front end only watches them: a task that Slurm reports failed,
// cancelled, timed out or lost with its node never counts its unfinished runs as passed. Those
// runs are submitted once more, then reported lost. Runs a task finished before it ended keep
// their verdicts. Ctrl-C cancels every job (scancel) and reports what finished.

#ifndef TOOLS_STRESS_SLURM_H_
#define TOOLS_STRESS_SLURM_H_

#include <string>
#include <vector>

#include "tools/stress/options.h"
#include "tools/stress/record.h"

namespace stress {

// Makes the planned runs of the scenarios on the cluster, with out (already made) as the
// output folder; argv is the runner's command line. Returns the exit status as a local run
// does (0 all passed, 1 a run failed or was lost, 130 interrupted), or 2 when nothing could be
// submitted or the nodes do not share the output folder.
int RunOnSlurm(const Options& o, const std::string& suite, std::vector<ScenarioRuns> scenarios,
               std::vector<Planned> plan, const std::string& out, const std::vector<std::string>& argv);

// A job array task's line of squeue (-o '%i|%T|%N|%r'): "JOB_TASK|STATE|NODES|REASON".
struct TaskState {
  std::string job;
  int task = -1;
  std::string state;
  std::string node;
  std::string reason;
};
// The task lines of squeue's output; other lines (a job not yet split into its tasks) are
// skipped.
std::vector<TaskState> ParseSqueue(const std::string& output);

// Whether a task in Slurm state `state` is still waiting or running (false: it has ended,
// however it ended).
bool StillUnderWay(const std::string& state);

}  // namespace stress

#endif  // TOOLS_STRESS_SLURM_H_
