/*
 * Keeps the books of a stress run and tells the user about it. PlanRuns() lays out the runs to
 * make; a finished one reaches Record::Add(), which updates the totals, reports a run that did not
 * pass, stores the outcome and rewrites summary.txt. Conclude() comes last, with State() and
 * ExitStatus() deriving the ending from the same counters. EncodeResult() and DecodeResult() carry
 * an outcome as one line of escaped, tab-separated fields, so the two must agree on the order of
 * fields. An empty out_ turns off the files but not standard output.
 */
#include "tools/stress/record.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tools/stress/suite.h"

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The backslash has to be escaped along with tab and newline, or a literal backslash followed by t
// would come back as a tab.
std::string EscapeField(const std::string& s) {
  std::string e;
  for (char c : s) {
    if (c == '\\') {
      e += "\\\\";
    } else if (c == '\t') {
      e += "\\t";
    } else if (c == '\n') {
      e += "\\n";
    } else {
      e += c;
    }
  }
  return e;
}

std::string UnescapeField(const std::string& s) {
  std::string u;
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash at the very end has nothing to pair with and is kept as it is; the test also
    // keeps the ++i below inside the string.
    if (s[i] != '\\' || i + 1 == s.size()) {
      u += s[i];
      continue;
    }
    char c = s[++i];
    // A backslash before any other character yields that character, which is how a doubled
    // backslash becomes one again.
    u += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return u;
}

