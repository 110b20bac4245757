/*
 * Keeps the tally of a stress run and turns it into terminal output, files and an exit status.
 * ScenariosNamed and PlanRuns lay out the work; each finished run then enters through Record::Add,
 * which updates the counters, reports a run that did not pass and rewrites the summary. Conclude
 * comes last, since it removes empty folders and judges the final counts. The counters done_,
 * failed_ and lost_ drive the progress line, the summary and the exit status alike, with lost runs
 * kept out of done_. EncodeResult and DecodeResult carry an outcome across as one line of
 * tab-separated fields, and must agree on field order.
 */
#include "tools/stress/record.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/stress/suite.h"

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A field of a result line: tabs, newlines and backslashes written as \t, \n and \\.
std::string Escape(const std::string& s) {
  // Since no raw tab or newline is left in a field, DecodeResult can split the line on tabs before
  // it unescapes anything. The backslash has to be escaped too, or a literal \t in the text would
  // come back as a tab.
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

std::string Unescape(const std::string& s) {
  std::string u;
  for (size_t i = 0; i < s.size(); i++) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      u += s[i];
      continue;
    }
    char c = s[++i];
    u += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return u;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    // Empty parts are kept, so "a,,b" gives "a", "" and "b", and an empty string gives one empty
    // part. On the last part at is npos, and substr cuts the oversized length at the end of the
    // string.
    parts.push_back(s.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& v) { return Join(v, "\n"); }

std::vector<std::string> SplitLines(const std::string& s) {
  // Split would return one empty line here; an empty field has to come back as an empty list.
  if (s.empty()) return {};
  return Split(s, '\n');
}

template <typename T>
bool Number(const std::string& s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  // The whole string must be the number: "12x" stops early and is refused, as are an empty string
  // and a value too large for T.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<ScenarioRuns> ScenariosNamed(const std::vector<std::string>& names) {
  std::vector<ScenarioRuns> scenarios;
  for (const auto& n : names) {
    ScenarioRuns s;
    s.name = n;
    s.dir_name = n;
    // A slash in a GoogleTest name would make nested folders. Replacing it keeps each scenario in
    // one folder directly under the output folder, where Conclude looks for it.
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
      // Rounds count from 1, so with first_seed 100 round 3 gets seed 102. All scenarios in a
      // round share that seed.
      if (o.first_seed) p.seed = *o.first_seed + static_cast<uint64_t>(r - 1);
      p.dir = fmt::format("{}/{}/run-{}", out, scenarios[s].dir_name, r);
      plan.push_back(std::move(p));
    }
  }
  return plan;
}

std::string EncodeResult(const std::string& scenario, const Outcome& o) {
  // The lists are joined with newlines first and escaped afterwards, so their line breaks travel
  // as \n. The lost flag is not among the fields.
  std::vector<std::string> f = {"run",
                                Escape(scenario),
                                std::to_string(o.round),
                                o.passed ? "passed" : "failed",
                                fmt::format("{:.3f}", o.seconds),
                                o.seed ? std::to_string(*o.seed) : "-",
                                Escape(o.node),
                                Escape(o.dir),
                                Escape(o.reason),
                                Escape(JoinLines(o.evidence)),
                                Escape(JoinLines(o.lines))};
  return Join(f, "\t");
}

