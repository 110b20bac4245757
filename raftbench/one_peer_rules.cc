// The rules every Raft peer keeps, on one peer whose group the test plays (ScriptedPeer): what
// it does with each request it gets and each reply to its own, as follower, candidate and
// leader, one test for each rule and case. Part of the conformance suite (raft_conformance.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "labgob/labgob.h"
#include "raftapi/raftapi.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"
#include "raftbench/scripted_peer.h"
#include "util/clock.h"

namespace raftbench {
namespace {

using Script = std::function<void(ScriptedPeer&)>;

// A rule that says what a peer must not do is checked on what the peer does next: a candidate
// that did not win stands again with a later term before it sends anything else, where a
// leader would have sent AppendEntries at once; a leader that did not move nextIndex or its
// commit index says so in the AppendEntries it sends afterwards.

// The peer does not lead `term`: the first thing it sends after request `seq`, other than
// RequestVote of `term` or earlier, is RequestVote of a later term (a leader of `term` would
// have sent AppendEntries at once).
void ExpectStandsAgain(ScriptedPeer& p, int64_t seq, int64_t term) {
  auto next = p.Take([seq, term](const HeldCall& c) {
    return c.seq > seq && (c.IsAppend() || (c.IsVote() && c.vote.Term > term));
  });
  ASSERT_NE(next, nullptr) << "the peer neither led nor stood for election again";
  EXPECT_TRUE(next->IsVote()) << "the peer leads term " << next->append.Term;
}

// Waits until the peer saved `term` with vote votedFor and says it is a follower of that term.
void ExpectFollowerOf(ScriptedPeer& p, int64_t term, int64_t votedFor) {
  EXPECT_TRUE(p.WaitSaved([&](const State& s) { return s.currentTerm == term && s.votedFor == votedFor; }))
      << "saved term " << p.Saved().currentTerm << " and vote " << p.Saved().votedFor << ", not " << term
      << " and " << votedFor;
  EXPECT_EQ(p.rf().GetState(), (std::pair<int64_t, bool>{term, false}));
}

// ---- the follower ----

// A follower's answer to one AppendEntries: whether it takes the entries, and which it keeps.
// (What a refusal tells the leader beyond that is each implementation's own.)
struct AppendCase {
  struct {
    int64_t term = 0, votedFor = -1, index0 = 0;
    std::vector<int64_t> log;  // terms of the entries from index0 on
  } follower;
  struct {
    int64_t term = 0, prev = 0, prevTerm = 0;
    std::vector<int64_t> entries;  // terms of the entries sent after prev
  } request;
  std::optional<bool> success;  // none: either answer keeps the rule
  std::vector<int64_t> logAfter;
};

void ExpectAppendAnswer(const Impl& impl, const AppendCase& c) {
  const auto& f = c.follower;
  OnePeer(impl, {.term = f.term, .votedFor = f.votedFor, .index0 = f.index0, .log = f.log},
          [&](ScriptedPeer& p) {
            const auto& r = c.request;
            raftapi::AppendEntriesReply reply = p.Append(AppendArgs(r.term, r.prev, r.prevTerm, r.entries));
            if (c.success) {
              EXPECT_EQ(reply.Success, *c.success);
            }
            EXPECT_EQ(reply.Term, std::max(f.term, r.term));
            State s = p.Saved();
            EXPECT_EQ(s.currentTerm, std::max(f.term, r.term));
            EXPECT_EQ(s.votedFor, r.term > f.term ? -1 : f.votedFor);
            EXPECT_EQ(s.index0, f.index0);
            EXPECT_EQ(Terms(s.log), c.logAfter);
          });
}

TEST_P(RaftConformance, FollowerRefusesAStaleLeaderAndStoresNoneOfItsEntries) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 3, .log = {0, 1, 3}},
                                  .request = {.term = 2, .prev = 2, .prevTerm = 3, .entries = {2}},
                                  .success = false,
                                  .logAfter = {0, 1, 3}});
}

TEST_P(RaftConformance, FollowerRefusesAPrefixBeyondItsLog) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 2, .log = {0, 1, 1, 2}},
                                  .request = {.term = 3, .prev = 5, .prevTerm = 2, .entries = {3}},
                                  .success = false,
                                  .logAfter = {0, 1, 1, 2}});
}

TEST_P(RaftConformance, FollowerRefusesAnotherTermAtThePreviousIndexAndCutsNothing) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 2, .log = {0, 1, 1, 2, 2}},
                                  .request = {.term = 3, .prev = 3, .prevTerm = 3, .entries = {3}},
                                  .success = false,
                                  .logAfter = {0, 1, 1, 2, 2}});
}

// The snapshot's last entry is committed, so it matches the leader's.
TEST_P(RaftConformance, FollowerKeepsItsLogForAPrefixInsideItsSnapshot) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 3, .index0 = 5, .log = {3, 3, 3}},
                                  .request = {.term = 4, .prev = 4, .prevTerm = 3, .entries = {3}},
                                  .logAfter = {3, 3, 3}});
}

TEST_P(RaftConformance, FollowerCutsItsLogAtTheFirstConflict) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 2, .log = {0, 1, 1, 1}},
                                  .request = {.term = 2, .prev = 1, .prevTerm = 1, .entries = {1, 2}},
                                  .success = true,
                                  .logAfter = {0, 1, 1, 2}});
}

TEST_P(RaftConformance, FollowerDropsTheLongerStaleTailAfterAConflict) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 1, .log = {0, 1, 1, 1, 1, 1}},
                                  .request = {.term = 2, .prev = 1, .prevTerm = 1, .entries = {2}},
                                  .success = true,
                                  .logAfter = {0, 1, 2}});
}

