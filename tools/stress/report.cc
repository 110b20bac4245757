/*
 * Turns outcomes into the text a stress run shows and stores: the result table, the lists of
 * failed and undecided runs, entries for the failure log, and small helpers for times, quoting and
 * joining. The formatting functions return strings and keep no state; Print() and ReplaceFile()
 * are the two that put text on a stream or on disk. The per-run lists go through InRoundOrder(),
 * so they read the same whatever order the runs ended in.
 */
#include "tools/stress/report.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>

namespace stress {

// Takes a copy because nth_element() reorders it. That call puts only the middle value in place,
// with nothing larger before it, so for an even count the other middle value is the largest of the
// front part: {4, 1, 3, 2} has hi 3 and lo 2, giving 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double hi = v[mid];
  if (v.size() % 2 == 1) return hi;
  double lo = *std::max_element(v.begin(), v.begin() + mid);
  return (lo + hi) / 2;
}

// Local time. The expanded format, with its final null, has to fit the 64 bytes of buf.
std::string Timestamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string FormatDuration(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and prints as 1m00s, not 60s.
  // From an hour on the seconds are dropped: 3725 prints as 1h02m.
  long s = std::lround(std::max(0.0, seconds));
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Text made only of characters the shell leaves alone stays bare for readability. An empty string
// must be quoted, or it would vanish as an argument.
std::string ShellQuote(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-./=:,+@%") == std::string::npos) {
    return s;
  }
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and a new one opened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) s += sep;
    s += v[i];
  }
  return s;
}

std::string Table(const std::vector<ScenarioRuns>& scenarios) {
  // 8 is the length of the heading "scenario", so the column is never narrower than its title.
  size_t width = 8;
  bool any_lost = false, any_undecided = false;
  for (const auto& s : scenarios) {
    width = std::max(width, s.name.size());
    any_lost = any_lost || s.lost > 0;
    any_undecided = any_undecided || s.undecided > 0;
  }
  // Columns that only a run with such outcomes shows.
  auto undecided = [&](auto v) { return any_undecided ? fmt::format("  {:>9}", v) : std::string(); };
  // Generic so that one lambda formats both the heading and the numbers, which keeps the column
  // aligned or absent in every row.
  auto lost = [&](auto v) { return any_lost ? fmt::format("  {:>6}", v) : std::string(); };
  std::string t = fmt::format("{:<{}}  {:>6}  {:>6}{}{}  {:>9}  {:>9}\n", "scenario", width, "passed",
                              "failed", undecided("undecided"), lost("lost"), "median s", "max s");
  int passed = 0, failed = 0, undecided_runs = 0, lost_runs = 0;
  for (const auto& s : scenarios) {
    std::vector<double> secs;
    for (const auto& o : s.outcomes) {
      // A lost run has no time of its own; counting its seconds would distort the median and the
      // maximum.
      if (!o.lost) secs.push_back(o.seconds);
    }
    double max = secs.empty() ? 0 : *std::max_element(secs.begin(), secs.end());
    t += fmt::format("{:<{}}  {:>6}  {:>6}{}{}  {:>9.1f}  {:>9.1f}\n", s.name, width, s.passed, s.failed,
                     undecided(s.undecided), lost(s.lost), Median(secs), max);
    passed += s.passed;
    failed += s.failed;
    undecided_runs += s.undecided;
    lost_runs += s.lost;
  }
  t += fmt::format("{:<{}}  {:>6}  {:>6}{}{}\n", "total", width, passed, failed, undecided(undecided_runs),
                   lost(lost_runs));
  return t;
}

namespace {

// The outcomes of a scenario that pass the test, in round order.
template <typename Keep>
std::vector<const Outcome*> InRoundOrder(const ScenarioRuns& sc, Keep keep) {
  // The pointers lead into sc.outcomes and hold only while that vector is unchanged.
  std::vector<const Outcome*> runs;
  for (const auto& o : sc.outcomes) {
    if (keep(o)) runs.push_back(&o);
  }
  // Outcomes are stored as they are added, not by round. The stable sort keeps that order for
  // equal rounds.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Outcome* a, const Outcome* b) { return a->round < b->round; });
  return runs;
}

std::string SeedText(const Outcome& o) { return o.seed ? fmt::format(" seed {}", *o.seed) : std::string(); }

}  // namespace

