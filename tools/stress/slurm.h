// The stress runner on a Slurm cluster (--slurm): the planned runs go out as one job array,
// each task running its slice of them through this same program (--slice), and the results
// come back through the output folder, which every node must share. The front end shows the
// same progress line, summary and failures.txt as a local run, with the node of every run.
#ifndef TOOLS_STRESS_SLURM_H_
#define TOOLS_STRESS_SLURM_H_

#include <string>
#include <vector>

#include "tools/stress/options.h"
#include "tools/stress/record.h"

namespace stress {

// Makes the planned runs of the scenarios on the cluster, with out (already made) as the
// output folder; argv is the runner's command line. Returns the exit status as a local run
// does (Record::ExitStatus), or 2 when nothing could be submitted, the nodes do not share the
// output folder, or Slurm will never start the tasks.
//
// Slurm places the tasks; the front end only watches them. A task that fails, times out or is
// lost with its node never counts its unfinished runs as passed: they are submitted once more
// (after a time-out in smaller tasks, after a task that could not read the output folder
// leaving its node out), then reported lost. A task someone cancels (scancel) is not run
// again. Runs a task finished before it ended keep their verdicts. Ctrl-C, SIGTERM and a
// hang-up cancel every job and report what finished. The front end keeps what it decides in
// the output folder (slurm_journal.h), so that another can take its place if it dies.
int RunOnSlurm(const Options& o, const std::string& suite, std::vector<ScenarioRuns> scenarios,
               std::vector<Planned> plan, const std::string& out, const std::vector<std::string>& argv);

// Takes the place of the front end of the cluster run whose output folder is out, one that
// died (--attach): reads back what it knew and decided, watches the jobs to their end, and
// writes the same summary, failures.txt and outcomes.txt. Returns as RunOnSlurm; 2 if out
// holds no cluster run, or another front end still watches it.
int AttachToSlurm(const std::string& out, const std::vector<std::string>& argv);

}  // namespace stress

#endif  // TOOLS_STRESS_SLURM_H_