bool DecodeResult(const std::string& line, std::string* scenario, Outcome* o) {
  std::vector<std::string> f = Split(line, '\t');
  // Splitting gives exactly 11 parts for an encoded line, because tabs inside fields are escaped.
  // Other output, or a line cut off before its last field, is refused here.
  if (f.size() != 11 || f[0] != "run" || (f[3] != "passed" && f[3] != "failed")) return false;
  // Fields are gathered in a local Outcome, so a line refused halfway leaves *scenario and *o
  // untouched.
  Outcome d;
  if (!Number(f[2], &d.round)) return false;
  d.passed = f[3] == "passed";
  char* end = nullptr;
  d.seconds = std::strtod(f[4].c_str(), &end);
  // strtod stops at the first character it cannot use, so text left after the number makes the
  // line invalid.
  if (end != f[4].c_str() + f[4].size()) return false;
  if (f[5] != "-") {
    uint64_t seed = 0;
    if (!Number(f[5], &seed)) return false;
    d.seed = seed;
  }
  d.node = Unescape(f[6]);
  d.dir = Unescape(f[7]);
  d.reason = Unescape(f[8]);
  d.evidence = SplitLines(Unescape(f[9]));
  d.lines = SplitLines(Unescape(f[10]));
  *scenario = Unescape(f[1]);
  *o = std::move(d);
  return true;
}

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

void Record::Note(const std::string& line) {
  // Returns to the start of the line and erases it, so the note takes the place of the progress
  // line; the next Progress call draws a new one below.
  if (tty_ && progress_shown_) fmt::print("\r\x1b[K");
  fmt::print("{}\n", line);
  progress_shown_ = false;
  std::fflush(stdout);
}

void Record::Progress(bool force, const std::string& running) {
  Clock::time_point now = Clock::now();
  auto interval = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(30);
  if (!force && now - last_progress_ < interval) return;
  // A forced line restarts the interval too, so an unforced one does not follow right behind it.
  last_progress_ = now;
  int64_t left = total_ - done_ - lost_;
  std::string eta = "?";
  // Elapsed time already reflects runs going on side by side, so the average needs no correction
  // for them. With 10 of 40 done in 60 s and none lost, 60 / 10 * 30 gives 180 s left. Before the
  // first finished run there is no average, and "?" stays.
  if (done_ > 0) eta = FormatDuration(Elapsed() / done_ * left);
  std::string line = fmt::format("stress: {}/{} done, {} failed{}, {} left ({}), elapsed {}, time left {}",
                                 done_, total_, failed_, lost_ > 0 ? fmt::format(", {} lost", lost_) : "",
                                 left, running, FormatDuration(Elapsed()), eta);
  if (tty_) {
    fmt::print("\r\x1b[K{}", line);
    progress_shown_ = true;
  } else {
    fmt::print("{}\n", line);
  }
  std::fflush(stdout);
}

void Record::Add(size_t scenario, Outcome out) {
  ScenarioRuns& s = scenarios_[scenario];
  // A lost run counts in neither done_ nor failed_, so the progress line can show it separately
  // and the time estimate rests on finished runs alone.
  if (out.lost) {
    s.lost++;
    lost_++;
  } else {
    done_++;
    if (out.passed) {
      s.passed++;
    } else {
      s.failed++;
      failed_++;
    }
  }
  // This must precede the move into outcomes, which empties out.
  if (!out.passed) RecordFailure(s, out);
  s.outcomes.push_back(std::move(out));
  // Rewriting the summary after each run keeps the file current even if the runner is killed
  // before Conclude.
  WriteSummary("running");
}

void Record::RecordFailure(const ScenarioRuns& s, const Outcome& out) {
  std::string note = fmt::format("{} {} run {}{}{} after {:.1f} s: {}\n", out.lost ? "LOST" : "FAILED",
                                 s.name, out.round, out.seed ? fmt::format(" seed {}", *out.seed) : "",
                                 out.node.empty() ? "" : " on " + out.node, out.seconds, out.reason);
  // The terminal shows at most three lines of evidence; FailureEntry below is handed the whole
  // outcome.
  for (size_t i = 0; i < out.evidence.size() && i < 3; i++) {
    note += fmt::format("       | {}\n", out.evidence[i]);
  }
  if (!out.dir.empty()) note += "       kept in " + out.dir + "\n";
  // Note adds its own newline, so the last one is dropped to avoid a blank line.
  note.pop_back();
  Note(note);
  if (out_.empty()) return;
  std::ofstream log(out_ + "/failures.txt", std::ios::app);
  // A run with no folder of its own gets the output folder in its rerun command.
  std::string dir = out.dir.empty() ? out_ : out.dir;
  log << FailureEntry(s.name, out, RerunCommand(o_, suite_, s.name, dir, out.seed));
}

