// The conflict hints of the lock-based and the event-driven peers (conflict_hints.h).
#include "raftbench/conflict_hints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "raftapi/raftapi.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/scripted_peer.h"
#include "util/clock.h"
#include "util/rand.h"

namespace raftbench {
namespace {

constexpr auto kElectionTimeout = util::milliseconds(1000);

int64_t RandCmd() { return util::RandIntn(int64_t{1} << 40); }

// The hint of a follower that refuses AppendEntries.
TEST_P(ConflictHints, FollowerSaysWhereItsLogDiffers) {
  struct Follower {
    int64_t term = 0, index0 = 0;
    std::vector<int64_t> log;  // terms of the entries from index0 on
  };
  struct Request {
    int64_t term = 0, prev = 0, prevTerm = 0;
    std::vector<int64_t> entries;  // terms of the entries sent after prev
  };
  struct Hint {
    int64_t conflictTerm = 0, conflictFirst = 0;
    bool conflictValid = false;
  };
  const struct {
    const char* name;
    Follower follower;
    Request request;
    Hint want;
  } cases[] = {
      {.name = "a stale leader gets no hint",
       .follower = {.term = 3, .log = {0, 1, 3}},
       .request = {.term = 2, .prev = 2, .prevTerm = 3},
       .want = {}},
      {.name = "prefix beyond the log: resume at its end",
       .follower = {.term = 2, .log = {0, 1, 1, 2}},
       .request = {.term = 3, .prev = 5, .prevTerm = 2, .entries = {3}},
       .want = {.conflictTerm = 4, .conflictFirst = 4, .conflictValid = true}},
      {.name = "log too short by more: resume at its end",
       .follower = {.term = 1, .log = {0, 1, 1, 1, 1, 1}},
       .request = {.term = 2, .prev = 8, .prevTerm = 2, .entries = {2}},
       .want = {.conflictTerm = 3, .conflictFirst = 6, .conflictValid = true}},
      // Just past the snapshot, whose last entry is committed and so matches the leader's;
      // the log's end would send the leader's search back into the snapshot.
      {.name = "prefix inside the snapshot: resume after it",
       .follower = {.term = 3, .index0 = 5, .log = {3, 3, 3}},
       .request = {.term = 4, .prev = 4, .prevTerm = 3, .entries = {3}},
       .want = {.conflictTerm = 5, .conflictFirst = 6, .conflictValid = true}},
      {.name = "mismatch: last term and first index of its final run",
       .follower = {.term = 2, .log = {0, 1, 1, 2, 2}},
       .request = {.term = 3, .prev = 2, .prevTerm = 2, .entries = {3}},
       .want = {.conflictTerm = 2, .conflictFirst = 3, .conflictValid = true}},
      {.name = "mismatch inside a longer final run",
       .follower = {.term = 2, .log = {0, 1, 1, 1, 2, 2, 2}},
       .request = {.term = 3, .prev = 6, .prevTerm = 3, .entries = {3}},
       .want = {.conflictTerm = 2, .conflictFirst = 4, .conflictValid = true}},
      {.name = "mismatch: the run's start never goes below index0 + 2",
       .follower = {.term = 1, .log = {0, 1, 1, 1, 1}},
       .request = {.term = 2, .prev = 4, .prevTerm = 2, .entries = {2}},
       .want = {.conflictTerm = 1, .conflictFirst = 2, .conflictValid = true}},
  };
  RunUntilStopped([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto p =
          Scripted(GetParam(), {.term = c.follower.term, .index0 = c.follower.index0, .log = c.follower.log});
      const Request& r = c.request;
      raftapi::AppendEntriesReply reply = p->Append(AppendArgs(r.term, r.prev, r.prevTerm, r.entries));
      EXPECT_FALSE(reply.Success);
      EXPECT_EQ(reply.ConflictValid, c.want.conflictValid);
      EXPECT_EQ(reply.ConflictTerm, c.want.conflictTerm);
      EXPECT_EQ(reply.ConflictFirst, c.want.conflictFirst);
    }
  });
}

// Where a leader goes on after a hinted refusal, as its next AppendEntries to that member (or
// its snapshot) shows.
TEST_P(ConflictHints, LeaderResumesWhereTheHintSays) {
  const struct {
    const char* name;
    Seed seed;         // the leader, before its election
    int64_t hintTerm;  // relative to the leader's term when `beyond`
    bool beyond;       // the hint's term is the leader's + 1
    int64_t conflictFirst;
    int64_t prevAfter;  // -1: its snapshot comes next
  } cases[] = {
      {"resume at the follower's end", {.term = 1, .log = {0, 1, 1, 1, 1}}, 1, true, 2, 1},
      {"resume no further than just past its own log", {.term = 1, .log = {0, 1, 1}}, 1, true, 9, 2},
      {"back to its last entry of the follower's last term",
       {.term = 2, .log = {0, 1, 1, 2, 2}},
       1,
       false,
       3,
       1},
      {"a term it holds only in its snapshot: the snapshot",
       {.term = 2, .index0 = 3, .log = {1, 2, 2}},
       1,
       false,
       4,
       -1},
  };
  RunUntilStopped([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto p = Scripted(GetParam(), c.seed);
      p->Disconnect(2);
      const int64_t term = p->Elect();
      ASSERT_GT(term, 0);
      auto h = p->Take(AppendTo(1));
      ASSERT_NE(h, nullptr);
      raftapi::AppendEntriesReply hint;
      hint.Term = term;
      hint.ConflictValid = true;
      hint.ConflictTerm = c.beyond ? term + c.hintTerm : c.hintTerm;
      hint.ConflictFirst = c.conflictFirst;
      p->Answer(*h, hint);
      const int64_t prev = h->append.PrevLogIndex;
      auto next = p->Take([&](const HeldCall& n) {
        return n.to == 1 && n.seq > h->seq &&
               (n.IsInstall() || n.append.PrevLogIndex != prev || c.prevAfter == prev);
      });
      ASSERT_NE(next, nullptr);
      if (c.prevAfter < 0) {
        EXPECT_TRUE(next->IsInstall()) << "AppendEntries after index " << next->append.PrevLogIndex;
      } else {
        ASSERT_TRUE(next->IsAppend()) << "a snapshot";
        EXPECT_EQ(next->append.PrevLogIndex, c.prevAfter);
        EXPECT_EQ(LastSent(next->append), h->append.PrevLogIndex) << "not every entry from there on";
      }
    }
  });
}

