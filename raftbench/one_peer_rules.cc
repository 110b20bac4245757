// The rules every Raft peer keeps, on one peer whose group the test plays (ScriptedPeer): what
// it does with each request it gets and each reply to its own, as follower, candidate and
// leader. Part of the conformance suite (raft_conformance.h).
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

// ---- the follower ----

// A follower's answer to AppendEntries: whether it takes the entries, and which it keeps.
// (What a refusal tells the leader beyond that is each implementation's own.)
TEST_P(RaftConformance, AppendEntriesMatchesAndTruncates) {
  struct Follower {
    int64_t term = 0, votedFor = -1, index0 = 0;
    std::vector<int64_t> log;  // terms of the entries from index0 on
  };
  struct Request {
    int64_t term = 0, prev = 0, prevTerm = 0;
    std::vector<int64_t> entries;  // terms of the entries sent after prev
  };
  const struct {
    const char* name;
    Follower follower;
    Request request;
    std::optional<bool> success;  // none: either answer keeps the rule
    std::vector<int64_t> logAfter;
  } cases[] = {
      {.name = "a stale leader is refused and its entries are not stored",
       .follower = {.term = 3, .log = {0, 1, 3}},
       .request = {.term = 2, .prev = 2, .prevTerm = 3, .entries = {2}},
       .success = false,
       .logAfter = {0, 1, 3}},
      {.name = "a prefix beyond the log is refused",
       .follower = {.term = 2, .log = {0, 1, 1, 2}},
       .request = {.term = 3, .prev = 5, .prevTerm = 2, .entries = {3}},
       .success = false,
       .logAfter = {0, 1, 1, 2}},
      {.name = "another term at the previous index is refused and nothing is cut",
       .follower = {.term = 2, .log = {0, 1, 1, 2, 2}},
       .request = {.term = 3, .prev = 3, .prevTerm = 3, .entries = {3}},
       .success = false,
       .logAfter = {0, 1, 1, 2, 2}},
      // The snapshot's last entry is committed, so it matches the leader's.
      {.name = "a prefix inside the snapshot leaves the log as it is",
       .follower = {.term = 3, .index0 = 5, .log = {3, 3, 3}},
       .request = {.term = 4, .prev = 4, .prevTerm = 3, .entries = {3}},
       .logAfter = {3, 3, 3}},
      {.name = "a conflict at the second entry cuts after the first",
       .follower = {.term = 2, .log = {0, 1, 1, 1}},
       .request = {.term = 2, .prev = 1, .prevTerm = 1, .entries = {1, 2}},
       .success = true,
       .logAfter = {0, 1, 1, 2}},
      {.name = "a conflict followed by a longer stale tail: the tail goes too",
       .follower = {.term = 1, .log = {0, 1, 1, 1, 1, 1}},
       .request = {.term = 2, .prev = 1, .prevTerm = 1, .entries = {2}},
       .success = true,
       .logAfter = {0, 1, 2}},
      {.name = "a late request leaves what follows in place",
       .follower = {.term = 1, .log = {0, 1, 1, 1}},
       .request = {.term = 1, .prev = 0, .prevTerm = 0, .entries = {1}},
       .success = true,
       .logAfter = {0, 1, 1, 1}},
      {.name = "appends after a compacted prefix",
       .follower = {.term = 3, .index0 = 5, .log = {3, 3}},
       .request = {.term = 3, .prev = 6, .prevTerm = 3, .entries = {3, 3}},
       .success = true,
       .logAfter = {3, 3, 3, 3}},
      {.name = "a later term is taken, with no vote",
       .follower = {.term = 1, .votedFor = 2, .log = {0, 1}},
       .request = {.term = 3, .prev = 1, .prevTerm = 1, .entries = {3}},
       .success = true,
       .logAfter = {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Follower& f = c.follower;
    auto p = Scripted(GetParam(), {.term = f.term, .votedFor = f.votedFor, .index0 = f.index0, .log = f.log});
    const Request& r = c.request;
    raftapi::AppendEntriesReply reply = p->Append(AppendArgs(r.term, r.prev, r.prevTerm, r.entries));
    if (c.success) {
      EXPECT_EQ(reply.Success, *c.success);
    }
    EXPECT_EQ(reply.Term, std::max(f.term, r.term));
    State s = p->Saved();
    EXPECT_EQ(s.currentTerm, std::max(f.term, r.term));
    EXPECT_EQ(s.votedFor, r.term > f.term ? -1 : f.votedFor);
    EXPECT_EQ(s.index0, f.index0);
    EXPECT_EQ(Terms(s.log), c.logAfter);
  }
}

TEST_P(RaftConformance, VoteRules) {
  // One peer in term 2 with log terms {0, 1, 2} (last index 2, last term 2).
  struct Req {
    int64_t term, candidate, lastIndex, lastTerm;
    bool granted;
    int64_t replyTerm;
  };
  const struct {
    const char* name;
    int64_t votedFor;
    std::vector<Req> reqs;
    int64_t termAfter, votedForAfter;
  } cases[] = {
      {"higher term but a log behind: adopt the term, refuse", -1, {{5, 1, 5, 1, false, 5}}, 5, -1},
      {"up to date: granted", -1, {{2, 1, 2, 2, true, 2}}, 2, 1},
      {"a later last term with a shorter log: granted", -1, {{3, 1, 1, 3, true, 3}}, 3, 1},
      {"a repeated request is granted again", -1, {{2, 1, 2, 2, true, 2}, {2, 1, 2, 2, true, 2}}, 2, 1},
      {"a second candidate of the term is refused",
       -1,
       {{2, 1, 2, 2, true, 2}, {2, 2, 9, 2, false, 2}},
       2,
       1},
      {"already voted for itself", 0, {{2, 1, 3, 2, false, 2}}, 2, 0},
      {"same last term, shorter log", -1, {{3, 1, 1, 2, false, 3}}, 3, -1},
      {"stale term", -1, {{1, 1, 9, 9, false, 2}}, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Scripted(GetParam(), {.term = 2, .votedFor = c.votedFor, .log = {0, 1, 2}});
    for (const Req& r : c.reqs) {
      raftapi::RequestVoteReply reply = f->Vote({r.term, r.candidate, r.lastIndex, r.lastTerm});
      EXPECT_EQ(reply.VoteGranted, r.granted);
      EXPECT_EQ(reply.Term, r.replyTerm);
    }
    State s = f->Saved();
    EXPECT_EQ(s.currentTerm, c.termAfter);
    EXPECT_EQ(s.votedFor, c.votedForAfter);
  }
}

// A follower commits no further than the last entry a request carried (its previous index for
// a heartbeat), whatever the leader's commit index says, and saves its state on success.
TEST_P(RaftConformance, FollowerCommitsNoFurtherThanTheEntriesSent) {
  const struct {
    const char* name;
    int64_t prev;
    std::vector<int64_t> entries;
  } cases[] = {
      {"heartbeat", 2, {}},
      {"one entry", 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Scripted(GetParam(), {.term = 1, .log = {0, 1, 1, 1, 1}});
    f->persister().Save("", "");  // so that the next save shows
    ASSERT_TRUE(f->Append(AppendArgs(1, c.prev, 1, c.entries, 4)).Success);
    EXPECT_EQ(Terms(f->Saved().log), (std::vector<int64_t>{0, 1, 1, 1, 1}));
    ASSERT_TRUE(f->WaitApplied(2));
    for (int64_t index = 1; index <= 2; ++index) {
      const raftapi::ApplyMsg m = f->Applied()[index - 1];
      EXPECT_TRUE(m.CommandValid);
      EXPECT_EQ(m.CommandIndex, index);
      EXPECT_EQ(m.Command, labgob::Any(Cmd{index * 1000 + 1}));
    }
    EXPECT_FALSE(f->WaitApplied(3, util::milliseconds(200)))
        << "applied index " << f->Applied().back().CommandIndex;
  }
}

// A follower's commit index never goes back: a request that carries less than an earlier one
// did leaves it where the earlier one put it, although its LeaderCommit is higher. The peer
// shows its commit index once it leads, in the LeaderCommit of its heartbeats.
TEST_P(RaftConformance, FollowerCommitIndexNeverGoesBack) {
  auto f = Scripted(GetParam(), {.term = 1});
  ASSERT_TRUE(f->Append(AppendArgs(1, 0, 0, {1, 1, 1, 1}, 3)).Success);
  ASSERT_TRUE(f->WaitApplied(3));
  ASSERT_TRUE(f->Append(AppendArgs(1, 0, 0, {1}, 4)).Success);
  ASSERT_GT(f->Elect(), 1);
  auto heartbeat = f->Take(AppendTo(1));
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_EQ(heartbeat->append.LeaderCommit, 3) << "the commit index went back";
}

// A vote is saved before it is answered, so a peer that crashes right after granting it does
// not vote again in that term for someone else.
TEST_P(RaftConformance, GrantedVoteIsSavedBeforeTheReplyAndSurvivesACrash) {
  auto f = Scripted(GetParam(), {.term = 2, .log = {0, 1}});
  raftapi::RequestVoteReply reply = f->Vote({3, 1, 1, 1});
  ASSERT_TRUE(reply.VoteGranted);
  EXPECT_EQ(reply.Term, 3);
  State s = f->Saved();
  EXPECT_EQ(s.currentTerm, 3);
  EXPECT_EQ(s.votedFor, 1) << "the vote was answered before it was saved";
  f->Restart();
  EXPECT_FALSE(f->Vote({3, 2, 1, 1}).VoteGranted) << "voted for two candidates in term 3 across a crash";
  EXPECT_TRUE(f->Vote({3, 1, 1, 1}).VoteGranted) << "refused the candidate it had voted for";
  EXPECT_EQ(f->Saved().votedFor, 1);
}

}  // namespace
}  // namespace raftbench