void Record::WriteSummary(const char* state) {
  if (out_.empty()) return;
  std::string s;
  s += fmt::format("stress summary: {}\n", state);
  s += fmt::format("command:   {}\n", Join(argv_, " "));
  s += fmt::format("suite:     {}\n", suite_);
  // When both options are set, the note names --raft-state-machine.
  s += fmt::format("raft:      {}{}\n", RaftLabel(o_),
                   o_.raft_state_machine ? " (--raft-state-machine)"
                   : o_.raft.empty()     ? ""
                                         : " (--raft)");
  s += fmt::format("filter:    {}\n", o_.filter);
  if (o_.sim) {
    // The range matches PlanRuns: first seed 100 with 20 runs ends at 119.
    s += o_.first_seed
             ? fmt::format("sim:       seeds {} to {}\n", *o_.first_seed, *o_.first_seed + o_.runs - 1)
             : std::string("sim:       a fresh seed for every run\n");
  }
  s += runs_line_ + "\n";
  for (const auto& l : extra_lines_) s += l + "\n";
  s += fmt::format("started:   {}, elapsed {}\n", started_at_, FormatDuration(Elapsed()));
  s += fmt::format("progress:  {}/{} done, {} failed{}\n\n", done_, total_, failed_,
                   lost_ > 0 ? fmt::format(", {} lost", lost_) : "");
  s += Table(scenarios_);
  if (failed_ > 0 || lost_ > 0) {
    s += "\nfailed runs (details and rerun commands in failures.txt):\n";
    s += FailedRuns(scenarios_);
  }
  ReplaceFile(out_ + "/summary.txt", s);
}

int Record::Conclude(bool interrupted) {
  // The first case that holds wins, so an interrupted run is called that even if it also lost
  // runs. Runs neither done nor lost were never finished, which means the work stopped early.
  const char* state = interrupted              ? "interrupted"
                      : done_ + lost_ < total_ ? "stopped after failures"
                      : lost_ > 0              ? "finished, with lost runs"
                                               : "finished";
  if (!out_.empty()) {
    // Folders of scenarios whose runs all passed are empty now.
    for (const auto& s : scenarios_) {
      std::error_code ec;
      // fs::remove deletes a directory only if it is empty. Folders that still hold failed runs
      // therefore stay, and the error this raises is deliberately dropped into ec.
      fs::remove(out_ + "/" + s.dir_name, ec);
    }
    WriteSummary(state);
    ReplaceFile(out_ + "/outcomes.txt", Outcomes(scenarios_));
  }
  // The progress line has no newline of its own; this ends it so that the table starts on a fresh
  // line.
  if (tty_ && progress_shown_) fmt::print("\n");
  fmt::print("\n{}", Table(scenarios_));
  fmt::print("\nstress: {}; {} of {} runs done, {} failed{}, in {}\n", state, done_, total_, failed_,
             lost_ > 0 ? fmt::format(", {} lost", lost_) : "", FormatDuration(Elapsed()));
  if (out_.empty()) {
  } else if (failed_ > 0 || lost_ > 0) {
    fmt::print(
        "stress: the failed runs' output, history and visualization files are in {}\n"
        "stress: what failed and why: {}/summary.txt and {}/failures.txt\n",
        out_, out_, out_);
  } else {
    fmt::print("stress: summary in {}/summary.txt\n", out_);
  }
  std::fflush(stdout);
  // 130 is the shell's convention for a program ended by SIGINT: 128 + 2.
  if (interrupted) return 130;
  // Runs that were never made also give 1, so 0 means that all planned runs finished and passed.
  return failed_ > 0 || lost_ > 0 || done_ < total_ ? 1 : 0;
}

}  // namespace stress
