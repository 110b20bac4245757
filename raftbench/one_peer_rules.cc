// The rules every Raft peer keeps, on one peer whose group the test plays (ScriptedPeer): what
// it does with each request it gets and each reply to its own, as follower, candidate and
// leader. Part of the conformance suite (raft_conformance.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

raftapi::AppendEntriesArgs AppendArgs(int64_t term, int64_t prev, int64_t prevTerm,
                                      const std::vector<int64_t>& entries, int64_t leaderCommit = 0) {
  raftapi::AppendEntriesArgs args;
  args.Term = term;
  args.LeaderId = 1;
  args.PrevLogIndex = prev;
  args.PrevLogTerm = prevTerm;
  for (size_t k = 0; k < entries.size(); ++k) {
    args.Entries.push_back(SeedEntry(entries[k], prev + 1 + static_cast<int64_t>(k)));
  }
  args.LeaderCommit = leaderCommit;
  return args;
}

// A peer in `term` with the log `terms` from index0 on, its snapshot (if any) at index0.
std::unique_ptr<ScriptedPeer> Lone(const Impl& impl, int64_t term, int64_t votedFor, int64_t index0,
                                   const std::vector<int64_t>& terms) {
  State s;
  s.currentTerm = term;
  s.votedFor = votedFor;
  s.index0 = index0;
  s.snapshotIndex = index0;
  s.snapshotTerm = terms.at(0);
  s.log = SeedLog(index0, terms);
  return std::make_unique<ScriptedPeer>(
      impl, [](const std::string& msg) { ADD_FAILURE() << msg; }, ScriptedSetup{.state = s});
}

// A follower's answer to AppendEntries: which entries it keeps, and where a refusal tells the
// leader to go on. A hint with the leader's term + 1 means "resume at ConflictFirst"; any other
// names the term of the follower's last entry and the first index of its final run of it.
TEST_P(RaftConformance, AppendEntriesMatchesTruncatesAndHints) {
  struct Follower {
    int64_t term = 0, index0 = 0;
    std::vector<int64_t> log;  // terms of the entries from index0 on
  };
  struct Request {
    int64_t term = 0, prev = 0, prevTerm = 0;
    std::vector<int64_t> entries;  // terms of the entries sent after prev
  };
  struct Reply {
    bool success = false;
    int64_t conflictTerm = 0, conflictFirst = 0;
    bool conflictValid = false;
  };
  const struct {
    const char* name;
    Follower follower;
    Request request;
    Reply want;
    std::vector<int64_t> logAfter;
  } cases[] = {
      {.name = "stale leader is refused without a hint",
       .follower = {.term = 3, .log = {0, 1, 3}},
       .request = {.term = 2, .prev = 2, .prevTerm = 3},
       .want = {.success = false},
       .logAfter = {0, 1, 3}},
      {.name = "prefix beyond the log: resume at its end",
       .follower = {.term = 2, .log = {0, 1, 1, 2}},
       .request = {.term = 3, .prev = 5, .prevTerm = 2, .entries = {3}},
       .want = {.conflictTerm = 4, .conflictFirst = 4, .conflictValid = true},
       .logAfter = {0, 1, 1, 2}},
      {.name = "log too short by more: resume at its end",
       .follower = {.term = 1, .log = {0, 1, 1, 1, 1, 1}},
       .request = {.term = 2, .prev = 8, .prevTerm = 2, .entries = {2}},
       .want = {.conflictTerm = 3, .conflictFirst = 6, .conflictValid = true},
       .logAfter = {0, 1, 1, 1, 1, 1}},
      // Just past the snapshot, whose last entry is committed and so matches the leader's;
      // the log's end would send the leader's search back into the snapshot.
      {.name = "prefix inside the snapshot: resume after it",
       .follower = {.term = 3, .index0 = 5, .log = {3, 3, 3}},
       .request = {.term = 4, .prev = 4, .prevTerm = 3, .entries = {3}},
       .want = {.conflictTerm = 5, .conflictFirst = 6, .conflictValid = true},
       .logAfter = {3, 3, 3}},
      {.name = "mismatch: last term and first index of its final run",
       .follower = {.term = 2, .log = {0, 1, 1, 2, 2}},
       .request = {.term = 3, .prev = 2, .prevTerm = 2, .entries = {3}},
       .want = {.conflictTerm = 2, .conflictFirst = 3, .conflictValid = true},
       .logAfter = {0, 1, 1, 2, 2}},
      {.name = "mismatch inside a longer final run",
       .follower = {.term = 2, .log = {0, 1, 1, 1, 2, 2, 2}},
       .request = {.term = 3, .prev = 6, .prevTerm = 3, .entries = {3}},
       .want = {.conflictTerm = 2, .conflictFirst = 4, .conflictValid = true},
       .logAfter = {0, 1, 1, 1, 2, 2, 2}},
      {.name = "mismatch: the run's start never goes below index0 + 2",
       .follower = {.term = 1, .log = {0, 1, 1, 1, 1}},
       .request = {.term = 2, .prev = 4, .prevTerm = 2, .entries = {2}},
       .want = {.conflictTerm = 1, .conflictFirst = 2, .conflictValid = true},
       .logAfter = {0, 1, 1, 1, 1}},
      {.name = "conflict at the second entry cuts after the first",
       .follower = {.term = 2, .log = {0, 1, 1, 1}},
       .request = {.term = 2, .prev = 1, .prevTerm = 1, .entries = {1, 2}},
       .want = {.success = true},
       .logAfter = {0, 1, 1, 2}},
      {.name = "a late request leaves what follows in place",
       .follower = {.term = 1, .log = {0, 1, 1, 1}},
       .request = {.term = 1, .prev = 0, .prevTerm = 0, .entries = {1}},
       .want = {.success = true},
       .logAfter = {0, 1, 1, 1}},
      {.name = "appends after a compacted prefix",
       .follower = {.term = 3, .index0 = 5, .log = {3, 3}},
       .request = {.term = 3, .prev = 6, .prevTerm = 3, .entries = {3, 3}},
       .want = {.success = true},
       .logAfter = {3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Lone(GetParam(), c.follower.term, -1, c.follower.index0, c.follower.log);
    const Request& r = c.request;
    raftapi::AppendEntriesReply reply = f->Append(AppendArgs(r.term, r.prev, r.prevTerm, r.entries));
    EXPECT_EQ(reply.Success, c.want.success);
    EXPECT_EQ(reply.Term, std::max(c.follower.term, r.term));
    EXPECT_EQ(reply.ConflictValid, c.want.conflictValid);
    EXPECT_EQ(reply.ConflictTerm, c.want.conflictTerm);
    EXPECT_EQ(reply.ConflictFirst, c.want.conflictFirst);
    State s = f->Saved();
    EXPECT_EQ(s.index0, c.follower.index0);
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
    auto f = Lone(GetParam(), 2, c.votedFor, 0, {0, 1, 2});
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
    auto f = Lone(GetParam(), 1, -1, 0, {0, 1, 1, 1, 1});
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
  auto f = Lone(GetParam(), 1, -1, 0, {0});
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
  auto f = Lone(GetParam(), 2, -1, 0, {0, 1});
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