namespace {

// Keeps empty parts, so there is always one part more than there are separators: "a,,b" split at
// commas gives "a", "" and "b". DecodeResult() needs this for its count of fields, since a run
// without a node or reason leaves those empty.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    // After the last separator at is npos, and the huge length npos - from makes substr() stop at
    // the end of s.
    parts.push_back(s.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& v) { return Join(v, "\n"); }

std::vector<std::string> SplitLines(const std::string& s) {
  // Split() would make one empty line out of an empty string; a run without evidence must come
  // back with no lines at all.
  if (s.empty()) return {};
  return Split(s, '\n');
}

template <typename T>
bool Number(const std::string& s, T* v) {
  // from_chars() is content with a valid prefix, so p has to reach the end: "12x" parses as 12 but
  // is refused. A value too large for T is refused through ec.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<std::string> SplitFields(const std::string& line) { return Split(line, '\t'); }

std::vector<ScenarioRuns> ScenariosNamed(const std::vector<std::string>& names) {
  std::vector<ScenarioRuns> scenarios;
  for (const auto& n : names) {
    ScenarioRuns s;
    s.name = n;
    s.dir_name = n;
    // A slash in the name would make nested folders; "a/b" is kept in "a_b", directly below the
    // output folder.
    std::replace(s.dir_name.begin(), s.dir_name.end(), '/', '_');
    scenarios.push_back(std::move(s));
  }
  return scenarios;
}

std::vector<Planned> PlanRuns(const Options& o, const std::vector<ScenarioRuns>& scenarios,
                              const std::string& out) {
  std::vector<Planned> plan;
  for (int r = 1; r <= o.runs; r++) {
    for (size_t s = 0; s < scenarios.size(); s++) {
      Planned p;
      p.scenario = s;
      p.round = r;
      // The seed depends on the round alone, so all scenarios share it within a round: a first
      // seed of 100 gives 102 in round 3.
      if (o.first_seed) p.seed = *o.first_seed + static_cast<uint64_t>(r - 1);
      p.dir = fmt::format("{}/{}/run-{}", out, scenarios[s].dir_name, r);
      plan.push_back(std::move(p));
    }
  }
  return plan;
}

// Undecided is tested before passed because an undecided run has both flags set. The evidence and
// the lines are joined with newlines first and escaped afterwards, which keeps the whole record on
// one line.
std::string EncodeResult(const std::string& scenario, const Outcome& o) {
  std::vector<std::string> f = {"run",
                                EscapeField(scenario),
                                std::to_string(o.round),
                                o.undecided ? "undecided"
                                : o.passed  ? "passed"
                                            : "failed",
                                fmt::format("{:.3f}", o.seconds),
                                o.seed ? std::to_string(*o.seed) : "-",
                                EscapeField(o.node),
                                EscapeField(o.dir),
                                EscapeField(o.reason),
                                EscapeField(JoinLines(o.evidence)),
                                EscapeField(JoinLines(o.lines))};
  return Join(f, "\t");
}

// Fills a local Outcome and assigns the outputs only after the last check, so a refused line
// leaves *scenario and *o untouched.
bool DecodeResult(const std::string& line, std::string* scenario, Outcome* o) {
  std::vector<std::string> f = Split(line, '\t');
  if (f.size() != 11 || f[0] != "run" || (f[3] != "passed" && f[3] != "failed" && f[3] != "undecided")) {
    return false;
  }
  Outcome d;
  if (!Number(f[2], &d.round)) return false;
  d.undecided = f[3] == "undecided";
  // An undecided run counts as passed as well, which keeps Add() from reporting it as a failure.
  d.passed = f[3] != "failed";
  char* end = nullptr;
  d.seconds = std::strtod(f[4].c_str(), &end);
  if (end != f[4].c_str() + f[4].size()) return false;
  if (f[5] != "-") {
    uint64_t seed = 0;
    if (!Number(f[5], &seed)) return false;
    d.seed = seed;
  }
  d.node = UnescapeField(f[6]);
  d.dir = UnescapeField(f[7]);
  d.reason = UnescapeField(f[8]);
  d.evidence = SplitLines(UnescapeField(f[9]));
  d.lines = SplitLines(UnescapeField(f[10]));
  *scenario = UnescapeField(f[1]);
  *o = std::move(d);
  return true;
}

// The start is held twice: started_at_ is the text shown in the summary, and started_ is on the
// steady clock, so that a change of the system time does not disturb Elapsed(). SetStarted() has
// to move both.
Record::Record(const Options& o, std::vector<ScenarioRuns> scenarios, std::string suite, std::string out,
               std::vector<std::string> argv, int64_t total)
    : o_(o),
      scenarios_(std::move(scenarios)),
      suite_(std::move(suite)),
      out_(std::move(out)),
      argv_(std::move(argv)),
      total_(total),
      started_at_(Timestamp("%Y-%m-%d %H:%M:%S")) {}

double Record::Elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

void Record::SetStarted(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  started_at_ = buf;
  // The steady clock has no fixed relation to the epoch, so the run's age is taken from the wall
  // clock and subtracted from the steady one: a start 90 s ago makes Elapsed() return about 90 at
  // once. A start in the future counts as age 0.
  auto ago = std::chrono::seconds(std::max<int64_t>(0, std::time(nullptr) - unix_seconds));
  started_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(ago);
}

// On a terminal the progress line stands without a newline, so it is wiped first: \r goes back to
// the first column and the escape sequence clears the line. The next Progress() draws it again
// below the note.
void Record::Note(const std::string& line) {
  if (tty_ && progress_shown_) Print(stdout, "\r\x1b[K");
  Print(stdout, line + "\n");
  progress_shown_ = false;
}

// done_ includes failed and undecided runs but neither lost nor cancelled ones, so the latter two
// are not part of the first number.
std::string Record::Counts() const {
  std::string s = fmt::format("{}/{} done, {} failed", done_, total_, failed_);
  if (undecided_ > 0) s += fmt::format(", {} undecided", undecided_);
  if (lost_ > 0) s += fmt::format(", {} lost", lost_);
  if (cancelled_ > 0) s += fmt::format(", {} cancelled", cancelled_);
  return s;
}

void Record::Progress(bool force, const std::string& running) {
  Clock::time_point now = Clock::now();
  auto interval = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(30);
  if (!force && now - last_progress_ < interval) return;
  last_progress_ = now;
  int64_t left = total_ - done_ - lost_ - cancelled_;
  std::string eta = "?";
  // Elapsed time per finished run already reflects how many runs go side by side: 20 done in 60 s
  // with 40 left gives 120 s, shown as 2m00s. Before the first run is done there is nothing to
  // divide by, and the "?" stays.
  if (done_ > 0) eta = FormatDuration(Elapsed() / done_ * left);
  std::string line = fmt::format("stress: {}, {} left ({}), elapsed {}, time left {}", Counts(), left,
                                 running, FormatDuration(Elapsed()), eta);
  if (tty_) {
    Print(stdout, "\r\x1b[K" + line);
    progress_shown_ = true;
  } else {
    Print(stdout, line + "\n");
  }
}

// A lost run adds to neither done_ nor failed_, so code that asks whether all runs are accounted
// for must look at lost_ too. The scenario is an index into scenarios_ and is not checked.
void Record::Add(size_t scenario, Outcome out) {
  ScenarioRuns& s = scenarios_[scenario];
  if (out.lost) {
    s.lost++;
    lost_++;
  } else {
    done_++;
    if (out.undecided) {
      s.undecided++;
      undecided_++;
    } else if (out.passed) {
      s.passed++;
    } else {
      s.failed++;
      failed_++;
    }
  }
  // This must precede the move below, which takes the contents of out. The summary is written last
  // so that it covers this run.
  if (!out.passed) RecordFailure(s, out);
  s.outcomes.push_back(std::move(out));
  WriteSummary("running");
}

void Record::AddCancelled(int64_t runs) {
  cancelled_ += runs;
  WriteSummary("running");
}

std::string Record::Rerun(const std::string& scenario, const Outcome& out) const {
  std::string dir = out.dir.empty() ? out_ : out.dir;
  return RerunCommand(o_, suite_, scenario, dir, out.seed, out.round);
}

void Record::RecordFailure(const ScenarioRuns& s, const Outcome& out) {
  if (!quiet_) {
    // A lost run never ran to an end here: it has no time of its own.
    std::string note = fmt::format("{} {} run {}{}{}{}: {}\n", out.lost ? "LOST" : "FAILED", s.name,
                                   out.round, out.seed ? fmt::format(" seed {}", *out.seed) : "",
                                   out.node.empty() ? "" : " on " + out.node,
                                   out.lost ? "" : fmt::format(" after {:.1f} s", out.seconds), out.reason);
    // The note shows at most three lines of evidence; FailureEntry() puts all of them into
    // failures.txt.
    for (size_t i = 0; i < out.evidence.size() && i < 3; i++) {
      note += fmt::format("       | {}\n", out.evidence[i]);
    }
    if (!out.dir.empty()) note += "       kept in " + out.dir + "\n";
    // Note() adds a newline of its own.
    note.pop_back();
    Note(note);
  }
  if (out_.empty()) return;
  // Quiet mode silences only the note above; the entry is still appended here. The file is opened
  // for each failure and closed on return, so entries do not sit in a buffer while later runs go
  // on.
  std::ofstream log(out_ + "/failures.txt", std::ios::app);
  log << FailureEntry(s.name, out, Rerun(s.name, out));
}

// Builds the whole text anew from the counters and outcomes, so nothing depends on what the file
// held before. Add() calls this for each outcome, and Conclude() replaces the "running" state with
// the final one.
void Record::WriteSummary(const char* state) {
  if (out_.empty()) return;
  std::string s;
  s += fmt::format("stress summary: {}\n", state);
  s += fmt::format("command:   {}\n", Join(argv_, " "));
  s += fmt::format("suite:     {}\n", suite_);
  s += fmt::format("raft:      {}{}\n", RaftLabel(o_),
                   o_.raft_state_machine ? " (--raft-state-machine)"
                   : o_.raft.empty()     ? ""
                                         : " (--raft)");
  s += fmt::format("filter:    {}\n", o_.filter);
  if (o_.sim) {
    // The range is inclusive and matches PlanRuns(): a first seed of 100 with 5 runs reads "100 to
    // 104".
    s += o_.first_seed
             ? fmt::format("sim:       seeds {} to {}", *o_.first_seed, *o_.first_seed + o_.runs - 1)
             : std::string("sim:       a fresh seed for every run");
    s += o_.determinism_check ? "; run 1 of each scenario runs twice and compares (determinism)\n" : "\n";
  }
  s += runs_line_ + "\n";
  for (const auto& l : extra_lines_) s += l + "\n";
  s += fmt::format("started:   {}, elapsed {}\n", started_at_, FormatDuration(Elapsed()));
  s += fmt::format("progress:  {}\n\n", Counts());
  s += Table(scenarios_);
  if (failed_ > 0 || lost_ > 0) {
    s += "\nfailed runs (details and rerun commands in failures.txt):\n";
    s += FailedRuns(scenarios_);
  }
  if (undecided_ > 0) {
    s += "\nundecided runs (they passed, but their linearizability check timed out and took the history as "
         "ok; run them again to decide):\n";
    s += UndecidedRuns(scenarios_, [this](const std::string& sc, const Outcome& o) { return Rerun(sc, o); });
  }
  ReplaceFile(out_ + "/summary.txt", s);
}

// Interruption and refusal are tested first, because they also leave runs unmade and would
// otherwise read as "stopped after failures".
std::string Record::State(Ending ending, const std::string& why) const {
  if (ending == Ending::kInterrupted) return "interrupted";
  if (ending == Ending::kRefused) return why.empty() ? "refused" : "refused: " + why;
  // With 10 runs planned, 7 done and 1 lost, 2 were never made, so the runner stopped early.
  if (done_ + lost_ + cancelled_ < total_) return "stopped after failures";
  std::vector<std::string> with;
  if (lost_ > 0) with.push_back("lost runs");
  if (cancelled_ > 0) with.push_back("cancelled runs");
  if (undecided_ > 0) with.push_back("undecided runs");
  return with.empty() ? "finished" : "finished, with " + Join(with, " and ");
}

int Record::ExitStatus(Ending ending) const {
  if (ending == Ending::kInterrupted) return 130;
  if (ending == Ending::kRefused) return 2;
  // A failure outranks an undecided or cancelled run. lost_ can be left out of the sum because a
  // lost run has already decided the status.
  if (failed_ > 0 || lost_ > 0 || done_ + cancelled_ < total_) return 1;
  return undecided_ > 0 || cancelled_ > 0 ? 3 : 0;
}

int Record::Conclude(Ending ending, const std::string& why) {
  const std::string state = State(ending, why);
  if (!out_.empty()) {
    // Folders of scenarios whose runs all passed are empty now.
    for (const auto& s : scenarios_) {
      std::error_code ec;
      // remove() deletes a folder only when it is empty. One that still holds kept runs stays, and
      // the error lands in ec instead of being thrown.
      fs::remove(out_ + "/" + s.dir_name, ec);
    }
    WriteSummary(state.c_str());
    ReplaceFile(out_ + "/outcomes.txt", Outcomes(scenarios_));
  }
  // Ends the progress line, so that the table starts below it rather than on it.
  if (tty_ && progress_shown_) Print(stdout, "\n");
  std::string text = "\n" + Table(scenarios_);
  text += fmt::format("\nstress: {}; {}, in {}\n", state, Counts(), FormatDuration(Elapsed()));
  if (!out_.empty()) {
    if (failed_ > 0) {
      text +=
          fmt::format("stress: the failed runs' output, history and visualization files are in {}\n", out_);
    }
    if (failed_ > 0 || lost_ > 0) {
      text += fmt::format("stress: what {} and why: {}/summary.txt and {}/failures.txt\n",
                          failed_ > 0 && lost_ > 0 ? "failed or was lost"
                          : failed_ > 0            ? "failed"
                                                   : "was lost",
                          out_, out_);
    }
    if (undecided_ > 0) {
      text += fmt::format(
          "stress: {} run{} undecided: the linearizability check timed out and took the history as ok; "
          "their seeds and rerun commands are in {}/summary.txt\n",
          undecided_, undecided_ == 1 ? "" : "s", out_);
    }
    if (failed_ == 0 && lost_ == 0 && undecided_ == 0)
      text += fmt::format("stress: summary in {}/summary.txt\n", out_);
  }
  Print(stdout, text);
  return ExitStatus(ending);
}

}  // namespace stress
