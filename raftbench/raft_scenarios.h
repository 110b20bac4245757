// raft_scenarios: Raft scenarios on a group that need no client, as functions of the
// implementation under test, so that the conformance suite runs them on every peer and a test
// of a deliberately broken peer can run the very same sequence and see it fail. Failures are
// GoogleTest failures of the calling test; a scenario may end early by throwing
// util::ScenarioStop once it has failed. Test-only.
#ifndef RAFTBENCH_RAFT_SCENARIOS_H_
#define RAFTBENCH_RAFT_SCENARIOS_H_

#include "raftbench/raft_testing.h"

namespace raftbench {

// Waits (up to 5 s) until peer i has saved an entry of term `term` at index.
bool WaitSavedEntry(Group& g, const Layout& layout, int i, int64_t index, int64_t term);

// The sequence of the Raft paper's figure 8 on five peers, built with partitions and crashes:
// an entry of an earlier term, stored on a majority by a later leader, must not be applied by
// anyone before an entry of that leader's term is stored on a majority, because the peer that
// holds a later term's entry at its index can still be elected and replace it. Along the way,
// the voters of a leader that is cut off crash and restart, and must still refuse a second
// candidate of that leader's term.
void EarlierTermEntryReplacedAfterMajority(const Impl& impl);

// Many times over, on three peers: the leader is crashed or cut off a few milliseconds after
// a Start or after its election; once two are out, the one lost first comes back while the one that stayed
// crashes and restarts. Every command that a majority stored in its own term must stay at its index, and at
// the end the group agrees.
void LeaderLostRightAfterStart(const Impl& impl);

// Agreement, lagging followers and snapshots on a network that now and then delivers an
// earlier request again: a follower must not cut its log on a late AppendEntries, nor go back
// on a late InstallSnapshot.
void AgreementAndSnapshotsUnderReplay(const Impl& impl);

}  // namespace raftbench

#endif  // RAFTBENCH_RAFT_SCENARIOS_H_