TEST_P(RaftConformance, FollowerKeepsWhatFollowsALateRequest) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 1, .log = {0, 1, 1, 1}},
                                  .request = {.term = 1, .prev = 0, .prevTerm = 0, .entries = {1}},
                                  .success = true,
                                  .logAfter = {0, 1, 1, 1}});
}

TEST_P(RaftConformance, FollowerAppendsAfterACompactedPrefix) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 3, .index0 = 5, .log = {3, 3}},
                                  .request = {.term = 3, .prev = 6, .prevTerm = 3, .entries = {3, 3}},
                                  .success = true,
                                  .logAfter = {3, 3, 3, 3}});
}

TEST_P(RaftConformance, FollowerTakesTheLaterTermOfAnAppendWithNoVote) {
  ExpectAppendAnswer(GetParam(), {.follower = {.term = 1, .votedFor = 2, .log = {0, 1}},
                                  .request = {.term = 3, .prev = 1, .prevTerm = 1, .entries = {3}},
                                  .success = true,
                                  .logAfter = {0, 1, 3}});
}

// A voter's answers to RequestVote, one after the other, and the term and vote it saved after
// them. The voter is in term 2 with log terms {0, 1, 2} (last index 2, last term 2).
struct VoteRequest {
  int64_t term, candidate, lastIndex, lastTerm;
  bool granted;
  int64_t replyTerm;
};
void ExpectVotes(const Impl& impl, int64_t votedFor, const std::vector<VoteRequest>& reqs, int64_t termAfter,
                 int64_t votedForAfter) {
  OnePeer(impl, {.term = 2, .votedFor = votedFor, .log = {0, 1, 2}}, [&](ScriptedPeer& p) {
    for (const VoteRequest& r : reqs) {
      raftapi::RequestVoteReply reply = p.Vote({r.term, r.candidate, r.lastIndex, r.lastTerm});
      EXPECT_EQ(reply.VoteGranted, r.granted);
      EXPECT_EQ(reply.Term, r.replyTerm);
    }
    State s = p.Saved();
    EXPECT_EQ(s.currentTerm, termAfter);
    EXPECT_EQ(s.votedFor, votedForAfter);
  });
}

TEST_P(RaftConformance, VoterRefusesACandidateBehindItsLogButTakesItsTerm) {
  ExpectVotes(GetParam(), -1, {{5, 1, 5, 1, false, 5}}, 5, -1);
}

TEST_P(RaftConformance, VoterGrantsAnUpToDateCandidate) {
  ExpectVotes(GetParam(), -1, {{2, 1, 2, 2, true, 2}}, 2, 1);
}

TEST_P(RaftConformance, VoterGrantsALaterLastTermWithAShorterLog) {
  ExpectVotes(GetParam(), -1, {{3, 1, 1, 3, true, 3}}, 3, 1);
}

TEST_P(RaftConformance, VoterGrantsARepeatedRequestAgain) {
  ExpectVotes(GetParam(), -1, {{2, 1, 2, 2, true, 2}, {2, 1, 2, 2, true, 2}}, 2, 1);
}

TEST_P(RaftConformance, VoterRefusesASecondCandidateOfTheTerm) {
  ExpectVotes(GetParam(), -1, {{2, 1, 2, 2, true, 2}, {2, 2, 9, 2, false, 2}}, 2, 1);
}

TEST_P(RaftConformance, VoterThatVotedForItselfRefuses) {
  ExpectVotes(GetParam(), 0, {{2, 1, 3, 2, false, 2}}, 2, 0);
}

TEST_P(RaftConformance, VoterRefusesTheSameLastTermWithAShorterLog) {
  ExpectVotes(GetParam(), -1, {{3, 1, 1, 2, false, 3}}, 3, -1);
}

TEST_P(RaftConformance, VoterRefusesAStaleTerm) {
  ExpectVotes(GetParam(), -1, {{1, 1, 9, 9, false, 2}}, 2, -1);
}

// A follower commits no further than the last entry a request carried (its previous index for
// a heartbeat), whatever the leader's commit index says, and saves its state on success.
void ExpectCommitsNoFurtherThan(const Impl& impl, int64_t prev, const std::vector<int64_t>& entries) {
  OnePeer(impl, {.term = 1, .log = {0, 1, 1, 1, 1}}, [&](ScriptedPeer& p) {
    p.persister().Save("", "");  // so that the next save shows
    ASSERT_TRUE(p.Append(AppendArgs(1, prev, 1, entries, 4)).Success);
    EXPECT_EQ(Terms(p.Saved().log), (std::vector<int64_t>{0, 1, 1, 1, 1}));
    ASSERT_TRUE(p.WaitApplied(2));
    for (int64_t index = 1; index <= 2; ++index) {
      const raftapi::ApplyMsg m = p.Applied()[index - 1];
      EXPECT_TRUE(m.CommandValid);
      EXPECT_EQ(m.CommandIndex, index);
      EXPECT_EQ(m.Command, labgob::Any(Cmd{index * 1000 + 1}));
    }
    EXPECT_FALSE(p.WaitApplied(3, util::milliseconds(200)))
        << "applied index " << p.Applied().back().CommandIndex;
  });
}

TEST_P(RaftConformance, FollowerCommitsNoFurtherThanAHeartbeatsPreviousIndex) {
  ExpectCommitsNoFurtherThan(GetParam(), 2, {});
}

