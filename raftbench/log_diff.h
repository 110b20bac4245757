// The logs shown under a safety monitor's report: for the servers the report names, the terms
// of their saved logs around the index it names, side by side; each server's saved state beside
// what it last said of itself; and its restarts since the entry at that index was first
// written. A few short lines, for a terminal.
#ifndef RAFTBENCH_LOG_DIFF_H_
#define RAFTBENCH_LOG_DIFF_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "raftbench/saved_log.h"
#include "util/clock.h"

namespace raftbench {

// What a monitor knows of one server.
struct ServerRecord {
  int server = 0;
  const SavedLog* log = nullptr;  // its saved state as last read; null: never read
  // Its peer's last answer to GetState, in the poll.
  bool said = false;
  int64_t saidTerm = 0;
  bool saidLeader = false;
  util::TimePoint saidAt;
  // The last index its applies reached (-1: none), in which instance.
  int64_t applied = -1;
  int appliedInstance = 0;
  std::vector<std::pair<int, util::TimePoint>> restarts;  // (instance, start) since `written`
};

// Indexes shown on each side of the one named.
inline constexpr int64_t kLogDiffReach = 4;

// The lines (each ending in a newline) for index (below 0: around the longest log's end).
// written: when the entry at index was first seen written (TimePoint() if never); times are
// shown relative to origin.
std::string FormatLogDiff(int64_t index, const std::vector<ServerRecord>& servers, util::TimePoint written,
                          util::TimePoint origin);

}  // namespace raftbench

#endif  // RAFTBENCH_LOG_DIFF_H_
