/*
 * Ties the planted faults to their names and keeps a per-peer record of the highest log index
 * sent. One constant table backs both the name lookup and the list of faults, and registration
 * walks that list to build a variant's name and description. The sent record is separate mutable
 * state shared by the peers of the process: a mutex guards it, and making a planted peer clears
 * the entry at that peer's address.
 */
#include "planted/faults.h"

#include <map>
#include <mutex>

namespace planted {

namespace {

// The name views a string literal, so what Name() returns stays valid for the life of the process.
struct Named {
  Fault fault;
  std::string_view name;
};

// A fault left out of this table gets no registered variant, since All() reads it. The names
// become part of the registered ones: "votes-twice-in-a-term" gives
// "planted-lock-votes-twice-in-a-term".
constexpr Named kNames[] = {
    {Fault::kAcceptsStaleAppend, "accepts-stale-append"},
    {Fault::kSkipsPrevLogCheck, "skips-prev-log-check"},
    {Fault::kKeepsStaleTail, "keeps-stale-tail"},
    {Fault::kCommitsPastSent, "commits-past-entries-sent"},
    {Fault::kTruncatesOnLateAppend, "truncates-on-late-append"},
    {Fault::kVotesWithoutUpToDate, "votes-without-up-to-date-check"},
    {Fault::kVotesTwice, "votes-twice-in-a-term"},
    {Fault::kVoteNotSaved, "vote-not-saved"},
    {Fault::kCountsEarlierVotes, "counts-earlier-election-votes"},
    {Fault::kCandidateIgnoresLaterTerm, "candidate-ignores-later-term"},
    {Fault::kLaterTermNotSaved, "later-term-not-saved"},
    {Fault::kCreditsOwnLogEnd, "credits-own-log-end"},
    {Fault::kLateReplyLowersMatch, "late-reply-lowers-match"},
    {Fault::kTakesEarlierTermReplies, "takes-earlier-term-replies"},
    {Fault::kLeaderIgnoresLaterTerm, "leader-ignores-later-term"},
    {Fault::kCommitsEarlierTermByCount, "commits-earlier-term-by-count"},
    {Fault::kHalfIsAMajority, "half-is-a-majority"},
    {Fault::kLeaderOverwritesOwnEntry, "leader-overwrites-own-entry"},
    {Fault::kAcceptsStaleSnapshot, "accepts-stale-snapshot"},
    {Fault::kInstallsOlderSnapshot, "installs-older-snapshot"},
    {Fault::kSnapshotDropsMatchingLog, "snapshot-drops-matching-log"},
    {Fault::kSnapshotAtCommitIndex, "snapshot-at-commit-index"},
    {Fault::kIgnoresLaterTermInSnapshotReply, "ignores-later-term-in-snapshot-reply"},
    {Fault::kSlowElectionTimeout, "slow-election-timeout"},
    {Fault::kGrantKeepsTimer, "timer-kept-on-granted-vote"},
    {Fault::kMismatchKeepsTimer, "timer-kept-on-mismatched-append"},
    {Fault::kRefusalRestartsTimer, "timer-restarted-on-refused-vote"},
    {Fault::kStaleAppendRestartsTimer, "timer-restarted-on-stale-append"},
    {Fault::kCandidateKeepsTerm, "candidate-stands-again-in-its-term"},
    {Fault::kFixedElectionTimeout, "fixed-election-timeout"},
    {Fault::kTimeoutsSeededWithTerm, "timeouts-seeded-with-term"},
    {Fault::kSlowHeartbeats, "slow-heartbeats"},
    {Fault::kAppliesOneBehind, "applies-one-behind"},
    {Fault::kNeverSendsSnapshot, "never-sends-snapshot"},
    {Fault::kClerkAsksSameWrongServer, "clerk-asks-same-wrong-server"},
};

// Looked up, never iterated: the order of peers' addresses never shows.
std::mutex sentMu;
std::map<const void*, int64_t> sent;

}  // namespace

std::string_view Name(Fault f) {
  for (const Named& n : kNames) {
    if (n.fault == f) return n.name;
  }
  // Reached for kNone, which has no row.
  return "none";
}

std::vector<Fault> All() {
  std::vector<Fault> all;
  for (const Named& n : kNames) all.push_back(n.fault);
  return all;
}

// Keeps a maximum: after 5, noting 3 leaves 5. A peer not seen before starts at 0.
void NoteSent(const void* peer, int64_t index) {
  std::lock_guard<std::mutex> l(sentMu);
  int64_t& s = sent[peer];
  if (index > s) s = index;
}

int64_t Sent(const void* peer) {
  std::lock_guard<std::mutex> l(sentMu);
  auto it = sent.find(peer);
  // Uses find, so asking about an unknown peer adds no entry.
  return it == sent.end() ? 0 : it->second;
}

// Keys are bare addresses, so a new peer may reuse an old one's and would otherwise inherit its
// index.
void ForgetPeer(const void* peer) {
  std::lock_guard<std::mutex> l(sentMu);
  sent.erase(peer);
}

bool InTheClerk(Fault f) { return f == Fault::kClerkAsksSameWrongServer; }

}  // namespace planted
