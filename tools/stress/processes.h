// The stress runner's dealings with processes: the processors it may use and the masks it
// hands out, starting runs and the debugger that records a hung run's stacks, reaping them,
// and waiting for signals. Everything here runs on the runner's one thread.

#ifndef TOOLS_STRESS_PROCESSES_H_
#define TOOLS_STRESS_PROCESSES_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace stress {

// The processors this process may run on, ascending; empty if they cannot be read.
std::vector<int> AllowedCpus();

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

// The path of prog in a folder of $PATH where it is executable, or "".
std::string FindInPath(const std::string& prog);

// Runs argv (argv[0] a path, or a name looked up in $PATH) to completion, with standard input
// from /dev/null; sets *out to what it wrote on standard output (and standard error, with
// with_stderr) and *status to its wait status. False if it could not be started.
bool Capture(const std::vector<std::string>& argv, std::string* out, int* status, bool with_stderr = false);

// This process's environment without the variables whose names are given.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

// One run of a suite, as it is started.
struct Child {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" each
  std::string dir;                // working directory
  std::string output;             // existing file, appended to, for standard output and error
  std::vector<int> cpus;          // its affinity mask
};

// Starts c in a process group of its own (whose id is its pid), with no signal blocked,
// standard input from /dev/null, and killed if the runner dies. Returns its pid, or -1 with
// errno set when no process could be made. A child that cannot set itself up or exec exits
// with status 127.
pid_t StartChild(const Child& c);

// Starts gdb, in a process group of its own, writing the stack of every thread of pid into
// the file at path. Returns gdb's pid, or -1.
pid_t StartStackDump(const std::string& gdb, pid_t pid, const std::string& path);

// A child of this process that has ended, and its wait status.
struct Ended {
  pid_t pid = -1;
  int status = 0;
};

// Collects one ended child without waiting for any: its process group is killed while the
// child is still a zombie, so that nothing it started survives it and the group's id cannot
// have been reused. nullopt when no child has ended.
std::optional<Ended> ReapEnded();

// Blocks the signals the runner waits for (SIGCHLD, and the stop signals) and returns their
// set. A write to a pipe whose reader is gone fails instead of ending the runner (SIGPIPE is
// ignored; the runs get it back).
sigset_t BlockRunnerSignals();

// Whether sig asks the runner to stop: Ctrl-C (SIGINT), SIGTERM, or a hang-up (SIGHUP: the
// terminal closed or the ssh session dropped). A signal the runner was started ignoring (as
// nohup does) never arrives.
bool IsStopSignal(int sig);

// Waits up to d (plus a millisecond) for one of sigs; returns it, or -1 when none came.
int WaitForSignal(const sigset_t& sigs, std::chrono::steady_clock::duration d);

}  // namespace stress

#endif  // TOOLS_STRESS_PROCESSES_H_