TEST_P(RaftConformance, FollowerCommitsNoFurtherThanTheEntriesSent) {
  ExpectCommitsNoFurtherThan(GetParam(), 1, {1});
}

// A follower's commit index never goes back: a request that carries less than an earlier one
// did leaves it where the earlier one put it, although its LeaderCommit is higher. The peer
// shows its commit index once it leads, in the LeaderCommit of its heartbeats.
TEST_P(RaftConformance, FollowerCommitIndexNeverGoesBack) {
  OnePeer(GetParam(), {.term = 1}, [](ScriptedPeer& p) {
    ASSERT_TRUE(p.Append(AppendArgs(1, 0, 0, {1, 1, 1, 1}, 3)).Success);
    ASSERT_TRUE(p.WaitApplied(3));
    ASSERT_TRUE(p.Append(AppendArgs(1, 0, 0, {1}, 4)).Success);
    ASSERT_GT(p.Elect(), 1);
    auto heartbeat = p.Take(AppendTo(1));
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->append.LeaderCommit, 3) << "the commit index went back";
  });
}

// A vote is saved before it is answered, so a peer that crashes right after granting it does
// not vote again in that term for someone else.
TEST_P(RaftConformance, GrantedVoteIsSavedBeforeTheReplyAndSurvivesACrash) {
  OnePeer(GetParam(), {.term = 2, .log = {0, 1}}, [](ScriptedPeer& p) {
    raftapi::RequestVoteReply reply = p.Vote({3, 1, 1, 1});
    ASSERT_TRUE(reply.VoteGranted);
    EXPECT_EQ(reply.Term, 3);
    State s = p.Saved();
    EXPECT_EQ(s.currentTerm, 3);
    EXPECT_EQ(s.votedFor, 1) << "the vote was answered before it was saved";
    p.Restart();
    EXPECT_FALSE(p.Vote({3, 2, 1, 1}).VoteGranted) << "voted for two candidates in term 3 across a crash";
    EXPECT_TRUE(p.Vote({3, 1, 1, 1}).VoteGranted) << "refused the candidate it had voted for";
    EXPECT_EQ(p.Saved().votedFor, 1);
  });
}

// Whether the apply messages cover every index from 1 to `last`, in order: each command the
// one after the message before it, a snapshot only beyond what was delivered.
bool CoversInOrder(const std::vector<raftapi::ApplyMsg>& msgs, int64_t last) {
  int64_t at = 0;
  for (const auto& m : msgs) {
    if (m.SnapshotValid) {
      if (m.SnapshotIndex <= at) return false;
      at = m.SnapshotIndex;
    } else if (m.CommandIndex == at + 1) {
      at = m.CommandIndex;
    } else {
      return false;
    }
  }
  return at == last;
}

// InstallSnapshot on a follower in term 1 that voted for member 1, with entries 1 to 5 of
// term 1.
void OnFollowerWithFiveEntries(const Impl& impl, const Script& script) {
  OnePeer(impl, {.term = 1, .votedFor = 1, .log = {0, 1, 1, 1, 1, 1}}, script);
}

TEST_P(RaftConformance, FollowerDeliversNothingOfASnapshotOlderThanItApplied) {
  OnFollowerWithFiveEntries(GetParam(), [](ScriptedPeer& p) {
    ASSERT_TRUE(p.Append(AppendArgs(1, 5, 1, {}, 5)).Success);
    ASSERT_TRUE(p.WaitApplied(5));
    EXPECT_EQ(p.Install({1, 1, 3, 1, "old"}).Term, 1);
    ASSERT_TRUE(p.Append(AppendArgs(1, 5, 1, {1}, 6)).Success);
    ASSERT_TRUE(p.WaitApplied(6));
    EXPECT_TRUE(CoversInOrder(p.Applied(), 6)) << "a snapshot at 3 was delivered after index 5";
    State s = p.Saved();
    EXPECT_EQ(s.index0 + static_cast<int64_t>(s.log.size()) - 1, 6) << "entries after 3 were dropped";
  });
}

TEST_P(RaftConformance, FollowerDeliversASnapshotBeyondItsLogAndGoesOnAfterIt) {
  OnFollowerWithFiveEntries(GetParam(), [](ScriptedPeer& p) {
    EXPECT_EQ(p.Install({1, 1, 10, 1, "through 10"}).Term, 1);
    ASSERT_TRUE(p.WaitApplied(1));
    raftapi::ApplyMsg m = p.Applied()[0];
    EXPECT_TRUE(m.SnapshotValid);
    EXPECT_EQ(m.SnapshotIndex, 10);
    EXPECT_EQ(m.SnapshotTerm, 1);
    EXPECT_EQ(m.Snapshot, "through 10");
    EXPECT_TRUE(p.WaitSaved([](const State& s) { return s.index0 == 10; }));
    EXPECT_EQ(p.SavedSnapshot(), "through 10");
    ASSERT_TRUE(p.Append(AppendArgs(1, 10, 1, {1}, 11)).Success);
    ASSERT_TRUE(p.WaitApplied(2));
    EXPECT_EQ(p.Applied()[1].CommandIndex, 11);
  });
}

TEST_P(RaftConformance, FollowerKeepsTheEntriesAfterASnapshotItsLogGoesPast) {
  OnFollowerWithFiveEntries(GetParam(), [](ScriptedPeer& p) {
    EXPECT_EQ(p.Install({1, 1, 3, 1, "through 3"}).Term, 1);
    // The log still reaches index 5: the leader's next request matches there.
    ASSERT_TRUE(p.Append(AppendArgs(1, 5, 1, {}, 5)).Success);
    for (util::TimePoint deadline = util::Now() + util::seconds(5);
         !CoversInOrder(p.Applied(), 5) && util::Now() < deadline;)
      p.WaitApplied(p.Applied().size() + 1, util::milliseconds(100));
    EXPECT_TRUE(CoversInOrder(p.Applied(), 5)) << p.Applied().size() << " messages do not cover 1 to 5";
  });
}

