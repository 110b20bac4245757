// The suite program as the stress runner sees it: the scenarios it lists, how one run of a
// scenario is started, and the command that repeats that run by hand.

#ifndef TOOLS_STRESS_SUITE_H_
#define TOOLS_STRESS_SUITE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/stress/options.h"
#include "tools/stress/processes.h"

namespace stress {

// Full scenario names ("Suite.Name") from the output of --gtest_list_tests.
std::vector<std::string> ParseTestList(const std::string& output);

// The scenarios of the suite at path `suite` that the filter selects, from the suite's own
// listing; false (after telling the user) if the suite could not list them.
// Appends the Raft choice of o (--raft-state-machine, --raft=NAME) to a suite's arguments.
void AddRaftArgs(const Options& o, std::vector<std::string>* args);
// The Raft implementation o runs, for the progress line and the summary.
std::string RaftLabel(const Options& o);

bool ListScenarios(const Options& o, const std::string& suite, std::vector<std::string>* names);

// Whether run `round` of a scenario checks determinism: in --sim mode the first run of each
// scenario runs its seed twice and compares the runs (--sim-check-determinism), unless
// --no-determinism-check.
bool ChecksDeterminism(const Options& o, int round);
// What the runner tells the user of that check when it starts.
std::string DeterminismNote();

// One run (round `round`) of the scenario `name` in the folder dir: the suite's arguments,
// and its environment with the visualization file and the temporary folder inside dir. Its
// output goes to dir/output.txt; its mask is left for the caller.
// seed: the run's --seed in --sim mode (none: the suite draws one).
Child RunOf(const Options& o, const std::string& suite, const std::string& name, const std::string& dir,
            std::optional<uint64_t> seed, int round);

// The visualization file of a run repeated by hand, in its folder beside the run's own.
inline constexpr char kRerunVisFile[] = "rerun-history.html";

// The shell command that repeats that run by hand (with its seed, in --sim mode), in its
// folder; every word quoted for a POSIX shell.
std::string RerunCommand(const Options& o, const std::string& suite, const std::string& name,
                         const std::string& dir, std::optional<uint64_t> seed, int round);

}  // namespace stress

#endif  // TOOLS_STRESS_SUITE_H_
