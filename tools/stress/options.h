// The stress runner's command line: what to run, how often, and how many runs at once.

#ifndef TOOLS_STRESS_OPTIONS_H_
#define TOOLS_STRESS_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stress {

struct Options {
  std::string suite;                    // path of the GoogleTest program
  std::string filter = "*";             // --gtest_filter pattern selecting the scenarios
  int runs = 20;                        // runs of each scenario
  bool raft_state_machine = false;      // pass --raft-state-machine to every run
  std::string raft;                     // pass --raft=NAME to every run ("" = the suite's default)
  int cpus = 4;                         // processors in each run's affinity mask (1..4; 1 with --sim)
  int jobs = 0;                         // processes at once; 0 = allowed processors / cpus
  double timeout_seconds = 300;         // a run still going after this long is killed and failed
  std::string out;                      // folder for the summary and failed runs; "" = a fresh one
  bool list = false;                    // only print the selected scenarios
  int max_failures = 0;                 // stop starting runs after this many failures; 0 = never
  std::vector<std::string> suite_args;  // extra arguments for every run (after "--")
  bool sim = false;                     // pass --sim to every run
  std::optional<uint64_t> first_seed;   // --sim: run r of a scenario gets --seed=first_seed+r-1
  bool runs_given = false;              // -n was given
  bool seed_range = false;              // --seeds=FIRST-LAST set the number of runs
  // --sim: the first run of each scenario runs its seed twice and compares the two runs
  // (the suites' --sim-check-determinism); --no-determinism-check turns it off.
  bool determinism_check = true;

  // --slurm: the runs go out as one Slurm job array, each task running a slice of them.
  bool slurm = false;
  std::string partition;                 // sbatch --partition ("" = the cluster's default)
  std::string task_time;                 // sbatch --time, the limit of each task ("" = default)
  int tasks_at_once = 0;                 // the array's throttle (--array=...%N); 0 = none
  std::vector<std::string> sbatch_args;  // more sbatch arguments, as given
  int runs_per_task = 0;                 // runs in each task; 0 = at least 20, at most 1000 tasks
  double probe_timeout_seconds = 300;    // how long the shared-folder probe job may take
  std::string slice;                     // internal: run a cluster task's slice (SLICE.runs)
  // --attach=OUT: watch the cluster run whose output folder is OUT, in place of its front end
  // (the run's own options are read from OUT).
  std::string attach;
};

// Parses the command line (without argv[0]). On error returns nullopt and sets *error to a
// message for the user; for --help returns nullopt with *error empty.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string* error);

// The usage text.
std::string Usage();

}  // namespace stress

#endif  // TOOLS_STRESS_OPTIONS_H_