TEST_P(RaftConformance, FollowerIgnoresAStaleLeadersSnapshot) {
  OnFollowerWithFiveEntries(GetParam(), [](ScriptedPeer& p) {
    ASSERT_TRUE(p.Append(AppendArgs(2, 5, 1, {})).Success);  // now in term 2
    EXPECT_EQ(p.Install({1, 1, 10, 1, "stale"}).Term, 2);
    EXPECT_FALSE(p.WaitApplied(1, util::milliseconds(200))) << "a stale leader's snapshot was delivered";
    EXPECT_EQ(Terms(p.Saved().log), (std::vector<int64_t>{0, 1, 1, 1, 1, 1}));
  });
}

TEST_P(RaftConformance, FollowerTakesTheLaterTermOfASnapshotWithNoVote) {
  OnFollowerWithFiveEntries(GetParam(), [](ScriptedPeer& p) {
    EXPECT_EQ(p.Install({4, 1, 10, 3, "through 10"}).Term, 4);
    ExpectFollowerOf(p, 4, -1);
  });
}

// ---- the candidate ----

// A candidate asks every member for its vote, in a term one above its own, with the index and
// term of its last entry; it leads once a majority granted it, and its term and vote for
// itself are saved by then.
void ExpectAsksEveryMemberAndLeads(const Impl& impl, const Seed& seed, int64_t lastIndex, int64_t lastTerm) {
  OnePeer(impl, seed, [&](ScriptedPeer& p) {
    std::vector<std::shared_ptr<const HeldCall>> votes;
    for (int j = 1; j < seed.n; ++j) {
      auto v = p.Take(VoteTo(j));
      ASSERT_NE(v, nullptr) << "no RequestVote to member " << j;
      EXPECT_EQ(v->vote.Term, seed.term + 1);
      EXPECT_EQ(v->vote.CandidateId, 0);
      EXPECT_EQ(v->vote.LastLogIndex, lastIndex);
      EXPECT_EQ(v->vote.LastLogTerm, lastTerm);
      votes.push_back(v);
    }
    const int64_t term = seed.term + 1;
    // A majority with its own vote: half the others.
    for (int k = 0; k < (seed.n - 1) / 2; ++k) p.Answer(*votes[k], Grant(*votes[k]));
    auto heartbeat = p.Take(AppendTo());
    ASSERT_NE(heartbeat, nullptr) << "a candidate with a majority did not lead";
    EXPECT_EQ(heartbeat->append.Term, term);
    EXPECT_EQ(heartbeat->append.LeaderId, 0);
    EXPECT_EQ(heartbeat->saved.currentTerm, term) << "led before its term was saved";
    EXPECT_EQ(heartbeat->saved.votedFor, 0) << "led before its vote for itself was saved";
    EXPECT_EQ(p.rf().GetState(), (std::pair<int64_t, bool>{term, true}));
  });
}

TEST_P(RaftConformance, CandidateAsksEveryMemberAndLeadsWithAMajorityOfThree) {
  ExpectAsksEveryMemberAndLeads(GetParam(), {.n = 3, .term = 2, .log = {0, 1, 2, 2}}, 3, 2);
}

TEST_P(RaftConformance, CandidateWithACompactedLogAsksEveryMemberAndLeadsWithAMajorityOfFive) {
  ExpectAsksEveryMemberAndLeads(GetParam(), {.n = 5, .term = 4, .index0 = 5, .log = {3}}, 5, 3);
}

// What a candidate counts: only granted votes of its current election, only while it is a
// candidate; a reply with a later term makes it a follower of that term. The candidate stands
// in a group of n from term 2, log terms {0, 1, 2}.
void OnCandidate(const Impl& impl, int n, const Script& script) {
  OnePeer(impl, {.n = n, .term = 2, .log = {0, 1, 2}}, script);
}

TEST_P(RaftConformance, CandidateDoesNotLeadWithTwoVotesOfFive) {
  OnCandidate(GetParam(), 5, [](ScriptedPeer& p) {
    p.Disconnect(3);
    p.Disconnect(4);
    auto v1 = p.Take(VoteTo(1));
    auto v2 = p.Take(VoteTo(2));
    ASSERT_TRUE(v1 && v2);
    p.Answer(*v1, Grant(*v1));
    p.Answer(*v2, Refuse(*v2));
    ExpectStandsAgain(p, p.LastSeq(), v1->vote.Term);
  });
}

TEST_P(RaftConformance, CandidateDoesNotCountARefusal) {
  OnCandidate(GetParam(), 3, [](ScriptedPeer& p) {
    auto v1 = p.Take(VoteTo(1));
    auto v2 = p.Take(VoteTo(2));
    ASSERT_TRUE(v1 && v2);
    p.Answer(*v1, Refuse(*v1));
    p.Answer(*v2, Refuse(*v2));
    ExpectStandsAgain(p, p.LastSeq(), v1->vote.Term);
  });
}

TEST_P(RaftConformance, CandidateDoesNotCountALostRequest) {
  OnCandidate(GetParam(), 3, [](ScriptedPeer& p) {
    auto v1 = p.Take(VoteTo(1));
    auto v2 = p.Take(VoteTo(2));
    ASSERT_TRUE(v1 && v2);
    p.Drop(1);
    p.Drop(2);
    ExpectStandsAgain(p, p.LastSeq(), v1->vote.Term);
  });
}

