// The stress runner: runs chosen scenarios of a GoogleTest program many times, as parallel
// processes under their own CPU affinity masks, and keeps everything a failed run left behind.
//
// The pieces below are pure so that they can be tested without starting processes; Run() does
// the process work. Everything here runs on the runner's one thread.

#ifndef TOOLS_STRESS_STRESS_H_
#define TOOLS_STRESS_STRESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace stress {

struct Options {
  std::string suite;                    // path of the GoogleTest program
  std::string filter = "*";             // --gtest_filter pattern selecting the scenarios
  int runs = 20;                        // runs of each scenario
  bool raft_state_machine = false;      // pass --raft-state-machine to every run
  int cpus = 4;                         // processors in each run's affinity mask (1..4)
  int jobs = 0;                         // processes at once; 0 = allowed processors / cpus
  double timeout_seconds = 300;         // a run still going after this long is killed and failed
  std::string out;                      // folder for the summary and failed runs; "" = a fresh one
  bool list = false;                    // only print the selected scenarios
  int max_failures = 0;                 // stop starting runs after this many failures; 0 = never
  std::vector<std::string> suite_args;  // extra arguments for every run (after "--")
};

// Parses the command line (without argv[0]). On error returns nullopt and sets *error to a
// message for the user.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string* error);

// The usage text.
std::string Usage();

// Median of the values (mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> values);

// Splits the allowed processors into disjoint masks of `size` processors, in order; processors
// left over are not used. With fewer allowed processors than `size`, one mask holds them all.
std::vector<std::vector<int>> MakeMasks(const std::vector<int>& allowed, int size);

// Hands out masks to runs: each new run gets the mask used by the fewest running processes,
// taking masks round-robin among equals, so that concurrent runs share no processor while
// there are at least as many masks as runs.
class MaskPool {
 public:
  explicit MaskPool(int count) : users_(count, 0) {}
  // Returns the index of the mask for a starting run.
  int Acquire();
  // Gives back a mask when its run has ended.
  void Release(int mask);

 private:
  std::vector<int> users_;
  int next_ = 0;
};

// Full scenario names ("Suite.Name") from the output of --gtest_list_tests.
std::vector<std::string> ParseTestList(const std::string& output);

// How one run ended.
struct RunEnd {
  bool exited = false;  // exited normally (else killed by a signal)
  int status = 0;       // exit status, or the signal number
  bool timed_out = false;
};

// Decides whether a run passed and, if not, why: the run must exit with status 0 and its
// output must show the one selected scenario passing. The reason quotes the lines of the
// output that say what went wrong (failure locations, fatal lines, sanitizer reports).
struct Verdict {
  bool passed = false;
  std::string reason;                 // one line, empty when passed
  std::vector<std::string> evidence;  // lines quoted from the output
};
Verdict Judge(const RunEnd& end, const std::string& output, double timeout_seconds);

// "1h02m", "4m05s", "12s".
std::string FormatDuration(double seconds);

// Runs everything the options ask for; returns the process exit status (0 when every run
// passed, 1 when one failed, 2 when nothing could be run, 130 when interrupted).
int Run(const Options& options, const std::vector<std::string>& argv);

}  // namespace stress

#endif  // TOOLS_STRESS_STRESS_H_
