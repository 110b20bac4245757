// The faults of the test-only broken builds of the lock-based and event-driven peers (and of the
// clerk), each written into a copy of their sources by one patch of planted/patches/.
#ifndef PLANTED_FAULTS_H_
#define PLANTED_FAULTS_H_

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace planted {

// The faults. Each build carries every fault behind a check of the one that is switched on, so
// a single extra copy of each peer's sources serves every broken variant (one patch of
// planted/patches/ per fault writes its check into the copy); with no fault switched on the
// copies behave as the real peers.
enum class Fault {
  kNone,
  // Follower.
  kAcceptsStaleAppend,     // takes an AppendEntries of an earlier term
  kSkipsPrevLogCheck,      // appends without checking the entry before the new ones
  kKeepsStaleTail,         // overwrites a conflicting entry in place, keeping what follows it
  kCommitsPastSent,        // commits up to its own last entry, not the last one the leader sent
  kTruncatesOnLateAppend,  // cuts its log after the prefix of any request, a late one too
  // Voter and candidate.
  kVotesWithoutUpToDate,       // grants a vote whatever the candidate's log
  kVotesTwice,                 // grants a second vote in a term it has voted in
  kVoteNotSaved,               // answers a vote before saving it
  kCountsEarlierVotes,         // counts the votes of an earlier election towards the current one
  kCandidateIgnoresLaterTerm,  // a vote reply of a later term does not make it follow
  kLaterTermNotSaved,          // takes a later term without saving it
  // Leader.
  kCreditsOwnLogEnd,           // a success reply credits the follower with the leader's log end
  kLateReplyLowersMatch,       // a late success reply moves nextIndex and matchIndex back
  kTakesEarlierTermReplies,    // handles an AppendEntries reply of an earlier term as current
  kLeaderIgnoresLaterTerm,     // an AppendEntries reply of a later term does not make it follow
  kCommitsEarlierTermByCount,  // commits an entry of an earlier term once a majority holds it
  kHalfIsAMajority,            // commits once half the group (itself counted) holds an entry
  kLeaderOverwritesOwnEntry,   // overwrites its last entry of its term when none has seen it
  // Snapshots.
  kAcceptsStaleSnapshot,             // takes an InstallSnapshot of an earlier term
  kInstallsOlderSnapshot,            // installs a snapshot below what it has applied
  kSnapshotDropsMatchingLog,         // drops the entries after a snapshot that its log agrees with
  kSnapshotAtCommitIndex,            // sends its snapshot labelled with its commit index
  kIgnoresLaterTermInSnapshotReply,  // an InstallSnapshot reply of a later term does not make it follow
  // Timers.
  kSlowElectionTimeout,       // draws its election timeout three times too long
  kGrantKeepsTimer,           // granting a vote leaves its election timer alone
  kMismatchKeepsTimer,        // an AppendEntries of its term restarts its timer only if its log matches
  kRefusalRestartsTimer,      // restarts its election timer on every RequestVote, one it refuses too
  kStaleAppendRestartsTimer,  // restarts its election timer on an AppendEntries of an earlier term
  kCandidateKeepsTerm,        // a candidate whose election times out stands again in the same term
  kFixedElectionTimeout,      // its election timeout (and the lock-based peer's tick) is not drawn
  kTimeoutsSeededWithTerm,    // seeds the draw of its timeouts with its term, alike on every peer
  kSlowHeartbeats,            // a leader sends heartbeats far less often than its followers time out
  // Progress.
  kAppliesOneBehind,          // delivers a committed entry only once the entry after it commits
  kNeverSendsSnapshot,        // a leader never sends its snapshot to a follower that needs it
  kClerkAsksSameWrongServer,  // the clerk asks again the server that said it does not lead
};

// A fault's name, as the variants' registered names carry it ("keeps-stale-tail").
std::string_view Name(Fault f);

// Every fault but kNone.
std::vector<Fault> All();

// The fault switched on in this process (kNone before any variant made a peer). A process runs
// one variant at a time: the registration of a variant switches its fault on each time it
// makes a peer (planted/register.cc).
inline std::atomic<Fault> active{Fault::kNone};

inline bool On(Fault f) { return active.load(std::memory_order_relaxed) == f; }

// For kLeaderOverwritesOwnEntry on the lock-based peer: the highest index a peer has sent
// in an AppendEntries, by peer.
void NoteSent(const void* peer, int64_t index);
int64_t Sent(const void* peer);
void ForgetPeer(const void* peer);

// Whether the fault is in the clerk (kvraft1/client.h) rather than in a peer: its variants run
// the peer's copy with no fault of its own, so only kv-suite-planted shows them.
bool InTheClerk(Fault f);

}  // namespace planted

#endif  // PLANTED_FAULTS_H_
