// conflict_hints: what the lock-based and the event-driven peers say in a refused
// AppendEntries, and how their leaders use it: a suite each of them instantiates beside the
// conformance suite.
#ifndef RAFTBENCH_CONFLICT_HINTS_H_
#define RAFTBENCH_CONFLICT_HINTS_H_

#include <gtest/gtest.h>

#include "raftbench/raft_testing.h"

namespace raftbench {

// The hint is each implementation's own (a peer may say nothing and back up one entry at a
// time); these two share one:
//   - a follower whose log does not reach the previous index, or whose snapshot covers it,
//     answers ConflictTerm = the leader's term + 1 and ConflictFirst = where to resume: just
//     past its log, or just past its snapshot;
//   - a follower whose entry at the previous index has another term answers the term of its
//     last entry and the first index of the final run of that term (never below its log's
//     start + 2);
//   - the leader resumes at ConflictFirst in the first case (at most just past its own log)
//     and in the second goes back to its own last entry of that term, or to its log's start and
//     then sends its snapshot;
// so that a follower far behind catches up in a few round trips.
class ConflictHints : public ::testing::TestWithParam<Impl> {};

}  // namespace raftbench

#endif  // RAFTBENCH_CONFLICT_HINTS_H_