// A follower far behind with a long run of conflicting entries is brought back in a few
// round trips, not one per entry.
TEST_P(ConflictHints, FarBehindFollowerCatchesUpInFewRoundTrips) {
  RunUntilStopped([&] {
    constexpr int kEntries = 200;
    auto g = std::make_unique<Group>(GetParam().make, Options{.n = 5});
    g->One(RandCmd(), 5, true);
    int leader1 = g->CheckOneLeader();
    auto peer = [&](int k) { return (leader1 + k) % 5; };
    // The leader and one follower take entries that never commit.
    for (int k = 2; k < 5; ++k) g->Disconnect(peer(k));
    for (int k = 0; k < kEntries; ++k) g->Peer(leader1)->Start(Cmd{RandCmd()});
    util::SleepFor(kElectionTimeout / 2);
    g->Disconnect(peer(0));
    g->Disconnect(peer(1));
    // The other three commit entries of their own.
    for (int k = 2; k < 5; ++k) g->Connect(peer(k));
    g->Batch(kEntries, 3);
    // Their leader and one of them take more entries that never commit.
    int leader2 = g->CheckOneLeader();
    const int64_t term2 = g->Peer(leader2)->GetState().first;
    int other = peer(2) == leader2 ? peer(3) : peer(2);
    g->Disconnect(other);
    for (int k = 0; k < kEntries; ++k) g->Peer(leader2)->Start(Cmd{RandCmd()});
    util::SleepFor(kElectionTimeout / 2);
    // Three peers with conflicting logs make a majority and agree on entries of a later term,
    // proposed through its leader: peer(0) may still believe it leads its old term, and what
    // it took would be lost.
    for (int i = 0; i < 5; ++i) g->Disconnect(i);
    g->Connect(peer(0));
    g->Connect(peer(1));
    g->Connect(other);
    int leader3 = g->CheckOneLeader();
    for (int tries = 0; tries < 10 && g->Peer(leader3)->GetState().first <= term2; ++tries)
      leader3 = g->CheckOneLeader();
    for (int k = 0; k < kEntries; ++k) g->Peer(leader3)->Start(Cmd{RandCmd()});
    g->One(RandCmd(), 3, true);
    // A leader elected now starts with nextIndex past all of that for the two cut off (one
    // elected before would go on from where it last reached them, before those entries).
    const int64_t term3 = g->Peer(leader3)->GetState().first;
    g->Crash1(leader3);
    g->Start1(leader3);
    g->Connect(leader3);
    for (int tries = 0; tries < 10; ++tries) {
      if (g->Peer(g->CheckOneLeader())->GetState().first > term3) break;
    }
    // Everyone back: the two left behind catch up. Replaying entry by entry would take more
    // than kEntries requests for each of them; counting only the requests they receive keeps
    // the heartbeats and elections among the others out of the figure.
    std::vector<int> behind;
    for (int i = 0; i < 5; ++i)
      if (i != peer(0) && i != peer(1) && i != other) behind.push_back(i);
    int before = 0;
    for (int i : behind) before += g->RpcCount(i);  // nothing reaches them while they are cut off
    for (int i = 0; i < 5; ++i) g->Connect(i);
    g->One(RandCmd(), 5, true);
    int after = 0;
    for (int i : behind) after += g->RpcCount(i);
    EXPECT_LT(after - before, kEntries) << "catching up took " << after - before << " requests";
  });
}

}  // namespace
}  // namespace raftbench