TEST_P(RaftConformance, CandidateDoesNotCountAVoteOfItsEarlierElection) {
  OnCandidate(GetParam(), 3, [](ScriptedPeer& p) {
    auto old = p.Take(VoteTo(1));
    ASSERT_NE(old, nullptr);
    const int64_t term = old->vote.Term;
    auto next = p.Take([term](const HeldCall& c) { return c.IsVote() && c.vote.Term > term; });
    ASSERT_NE(next, nullptr) << "the candidate did not stand again";
    p.Answer(*old, Grant(*old));  // late: the candidate is in a later term now
    ExpectStandsAgain(p, p.LastSeq(), next->vote.Term);
  });
}

// A grant after it does not make it lead either.
TEST_P(RaftConformance, CandidateFollowsALaterTermInARefusalWithNoVote) {
  OnCandidate(GetParam(), 3, [](ScriptedPeer& p) {
    auto v1 = p.Take(VoteTo(1));
    auto v2 = p.Take(VoteTo(2));
    ASSERT_TRUE(v1 && v2);
    const int64_t term = v1->vote.Term;
    p.Answer(*v1, raftapi::RequestVoteReply{term + 5, false});
    ExpectFollowerOf(p, term + 5, -1);
    p.Answer(*v2, Grant(*v2));
    ExpectStandsAgain(p, p.LastSeq(), term + 5);
  });
}

// A grant after it does not make it lead.
TEST_P(RaftConformance, CandidateFollowsTheLeaderOfItsTerm) {
  OnCandidate(GetParam(), 3, [](ScriptedPeer& p) {
    auto v1 = p.Take(VoteTo(1));
    auto v2 = p.Take(VoteTo(2));
    ASSERT_TRUE(v1 && v2);
    const int64_t term = v1->vote.Term;
    raftapi::AppendEntriesArgs a = AppendArgs(term, 2, 2, {});
    a.LeaderId = 2;
    ASSERT_TRUE(p.Append(a).Success);
    p.Answer(*v1, Grant(*v1));
    ExpectStandsAgain(p, p.LastSeq(), term);
  });
}

// ---- the leader ----

// Once elected, a leader sends every member an empty AppendEntries after its last entry, and
// goes on sending them while idle; Start appends in its term, saves, and sends the entry.
TEST_P(RaftConformance, LeaderAssertsItselfAndSendsItsEntries) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1, 1}}, [](ScriptedPeer& p) {
    const int64_t term = p.Elect();
    ASSERT_GT(term, 1);
    for (int j = 1; j < 3; ++j) {
      auto h = p.Take(AppendTo(j));
      ASSERT_NE(h, nullptr) << "no heartbeat to member " << j;
      EXPECT_EQ(h->append.Term, term);
      EXPECT_EQ(h->append.LeaderId, 0);
      EXPECT_EQ(h->append.PrevLogIndex, 2);
      EXPECT_EQ(h->append.PrevLogTerm, 1);
      EXPECT_TRUE(h->append.Entries.empty());
      EXPECT_EQ(h->append.LeaderCommit, 0);
      p.Answer(*h, Accept(*h));
      EXPECT_NE(p.Take(AppendAfter(h->seq, j)), nullptr) << "an idle leader stopped sending to member " << j;
    }
    auto [index, startTerm, ok] = p.rf().Start(Cmd{7});
    ASSERT_TRUE(ok);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(startTerm, term);
    EXPECT_TRUE(p.WaitSaved([&](const State& s) {
      return s.index0 + static_cast<int64_t>(s.log.size()) - 1 == 3 && s.log.back().Term == term &&
             s.log.back().Command == labgob::Any(Cmd{7});
    })) << "the leader did not save its new entry";
    for (int j = 1; j < 3; ++j) {
      auto a = p.Take(
          AppendAfter(0, j, [](const raftapi::AppendEntriesArgs& args) { return LastSent(args) == 3; }));
      ASSERT_NE(a, nullptr) << "the entry did not go to member " << j;
      // A heartbeat after index 3 means the leader counts the member as holding an entry it was
      // never sent.
      ASSERT_FALSE(a->append.Entries.empty())
          << "the entry did not go to member " << j << ", which the leader "
          << "now counts as holding it";
      EXPECT_EQ(a->append.Entries.back().Term, term);
      EXPECT_EQ(a->append.Entries.back().Command, labgob::Any(Cmd{7}));
    }
  });
}

// The peer elected leader, the members in `cut` cut off. Its first AppendEntries stay held,
// so that no reply reaches it but the ones a test gives. Returns its term.
int64_t ElectLeader(ScriptedPeer& p, const std::vector<int>& cut) {
  for (int j : cut) p.Disconnect(j);
  return p.Elect();
}

// How long a leader is watched for something it must not do: its AppendEntries in that time,
// a few heartbeats' worth, show what it made of the replies given before.
constexpr auto kWatch = util::milliseconds(600);

// Runs check on every AppendEntries to member `to` (-1: any) that arrives within kWatch after
// request seq; fails if none arrives.
void WatchAppends(ScriptedPeer& p, int64_t seq, int to,
                  const std::function<void(const raftapi::AppendEntriesArgs&)>& check) {
  int seen = 0;
  for (util::TimePoint end = util::Now() + kWatch; util::Now() < end; ++seen) {
    auto a = p.Take(AppendAfter(seq, to), end - util::Now());
    if (a == nullptr) break;
    check(a->append);
    seq = a->seq;
  }
  EXPECT_GT(seen, 0) << "the leader sent nothing for " << util::FormatDuration(kWatch);
}

