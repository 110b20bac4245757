// Whether one run of a scenario passed, judged from how its process ended and what it wrote.

#ifndef TOOLS_STRESS_VERDICT_H_
#define TOOLS_STRESS_VERDICT_H_

#include <string>
#include <vector>

namespace stress {

// How one run ended.
struct RunEnd {
  bool exited = false;  // exited normally (else killed by a signal)
  int status = 0;       // exit status, or the signal number
  bool timed_out = false;
};

// Decides whether a run passed and, if not, why: the run must exit with status 0 and its
// output must show the one selected scenario passing. The reason quotes the lines of the
// output that say what went wrong (failure locations, fatal lines, sanitizer reports). A pass
// whose linearizability check ran out of time (the suites then take the history as ok) is
// undecided: nothing says whether the history was linearizable.
struct Verdict {
  bool passed = false;
  bool undecided = false;             // passed, but a linearizability check timed out
  std::string reason;                 // one line, empty when passed
  std::vector<std::string> evidence;  // lines quoted from the output
};
Verdict Judge(const RunEnd& end, const std::string& output, double timeout_seconds);

// The line the suites print when a linearizability check ran out of time.
inline constexpr char kCheckTimedOut[] = "info: linearizability check timed out";

// The lines of a run's output that a simulated run of one seed repeats exactly, in order: the
// scenario's pass lines ("  ... Passed --") and its step counts and schedule digests ("info:"
// lines that name them). Real-time runs print such lines too, with figures that vary.
std::vector<std::string> OutcomeLines(const std::string& output);

}  // namespace stress

#endif  // TOOLS_STRESS_VERDICT_H_
