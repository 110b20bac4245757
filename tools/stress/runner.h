// The stress runner: runs chosen scenarios of a GoogleTest program many times, as parallel
// processes under their own CPU affinity masks, and keeps everything a failed run left behind.
// Everything runs on the runner's one thread.

#ifndef TOOLS_STRESS_RUNNER_H_
#define TOOLS_STRESS_RUNNER_H_

#include <string>
#include <vector>

#include "tools/stress/options.h"

namespace stress {

// Runs everything the options ask for, here or on a Slurm cluster (--slurm), or a cluster
// task's slice of it (--slice); argv is the runner's own command line, for the summary.
// Returns the process exit status (0 when every run passed, 1 when one failed or was lost, 2
// when nothing could be run, 130 when interrupted). Its pieces: the command line (options.h),
// the suite's listing and the shape of one run (suite.h), processes, masks and signals
// (processes.h), the verdict on one run (verdict.h), the record of a stress run (record.h) and
// its text (report.h), and the front end that sends the runs to a Slurm cluster (slurm.h).
int Run(const Options& options, const std::vector<std::string>& argv);

}  // namespace stress

#endif  // TOOLS_STRESS_RUNNER_H_
