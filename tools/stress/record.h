// The record of one stress run, whether its runs go on this machine or on a cluster: the
// outcome of every finished run, and what the user sees of it (notes and the one progress line
// on standard output, summary.txt, failures.txt and outcomes.txt in the output folder, the
// closing table). Also the one-line form in which a cluster task hands back each run it did.
// Used by the runner's one thread.

#ifndef TOOLS_STRESS_RECORD_H_
#define TOOLS_STRESS_RECORD_H_

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/stress/options.h"
#include "tools/stress/report.h"

namespace stress {

// One run to make: which scenario, which round, its seed (--seeds), and its folder.
struct Planned {
  size_t scenario = 0;
  int round = 0;
  std::optional<uint64_t> seed;
  std::string dir;
};

// The runs of every scenario, round by round, so that partial results cover every scenario
// and heavy scenarios spread; each in OUT/SCENARIO/run-R.
std::vector<Planned> PlanRuns(const Options& o, const std::vector<ScenarioRuns>& scenarios,
                              const std::string& out);

// The selected scenarios, each with the name of its folder.
std::vector<ScenarioRuns> ScenariosNamed(const std::vector<std::string>& names);

// One finished run as one line (no newline in it), and back; false for a line that is not one.
std::string EncodeResult(const std::string& scenario, const Outcome& o);
bool DecodeResult(const std::string& line, std::string* scenario, Outcome* o);

// A field of a tab-separated line: tabs, newlines and backslashes written as \t, \n and \\;
// and back.
std::string EscapeField(const std::string& s);
std::string UnescapeField(const std::string& s);
// The fields of a line, split at every tab (one field for a line without one).
std::vector<std::string> SplitFields(const std::string& line);

// How a stress run ended, for the summary's first line, the closing lines and the exit status.
enum class Ending {
  kRan,          // every run was made, or runs stopped after --max-failures
  kInterrupted,  // Ctrl-C, SIGTERM or a hang-up
  kRefused,      // the runs cannot be made as asked (a cluster that will never start them)
};

class Record {
 public:
  // out: the output folder ("" writes no files: a cluster task's own runner, whose results
  // go back to the front end instead).
  Record(const Options& o, std::vector<ScenarioRuns> scenarios, std::string suite, std::string out,
         std::vector<std::string> argv, int64_t total);

  const std::vector<ScenarioRuns>& scenarios() const { return scenarios_; }
  int64_t total() const { return total_; }
  int64_t done() const { return done_; }
  int64_t failed() const { return failed_; }
  int64_t lost() const { return lost_; }
  int64_t cancelled() const { return cancelled_; }
  double Elapsed() const;
  // The run began at this wall-clock time (seconds since the epoch): a front end that attaches
  // to a run keeps its start.
  void SetStarted(int64_t unix_seconds);

  // The summary's line on how the runs are made ("runs: ..."), and lines of its own after it.
  void SetRunsLine(std::string line) { runs_line_ = std::move(line); }
  void SetExtraLines(std::vector<std::string> lines) { extra_lines_ = std::move(lines); }

  // A finished run: counted, and a failed one told and written to failures.txt.
  void Add(size_t scenario, Outcome out);
  // Runs that will not be made because someone cancelled their cluster task (scancel).
  void AddCancelled(int64_t runs);
  // While quiet, Add() tells nothing: a front end that attaches reads back what is known.
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  // Prints a line above the progress line.
  void Note(const std::string& line);
  // The progress line (at most once a second on a terminal, every 30 s otherwise, unless
  // forced); `running` says what is under way.
  void Progress(bool force, const std::string& running);
  void WriteSummary(const char* state);
  // Removes the folders that passing runs emptied, writes the last summary and outcomes.txt,
  // prints the results, and returns the exit status (see ExitStatus); `why` says why a
  // refused run ended.
  int Conclude(Ending ending, const std::string& why = "");
  // 0 when every run was made and passed; 1 when one failed or was lost (or runs stopped
  // after failures); 3 when none failed but not every run has a verdict (undecided, or
  // cancelled with scancel); 2 for a refused run; 130 when interrupted.
  int ExitStatus(Ending ending) const;

 private:
  void RecordFailure(const ScenarioRuns& s, const Outcome& out);
  std::string State(Ending ending, const std::string& why) const;
  std::string Counts() const;
  std::string Rerun(const std::string& scenario, const Outcome& out) const;

  const Options o_;
  std::vector<ScenarioRuns> scenarios_;
  const std::string suite_;
  const std::string out_;
  const std::vector<std::string> argv_;
  const int64_t total_;
  const bool tty_ = isatty(1) != 0;
  int64_t done_ = 0;
  int64_t failed_ = 0;
  int64_t undecided_ = 0;
  int64_t lost_ = 0;
  int64_t cancelled_ = 0;
  bool quiet_ = false;
  std::string runs_line_;
  std::vector<std::string> extra_lines_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_progress_;
  std::string started_at_;
  bool progress_shown_ = false;
};

}  // namespace stress

#endif  // TOOLS_STRESS_RECORD_H_