std::string Outcomes(const std::vector<ScenarioRuns>& scenarios) {
  std::string s;
  for (const auto& sc : scenarios) {
    for (const Outcome* o : InRoundOrder(sc, [](const Outcome&) { return true; })) {
      // The order of the tests matters: an undecided run is also marked passed and would otherwise
      // be listed as plainly passed.
      s += fmt::format("{} run {}{}: {}", sc.name, o->round, SeedText(*o),
                       o->lost        ? "lost"
                       : o->undecided ? "undecided: the linearizability check timed out"
                       : o->passed    ? "passed"
                                      : "failed: " + o->reason);
      for (const auto& l : o->lines) s += " | " + l;
      s += "\n";
    }
  }
  return s;
}

std::optional<uint64_t> SeedOf(const std::string& output) {
  constexpr std::string_view kTag = "info: seed ";
  size_t at = output.find(kTag);
  // Only the first occurrence of the tag is looked at, and it must start a line; in the middle of
  // one it gives no seed.
  if (at == std::string::npos || (at > 0 && output[at - 1] != '\n')) return std::nullopt;
  uint64_t v = 0;
  const char* p = output.data() + at + kTag.size();
  auto [end, ec] = std::from_chars(p, output.data() + output.size(), v);
  // Digits must follow the tag at once, and whatever comes after them is ignored: "info: seed 42
  // ok" gives 42. A number beyond 64 bits gives no seed.
  if (ec != std::errc() || end == p) return std::nullopt;
  return v;
}

std::string FailedRuns(const std::vector<ScenarioRuns>& scenarios) {
  std::string s;
  for (const auto& sc : scenarios) {
    // Lost runs appear here too as long as their passed flag is unset.
    for (const Outcome* o : InRoundOrder(sc, [](const Outcome& o) { return !o.passed; })) {
      // A lost run never ran to an end here: it has no time of its own.
      s += fmt::format("  {} run {}{}{}{}: {}\n", sc.name, o->round, SeedText(*o),
                       o->node.empty() ? "" : " on " + o->node,
                       o->lost ? "" : fmt::format(" ({:.1f} s)", o->seconds), o->reason);
      for (size_t i = 0; i < o->evidence.size() && i < 4; i++) {
        s += fmt::format("    | {}\n", o->evidence[i]);
      }
      if (!o->dir.empty()) s += fmt::format("    folder: {}\n", o->dir);
    }
  }
  return s;
}

std::string UndecidedRuns(const std::vector<ScenarioRuns>& scenarios, const RerunOf& rerun) {
  std::string s;
  for (const auto& sc : scenarios) {
    for (const Outcome* o : InRoundOrder(sc, [](const Outcome& o) { return o.undecided; })) {
      s += fmt::format("  {} run {}{}{}\n    rerun: {}\n", sc.name, o->round, SeedText(*o),
                       o->node.empty() ? "" : " on " + o->node, rerun(sc.name, *o));
    }
  }
  return s;
}

std::string FailureEntry(const std::string& scenario, const Outcome& o, const std::string& rerun) {
  std::string s = fmt::format("{} run {}{}{}: {}\n", scenario, o.round, SeedText(o),
                              o.lost ? "" : fmt::format(" ({:.1f} s)", o.seconds), o.reason);
  if (!o.node.empty()) s += fmt::format("  node: {}\n", o.node);
  if (!o.dir.empty()) s += fmt::format("  folder: {}\n", o.dir);
  s += fmt::format("  rerun: {}\n", rerun);
  for (const auto& e : o.evidence) s += "  | " + e + "\n";
  // The blank line separates this entry from the next one appended to the same file.
  return s + "\n";
}

void Print(std::FILE* f, std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The flush comes first in the condition so that it happens even after a short write.
  ok = std::fflush(f) == 0 && ok;
  if (ok) return;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    // Once output fails, for instance because the terminal is gone, the stream's descriptor is
    // pointed at /dev/null. Later prints then succeed silently and the runs can go on.
    dup2(null_fd, fileno(f));
    close(null_fd);
  }
  std::clearerr(f);
}

// Writes a temporary file beside the target and renames it over the old one, so a reader sees
// either the old text or the new, never a half-written file.
void ReplaceFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream f(tmp);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace stress
