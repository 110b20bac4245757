// The stress runner's record of finished runs, and the text it shows the user: the table of
// results, the list of failed runs, durations, and commands that can be pasted into a shell.

#ifndef TOOLS_STRESS_REPORT_H_
#define TOOLS_STRESS_REPORT_H_

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stress {

// How one finished run of a scenario went.
struct Outcome {
  int round = 0;
  double seconds = 0;
  bool passed = false;
  std::string reason;
  std::vector<std::string> evidence;
  std::string dir;                 // kept folder (failed runs only)
  std::optional<uint64_t> seed;    // the simulated run's seed, from its "info: seed N" line
  std::string node;                // the host it ran on (runs on a cluster), or ""
  std::vector<std::string> lines;  // what a simulated run repeats exactly (OutcomeLines)
  bool lost = false;               // never finished: its cluster task ended without its result, twice
  // Passed, but its linearizability check ran out of time and took the history as ok: no
  // verdict on what the check is there to find. Counted apart from the passes.
  bool undecided = false;
};

// The seed a simulated run printed ("info: seed N"), if any.
std::optional<uint64_t> SeedOf(const std::string& output);

// One selected scenario and the outcomes of its finished runs.
struct ScenarioRuns {
  std::string name;
  std::string dir_name;  // the name made safe as a folder name
  std::vector<Outcome> outcomes;
  int passed = 0;
  int failed = 0;
  int undecided = 0;
  int lost = 0;
};

// Median of the values (mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> values);

// The local time as strftime's format writes it.
std::string Timestamp(const char* format);

// "1h02m", "4m05s", "12s".
std::string FormatDuration(double seconds);

// s as one word of a POSIX shell command: unchanged when it holds only safe characters, else
// in single quotes.
std::string ShellQuote(const std::string& s);

std::string Join(const std::vector<std::string>& v, const std::string& sep);

// Passes, failures (and undecided and lost runs, if any), median and longest time of each
// scenario, and the totals; one line each.
std::string Table(const std::vector<ScenarioRuns>& scenarios);

// Every failed or lost run in round order, with its reason, the first lines of its evidence
// and its folder.
std::string FailedRuns(const std::vector<ScenarioRuns>& scenarios);

// Every undecided run in round order, with its seed and the command that runs it again
// (rerun(scenario, outcome)).
using RerunOf = std::function<std::string(const std::string& scenario, const Outcome& o)>;
std::string UndecidedRuns(const std::vector<ScenarioRuns>& scenarios, const RerunOf& rerun);

// Every finished run in scenario and round order, one line each: its seed, whether it passed
// (or why not) and the lines a simulated run repeats exactly; the same for any two runs of one
// seed range, wherever they ran.
std::string Outcomes(const std::vector<ScenarioRuns>& scenarios);

// The entry of one failed run in failures.txt.
std::string FailureEntry(const std::string& scenario, const Outcome& o, const std::string& rerun);

// Writes text to f (standard output or error) and flushes it. A stream that can no longer be
// written (its terminal hung up, the reader of its pipe gone) is pointed at /dev/null, so that
// the run goes on; what it would have said is in the output folder's files.
void Print(std::FILE* f, std::string_view text);
template <typename... Args>
void Say(std::FILE* f, fmt::format_string<Args...> format, Args&&... args) {
  Print(f, fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the file at path with text, through a file beside it, so that a reader never sees
// half of it.
void ReplaceFile(const std::string& path, const std::string& text);

}  // namespace stress

#endif  // TOOLS_STRESS_REPORT_H_
