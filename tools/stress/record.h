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
  double Elapsed() const;

  // The summary's line on how the runs are made ("runs: ..."), and lines of its own after it.
  void SetRunsLine(std::string line) { runs_line_ = std::move(line); }
  void SetExtraLines(std::vector<std::string> lines) { extra_lines_ = std::move(lines); }

  // A finished run: counted, and a failed one told and written to failures.txt.
  void Add(size_t scenario, Outcome out);

  // Prints a line above the progress line.
  void Note(const std::string& line);
  // The progress line (at most once a second on a terminal, every 30 s otherwise, unless
  // forced); `running` says what is under way.
  void Progress(bool force, const std::string& running);
  void WriteSummary(const char* state);
  // Removes the folders that passing runs emptied, writes the last summary and outcomes.txt,
  // prints the results, and returns the exit status: 0 when every run passed, 130 when
  // interrupted, 1 otherwise.
  int Conclude(bool interrupted);

 private:
  void RecordFailure(const ScenarioRuns& s, const Outcome& out);

  const Options o_;
  std::vector<ScenarioRuns> scenarios_;
  const std::string suite_;
  const std::string out_;
  const std::vector<std::string> argv_;
  const int64_t total_;
  const bool tty_ = isatty(1) != 0;
  int64_t done_ = 0;
  int64_t failed_ = 0;
  int64_t lost_ = 0;
  std::string runs_line_;
  std::vector<std::string> extra_lines_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_progress_;
  std::string started_at_;
  bool progress_shown_ = false;
};

}  // namespace stress

#endif  // TOOLS_STRESS_RECORD_H_