// The earliest AppendEntries to member `to` after request seq whose last entry sent is `last`,
// taken and held.
std::shared_ptr<const HeldCall> Carrying(ScriptedPeer& p, int to, int64_t seq, int64_t last) {
  return p.Take(
      AppendAfter(seq, to, [last](const raftapi::AppendEntriesArgs& a) { return LastSent(a) == last; }));
}

// What a leader makes of the replies to its AppendEntries: a success stands for the entries
// that request carried, whenever it arrives; a refusal moves nextIndex back, never below 1; a
// lost call or a reply of an earlier term moves nothing; it commits an entry of its own term
// stored on a majority, and earlier ones only with it.

TEST_P(RaftConformance, LeaderCreditsASuccessWithTheEntriesItsRequestCarriedNotItsLogEnd) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1}}, [](ScriptedPeer& p) {
    const int64_t term = ElectLeader(p, {2});
    ASSERT_GT(term, 0);
    p.rf().Start(Cmd{2});
    auto r = Carrying(p, 1, 0, 2);
    ASSERT_NE(r, nullptr);
    p.rf().Start(Cmd{3});
    p.rf().Start(Cmd{4});
    p.Answer(*r, Accept(*r));
    auto next = p.Take(AppendAfter(r->seq, 1, [](const raftapi::AppendEntriesArgs& a) {
      return a.PrevLogIndex != 1 || a.LeaderCommit != 0;
    }));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->append.PrevLogIndex, 2) << "nextIndex is not just past the entries the request carried";
    EXPECT_EQ(next->append.LeaderCommit, 2) << "committed what the follower was never sent";
  });
}

TEST_P(RaftConformance, LeaderMovesNeitherNextNorMatchIndexBackOnALateShorterSuccess) {
  OnePeer(GetParam(), {.n = 5, .term = 1, .log = {0, 1}}, [](ScriptedPeer& p) {
    ASSERT_GT(ElectLeader(p, {3, 4}), 0);
    p.rf().Start(Cmd{2});
    auto shorter = Carrying(p, 1, 0, 2);
    ASSERT_NE(shorter, nullptr);
    p.rf().Start(Cmd{3});
    p.rf().Start(Cmd{4});
    auto longer = Carrying(p, 1, 0, 4);
    ASSERT_NE(longer, nullptr);
    p.Answer(*longer, Accept(*longer));
    ASSERT_NE(p.Take(AppendAfter(longer->seq, 1,
                                 [](const raftapi::AppendEntriesArgs& a) { return a.PrevLogIndex == 4; })),
              nullptr)
        << "the success for index 4 did not move nextIndex to 5";
    p.Answer(*shorter, Accept(*shorter));
    WatchAppends(p, p.LastSeq(), 1, [](const raftapi::AppendEntriesArgs& a) {
      EXPECT_EQ(a.PrevLogIndex, 4) << "a late success moved nextIndex back";
    });
    // Member 2 makes three of five with the leader and member 1, if member 1 still counts
    // for index 4.
    auto two = Carrying(p, 2, 0, 4);
    ASSERT_NE(two, nullptr);
    p.Answer(*two, Accept(*two));
    EXPECT_NE(p.Take(AppendAfter(two->seq, -1,
                                 [](const raftapi::AppendEntriesArgs& a) { return a.LeaderCommit >= 4; })),
              nullptr)
        << "index 4 was not committed: a late success moved matchIndex back";
  });
}

TEST_P(RaftConformance, LeaderMovesNothingOnALostCall) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1, 1}}, [](ScriptedPeer& p) {
    p.Disconnect(2);
    ASSERT_GT(p.Elect(), 0);
    for (int k = 0; k < 3; ++k) {
      ASSERT_NE(p.Take(AppendTo(1)), nullptr);
      p.Drop(1);
    }
    WatchAppends(p, p.LastSeq(), 1, [](const raftapi::AppendEntriesArgs& a) {
      EXPECT_EQ(a.PrevLogIndex, 2) << "a lost call was taken for a refusal";
    });
  });
}

TEST_P(RaftConformance, LeaderMovesNothingOnARefusalOfAnEarlierTerm) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1, 1}}, [](ScriptedPeer& p) {
    const int64_t term = p.Elect();
    ASSERT_GT(term, 0);
    auto old = p.Take(AppendTo(1));
    ASSERT_NE(old, nullptr);
    // Member 2 leads the next term for a while; then the peer is elected again.
    raftapi::AppendEntriesArgs a = AppendArgs(term + 1, 2, 1, {});
    a.LeaderId = 2;
    ASSERT_TRUE(p.Append(a).Success);
    const int64_t again = p.Elect();
    ASSERT_GT(again, term + 1);
    p.Answer(*old, Reject(*old));
    WatchAppends(p, p.LastSeq(), 1, [&](const raftapi::AppendEntriesArgs& args) {
      EXPECT_EQ(args.PrevLogIndex, 2) << "a refusal of term " << term << " moved nextIndex in term " << again;
    });
  });
}

