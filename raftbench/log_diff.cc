/*
 * Builds the text that sets several servers' Raft logs side by side. FormatLogDiff picks a window
 * of indexes and has Table lay out one row of terms for each server whose saved state was read. It
 * then adds a line per server, joining Saved and Said, and ends with the restarts. Nothing is kept
 * between calls, and the servers appear in the order the caller gave.
 */
#include "raftbench/log_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace raftbench {

namespace {

std::string Seconds(util::TimePoint t, util::TimePoint origin) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(t - origin).count());
}

// Guards the log pointer: Cell dereferences it unchecked, so callers must test this first. Version
// 0 counts as unread, like null.
bool Read(const ServerRecord& s) { return s.log != nullptr && s.log->version() > 0; }

// The term at index in s's log: "s" inside its snapshot, "." past its end.
std::string Cell(const ServerRecord& s, int64_t index) {
  // The entry at index0 still shows its term. With a log of 5..14, index 4 gives "s", 5 and 14
  // give terms, and 15 gives ".".
  if (index < s.log->index0()) return "s";
  if (index > s.log->last()) return ".";
  return fmt::format("{}", s.log->entry(index).Term);
}

// The table of terms, columns lo to hi, the named index in brackets.
std::string Table(int64_t index, int64_t lo, int64_t hi, const std::vector<ServerRecord>& servers) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  rows.push_back({"index", {}});
  for (int64_t i = lo; i <= hi; ++i) rows[0].second.push_back(fmt::format("{}", i));
  for (const ServerRecord& s : servers) {
    if (!Read(s)) continue;
    rows.push_back({fmt::format("server {}", s.server), {}});
    for (int64_t i = lo; i <= hi; ++i) rows.back().second.push_back(Cell(s, i));
  }
  // One width serves every column, index numbers included, so a term stays under its index.
  size_t label = 0, width = 0;
  for (const auto& [name, cells] : rows) {
    label = std::max(label, name.size());
    for (const std::string& c : cells) width = std::max(width, c.size());
  }
  std::string out;
  for (const auto& [name, cells] : rows) {
    out += fmt::format("  {:<{}} ", name, label);
    for (int64_t i = lo; i <= hi; ++i) {
      const std::string& c = cells[static_cast<size_t>(i - lo)];
      // Brackets take the place of the two padding spaces, so a marked cell is as wide as the
      // others.
      out += i == index ? fmt::format("[{:>{}}]", c, width) : fmt::format(" {:>{}} ", c, width);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

// "saved term 3, vote 0, log 5..14 (snapshot at 5, term 1)".
std::string Saved(const ServerRecord& s) {
  if (!Read(s)) return "saved state not read";
  const raftapi::SavedState& v = s.log->values();
  std::string out = fmt::format("saved term {}, vote {}, log {}..{}", v.currentTerm,
                                v.votedFor < 0 ? std::string("none") : fmt::format("{}", v.votedFor),
                                s.log->index0(), s.log->last());
  if (v.snapshotIndex > 0) out += fmt::format(" (snapshot at {}, term {})", v.snapshotIndex, v.snapshotTerm);
  return out;
}

// "said term 3, leader, at 4.120s; applied to 12 (instance 1)".
std::string Said(const ServerRecord& s, util::TimePoint origin) {
  std::string out = s.said ? fmt::format("said term {}, {}, at {}", s.saidTerm,
                                         s.saidLeader ? "leader" : "not leader", Seconds(s.saidAt, origin))
                           : std::string("said nothing to the poll");
  if (s.applied >= 0) {
    out += fmt::format("; applied to {} (instance {})", s.applied, s.appliedInstance);
  } else {
    out += "; applied nothing";
  }
  return out;
}

std::string Restarts(const ServerRecord& s, util::TimePoint origin) {
  if (s.restarts.empty()) return fmt::format("server {} none", s.server);
  std::string out = fmt::format("server {}", s.server);
  for (size_t k = 0; k < s.restarts.size(); ++k) {
    out += fmt::format("{} instance {} at {}", k == 0 ? "" : ",", s.restarts[k].first,
                       Seconds(s.restarts[k].second, origin));
  }
  return out;
}

}  // namespace

std::string FormatLogDiff(int64_t index, const std::vector<ServerRecord>& servers, util::TimePoint written,
                          util::TimePoint origin) {
  std::string out;
  const bool anyRead = std::any_of(servers.begin(), servers.end(), Read);
  if (anyRead) {
    const bool atEnds = index < 0;
    if (atEnds) {
      for (const ServerRecord& s : servers) {
        // The furthest end among the logs read becomes the centre; if none was read, index stays
        // negative.
        if (Read(s)) index = std::max(index, s.log->last());
      }
    }
    // Stops at 0, so the window may be shorter on the left: index 2 shows 0 to 6, index 10 shows 6
    // to 14.
    const int64_t lo = std::max<int64_t>(0, index - kLogDiffReach);
    out += atEnds ? "saved logs at their ends, the term at each index"
                  : fmt::format("saved logs around index {}, the term at each index", index);
    out += " (s: in the snapshot, .: past the log's end):\n";
    // Columns start at 0 or later, so -1 brackets none of them.
    out += Table(atEnds ? -1 : index, lo, index + kLogDiffReach, servers);
  }
  for (const ServerRecord& s : servers) {
    out += fmt::format("  server {}: {}; {}\n", s.server, Saved(s), Said(s, origin));
  }
  // Without a first-write time or an index to name, the heading is plain, but the restarts are
  // still listed.
  out += written == util::TimePoint() || index < 0
             ? std::string("  restarts: ")
             : fmt::format("  restarts since index {} was first written at {}: ", index,
                           Seconds(written, origin));
  for (size_t k = 0; k < servers.size(); ++k) out += (k == 0 ? "" : "; ") + Restarts(servers[k], origin);
  out += '\n';
  return out;
}

}  // namespace raftbench