TEST_P(RaftConformance, LeaderBacksUpAtMostOneEntryPerRefusalNeverBelowOne) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1, 1}}, [](ScriptedPeer& p) {
    p.Disconnect(2);
    ASSERT_GT(p.Elect(), 0);
    int64_t lowest = 3;
    int atOne = 0;
    for (int k = 0; k < 60 && atOne < 3; ++k) {
      auto a = p.Take(AppendTo(1));
      ASSERT_NE(a, nullptr);
      const raftapi::AppendEntriesArgs& args = a->append;
      ASSERT_GE(args.PrevLogIndex, 0) << "nextIndex went below 1";
      EXPECT_GE(args.PrevLogIndex, lowest - 2) << "nextIndex went back by more than a refusal";
      EXPECT_EQ(LastSent(args), 2) << "the request does not carry every entry from nextIndex on";
      lowest = std::min(lowest, args.PrevLogIndex + 1);
      if (args.PrevLogIndex == 0) ++atOne;
      p.Answer(*a, Reject(*a));
    }
    EXPECT_EQ(atOne, 3) << "nextIndex did not reach 1";
    EXPECT_EQ(p.Take(InstallTo(1), util::milliseconds(0)), nullptr) << "sent a snapshot it does not have";
  });
}

TEST_P(RaftConformance, LeaderCommitsAnEarlierTermsEntriesOnlyWithOneOfItsOwn) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1, 1}}, [](ScriptedPeer& p) {
    ASSERT_GT(ElectLeader(p, {}), 0);
    for (int j = 1; j < 3; ++j) {  // both members hold indexes 1 and 2 now
      auto h = p.Take(AppendTo(j));
      ASSERT_NE(h, nullptr);
      p.Answer(*h, Accept(*h));
    }
    const int64_t seq = p.LastSeq();
    WatchAppends(p, seq, -1, [](const raftapi::AppendEntriesArgs& a) {
      EXPECT_EQ(a.LeaderCommit, 0) << "committed entries of term 1 by counting them";
    });
    EXPECT_TRUE(p.Applied().empty()) << "applied entries of term 1 without one of its own";
    p.rf().Start(Cmd{3});
    auto r = Carrying(p, 1, seq, 3);
    ASSERT_NE(r, nullptr);
    p.Answer(*r, Accept(*r));
    auto committed = p.Take(
        AppendAfter(r->seq, -1, [](const raftapi::AppendEntriesArgs& a) { return a.LeaderCommit > 0; }));
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(committed->append.LeaderCommit, 3);
    ASSERT_TRUE(p.WaitApplied(3));
    std::vector<raftapi::ApplyMsg> applied = p.Applied();
    EXPECT_TRUE(CoversInOrder(applied, 3));
    EXPECT_EQ(applied[2].Command, labgob::Any(Cmd{3}));
  });
}

TEST_P(RaftConformance, LeaderDoesNotCommitWithOneMemberOfFourHoweverOftenItSucceeds) {
  OnePeer(GetParam(), {.n = 5, .term = 1, .log = {0, 1}}, [](ScriptedPeer& p) {
    ASSERT_GT(ElectLeader(p, {3, 4}), 0);
    p.rf().Start(Cmd{2});
    auto first = Carrying(p, 1, 0, 2);
    ASSERT_NE(first, nullptr);
    auto second = Carrying(p, 1, first->seq, 2);
    ASSERT_NE(second, nullptr);
    p.Answer(*first, Accept(*first));
    p.Answer(*second, Accept(*second));
    ASSERT_NE(p.Take(AppendAfter(second->seq, 1,
                                 [](const raftapi::AppendEntriesArgs& a) { return a.PrevLogIndex == 2; })),
              nullptr);
    WatchAppends(p, p.LastSeq(), -1, [](const raftapi::AppendEntriesArgs& a) {
      EXPECT_EQ(a.LeaderCommit, 0) << "committed with one member of four";
    });
    auto two = Carrying(p, 2, 0, 2);
    ASSERT_NE(two, nullptr);
    p.Answer(*two, Accept(*two));
    EXPECT_NE(p.Take(AppendAfter(two->seq, -1,
                                 [](const raftapi::AppendEntriesArgs& a) { return a.LeaderCommit == 2; })),
              nullptr)
        << "two members of four and the leader did not commit";
  });
}

// A later term in a reply or a request makes a leader a follower of that term, saved with the
// vote it then gave (none, or to the candidate it granted). `meet` shows the leader, elected
// in a group of three from term 1 with log terms {0, 1}, the later term.
void ExpectStepsDown(const Impl& impl, int64_t votedForAfter,
                     const std::function<void(ScriptedPeer&, int64_t later)>& meet) {
  OnePeer(impl, {.n = 3, .term = 1, .log = {0, 1}}, [&](ScriptedPeer& p) {
    const int64_t term = p.Elect();
    ASSERT_GT(term, 0);
    meet(p, term + 3);
    ExpectFollowerOf(p, term + 3, votedForAfter);
  });
}

TEST_P(RaftConformance, LeaderStepsDownOnALaterTermInAnAppendEntriesReply) {
  ExpectStepsDown(GetParam(), -1, [](ScriptedPeer& p, int64_t later) {
    auto a = p.Take(AppendTo(1));
    ASSERT_NE(a, nullptr);
    p.Answer(*a, raftapi::AppendEntriesReply{later, false});
  });
}

TEST_P(RaftConformance, LeaderStepsDownOnALaterTermInARequestVoteItGrants) {
  ExpectStepsDown(GetParam(), 2, [](ScriptedPeer& p, int64_t later) {
    EXPECT_TRUE(p.Vote({later, 2, 1, 1}).VoteGranted);
  });
}

TEST_P(RaftConformance, LeaderStepsDownOnALaterTermInARequestVoteItRefuses) {
  ExpectStepsDown(GetParam(), -1, [](ScriptedPeer& p, int64_t later) {
    EXPECT_FALSE(p.Vote({later, 2, 0, 0}).VoteGranted);
  });
}

TEST_P(RaftConformance, LeaderStepsDownOnAnAppendEntriesFromTheNewLeader) {
  ExpectStepsDown(GetParam(), -1, [](ScriptedPeer& p, int64_t later) {
    raftapi::AppendEntriesArgs a = AppendArgs(later, 1, 1, {});
    a.LeaderId = 2;
    EXPECT_TRUE(p.Append(a).Success);
  });
}

// The next request to member 1, which refuses every AppendEntries until the snapshot comes;
// null if 60 requests bring none. Each AppendEntries passes `check` first.
std::shared_ptr<const HeldCall> RefuseUntilSnapshot(
    ScriptedPeer& p, const std::function<void(const raftapi::AppendEntriesArgs&)>& check = {}) {
  for (int k = 0; k < 60; ++k) {
    auto next = p.Take([](const HeldCall& c) { return c.to == 1; });
    if (next == nullptr) return nullptr;
    if (next->IsInstall()) return next;
    if (check) check(next->append);
    p.Answer(*next, Reject(*next));
  }
  return nullptr;
}

// A leader whose nextIndex for a member falls to the start of its log, which begins after its
// snapshot, sends that snapshot: `then` goes on from there. The leader, in a group of three
// with member 2 cut off, holds a snapshot through index 3 (term 1), then index 4.
void OnSnapshotSentToAMemberBehind(
    const Impl& impl, const std::function<void(ScriptedPeer&, const HeldCall&, int64_t term)>& then) {
  OnePeer(impl, {.n = 3, .term = 1, .index0 = 3, .log = {1, 1}}, [&](ScriptedPeer& p) {
    p.Disconnect(2);
    const int64_t term = p.Elect();
    ASSERT_GT(term, 0);
    auto install = RefuseUntilSnapshot(p, [](const raftapi::AppendEntriesArgs& a) {
      EXPECT_GE(a.PrevLogIndex, 3) << "sent an entry its snapshot covers";
    });
    ASSERT_NE(install, nullptr) << "refusals did not lead to the snapshot";
    EXPECT_EQ(install->install.Term, term);
    EXPECT_EQ(install->install.LeaderId, 0);
    EXPECT_EQ(install->install.LastIncludedIndex, 3);
    EXPECT_EQ(install->install.LastIncludedTerm, 1);
    EXPECT_EQ(install->install.Data, SnapshotAt(3));
    then(p, *install, term);
  });
}

TEST_P(RaftConformance, LeaderSendsItsSnapshotToAMemberBehindItAndGoesOnAfterIt) {
  OnSnapshotSentToAMemberBehind(GetParam(), [](ScriptedPeer& p, const HeldCall& install, int64_t term) {
    p.Answer(install, raftapi::InstallSnapshotReply{term});
    auto a = p.Take(AppendAfter(install.seq, 1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->append.PrevLogIndex, 3);
    EXPECT_EQ(a->append.PrevLogTerm, 1);
    p.Answer(*a, Accept(*a));
    EXPECT_NE(p.Take(AppendAfter(
                  a->seq, 1, [](const raftapi::AppendEntriesArgs& args) { return args.PrevLogIndex == 4; })),
              nullptr)
        << "the member's success after the snapshot did not move nextIndex";
  });
}

TEST_P(RaftConformance, LeaderSendsALostSnapshotAgain) {
  OnSnapshotSentToAMemberBehind(GetParam(), [](ScriptedPeer& p, const HeldCall&, int64_t) {
    p.Drop(1);
    EXPECT_NE(RefuseUntilSnapshot(p), nullptr) << "the lost snapshot was not sent again";
  });
}

TEST_P(RaftConformance, LeaderStepsDownOnALaterTermInAnInstallSnapshotReply) {
  OnSnapshotSentToAMemberBehind(GetParam(), [](ScriptedPeer& p, const HeldCall& install, int64_t term) {
    p.Answer(install, raftapi::InstallSnapshotReply{term + 2});
    ExpectFollowerOf(p, term + 2, -1);
  });
}

// Entries past the snapshot committed: the snapshot still goes as it was taken, through index
// 3, not labelled with the commit index, which its state does not reach.
TEST_P(RaftConformance, LeaderSendsItsSnapshotAsTakenThoughItCommittedPastIt) {
  OnePeer(GetParam(), {.n = 3, .term = 1, .index0 = 3, .log = {1, 1}}, [](ScriptedPeer& p) {
    const int64_t term = p.Elect();
    ASSERT_GT(term, 0);
    auto [index, startTerm, ok] = p.rf().Start(Cmd{7});
    ASSERT_TRUE(ok);
    ASSERT_EQ(index, 5);
    // Member 2 takes everything until the leader's commit index reaches the new entry...
    for (int64_t seq = 0;;) {
      auto a = p.Take(AppendAfter(seq, 2));
      ASSERT_NE(a, nullptr) << "the leader stopped sending to a member that takes its entries";
      if (a->append.LeaderCommit >= index) break;
      p.Answer(*a, Accept(*a));
      seq = a->seq;
    }
    // ... and member 1 refuses everything until the snapshot comes.
    auto install = RefuseUntilSnapshot(p);
    ASSERT_NE(install, nullptr) << "refusals did not lead to the snapshot";
    EXPECT_EQ(install->install.LastIncludedIndex, 3);
    EXPECT_EQ(install->install.LastIncludedTerm, 1);
    EXPECT_EQ(install->install.Data, SnapshotAt(3));
  });
}

}  // namespace
}  // namespace raftbench
