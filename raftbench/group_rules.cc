// The rules every Raft peer keeps, in groups on the simulated network: elections, agreement
// under failures, persistence across crashes, snapshots and unreliable churn. Part of the
// conformance suite (raft_conformance.h); the rules of each role on one peer are in
// one_peer_rules.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_scenarios.h"
#include "tester1/persister.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/threads.h"

namespace raftbench {

namespace {

constexpr auto kElectionTimeout = util::milliseconds(1000);

// A random command value; every test picks its own so that a command never repeats.
int64_t RandCmd() { return util::RandIntn(int64_t{1} << 40); }

// ---- elections ----

TEST_P(RaftConformance, InitialElection) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    g->CheckOneLeader();
    int64_t term1 = g->CheckTerms();
    EXPECT_GE(term1, 1);
    // Without failures neither the term nor the leader changes.
    util::SleepFor(2 * kElectionTimeout);
    EXPECT_EQ(g->CheckTerms(), term1) << "the term changed without any failure";
    g->CheckOneLeader();
  });
}

TEST_P(RaftConformance, ReElectionAndNoLeaderInMinority) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    int leader1 = g->CheckOneLeader();
    // A cut-off leader is replaced; its return does not disturb the new one.
    g->Disconnect(leader1);
    int leader2 = g->CheckOneLeader();
    EXPECT_NE(leader2, leader1);
    g->Connect(leader1);
    int leader3 = g->CheckOneLeader();
    // Without a quorum no leader is elected.
    g->Disconnect(leader3);
    g->Disconnect((leader3 + 1) % 3);
    util::SleepFor(2 * kElectionTimeout);
    g->CheckNoLeader();
    // A quorum again elects one.
    g->Connect((leader3 + 1) % 3);
    g->CheckOneLeader();
    g->Connect(leader3);
    g->CheckOneLeader();
  });
}

TEST_P(RaftConformance, ManyElectionsInSevenPeers) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 7});
    g->CheckOneLeader();
    for (int iter = 0; iter < 3; ++iter) {
      // Any three cut off leave a majority that elects a leader.
      std::vector<int> out;
      while (out.size() < 3) {
        int i = static_cast<int>(util::RandIntn(7));
        if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
      }
      for (int i : out) g->Disconnect(i);
      g->CheckOneLeader();
      for (int i : out) g->Connect(i);
    }
    g->CheckOneLeader();
  });
}

// ---- agreement ----

TEST_P(RaftConformance, BasicAgreement) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    int leader = g->CheckOneLeader();
    auto [fi, fterm, fok] = g->Peer((leader + 1) % 3)->Start(Cmd{RandCmd()});
    EXPECT_FALSE(fok) << "a follower accepted a command";
    for (int64_t index = 1; index <= 3; ++index) {
      int64_t x;
      EXPECT_EQ(g->NCommitted(index, &x), 0) << "index " << index << " committed before Start";
      // Indexes start at 1 and the follower's refused command takes none of them.
      EXPECT_EQ(g->One(RandCmd(), 3, false), index);
    }
  });
}

// Starts from many threads at once each get their own index, and every command commits
// where its Start said, unless the term changed (then the round is tried again).
TEST_P(RaftConformance, ConcurrentStarts) {
  RunUntilStopped([&] {
    for (bool reliable : {true, false}) {
      SCOPED_TRACE(reliable ? "reliable" : "unreliable");
      auto g = MakeGroup({.n = 3, .reliable = reliable});
      bool success = false;
      for (int attempt = 0; attempt < 5 && !success; ++attempt) {
        int leader = g->CheckOneLeader();
        auto rf = g->Peer(leader);
        auto [first, firstTerm, ok] = rf->Start(Cmd{RandCmd()});
        if (!ok) continue;
        const int64_t term = firstTerm;
        util::Mutex mu;
        std::vector<std::pair<int64_t, int64_t>> started;  // (index, command)
        std::vector<util::Thread> threads;
        for (int t = 0; t < 5; ++t) {
          threads.emplace_back([&] {
            for (int k = 0; k < 4; ++k) {
              int64_t x = RandCmd();
              auto [index, term1, ok1] = rf->Start(Cmd{x});
              if (!ok1 || term1 != term) return;
              util::MutexLock l(&mu);
              started.emplace_back(index, x);
            }
          });
        }
        for (auto& t : threads) t.Join();
        std::set<int64_t> indexes;
        for (auto [index, x] : started)
          EXPECT_TRUE(indexes.insert(index).second) << "index " << index << " given twice";
        bool termChanged = false;
        for (auto [index, x] : started) {
          int64_t got = g->Wait(index, 3, term);
          if (got == -1) {
            termChanged = true;
            break;
          }
          EXPECT_EQ(got, x) << "at index " << index;
        }
        success = !termChanged && started.size() == 20;
      }
      EXPECT_TRUE(success) << "the term changed too often";
    }
  });
}

TEST_P(RaftConformance, AgreementWithFollowersDown) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    g->One(RandCmd(), 3, false);
    int leader1 = g->CheckOneLeader();
    g->Disconnect((leader1 + 1) % 3);
    // Two of three still agree, before and after an election timeout.
    g->One(RandCmd(), 2, false);
    util::SleepFor(kElectionTimeout);
    g->One(RandCmd(), 2, false);
    // With both followers gone the leader's entry is not committed.
    int leader2 = g->CheckOneLeader();
    g->Disconnect((leader2 + 1) % 3);
    g->Disconnect((leader2 + 2) % 3);
    auto [index, term, ok] = g->Peer(leader2)->Start(Cmd{RandCmd()});
    ASSERT_TRUE(ok) << "the leader refused a command";
    EXPECT_EQ(index, 4);
    util::SleepFor(2 * kElectionTimeout);
    int64_t x;
    EXPECT_EQ(g->NCommitted(index, &x), 0) << "committed without a majority";
    // The followers return and the group agrees again.
    g->Connect((leader2 + 1) % 3);
    g->Connect((leader2 + 2) % 3);
    g->One(RandCmd(), 3, true);
  });
}

TEST_P(RaftConformance, CutOffLeaderRejoinsWithStaleLog) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    g->One(RandCmd(), 3, true);
    int leader1 = g->CheckOneLeader();
    g->Disconnect(leader1);
    // Entries that can never commit.
    for (int k = 0; k < 3; ++k) g->Peer(leader1)->Start(Cmd{RandCmd()});
    g->One(RandCmd(), 2, true);
    int leader2 = g->CheckOneLeader();
    g->Disconnect(leader2);
    // The old leader returns: its stale entries must give way.
    g->Connect(leader1);
    g->One(RandCmd(), 2, true);
    g->Connect(leader2);
    g->One(RandCmd(), 3, true);
  });
}

// ---- persistence ----

TEST_P(RaftConformance, PersistenceAcrossCrashes) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    g->One(RandCmd(), 3, true);
    std::vector<int64_t> terms(3);
    for (int i = 0; i < 3; ++i) terms[i] = g->Peer(i)->GetState().first;
    // Every peer crashes and restarts.
    for (int i = 0; i < 3; ++i) g->Crash1(i);
    for (int i = 0; i < 3; ++i) {
      g->Start1(i);
      auto [term, leader] = g->Peer(i)->GetState();
      EXPECT_GE(term, terms[i]) << "peer " << i << " lost its term";
      EXPECT_FALSE(leader) << "a restarted peer believes it leads";
    }
    for (int i = 0; i < 3; ++i) g->Connect(i);
    g->One(RandCmd(), 3, true);
    // The leader crashes and restarts.
    int leader1 = g->CheckOneLeader();
    g->Crash1(leader1);
    g->Start1(leader1);
    g->Connect(leader1);
    g->One(RandCmd(), 3, true);
    // The leader crashes; the others go on; it restarts and catches up.
    int leader2 = g->CheckOneLeader();
    g->Crash1(leader2);
    int64_t index = g->One(RandCmd(), 2, true);
    g->Start1(leader2);
    g->Connect(leader2);
    g->Wait(index, 3, -1);
    // A follower crashes and restarts.
    int follower = (g->CheckOneLeader() + 1) % 3;
    g->Crash1(follower);
    g->One(RandCmd(), 2, true);
    g->Start1(follower);
    g->Connect(follower);
    g->One(RandCmd(), 3, true);
  });
}

// A long run on an unreliable network with long reordering, crashes and partitions; then
// every peer returns and the group must still agree.
TEST_P(RaftConformance, UnreliableChurn) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 5, .reliable = false});
    g->net().LongReordering(true);
    g->One(RandCmd(), 1, true);
    int up = 5;
    util::TimePoint end = util::Now() + util::seconds(8);
    while (util::Now() < end) {
      int leader = -1;
      for (int i = 0; i < 5; ++i) {
        auto rf = g->Peer(i);
        if (rf == nullptr) continue;
        if (std::get<2>(rf->Start(Cmd{RandCmd()}))) leader = i;
      }
      util::SleepFor(util::milliseconds(util::RandIntn(100) < 10 ? util::RandIntn(500) : util::RandIntn(13)));
      if (leader != -1 && util::RandIntn(1000) < 500) {
        if (util::RandIntn(2) == 0) {
          g->Crash1(leader);
        } else {
          g->Disconnect(leader);
        }
        --up;
      }
      if (up < 3) {
        int s = static_cast<int>(util::RandIntn(5));
        if (g->Peer(s) == nullptr) {
          g->Start1(s);
          g->Connect(s);
          ++up;
        } else if (!g->Connected(s)) {
          g->Connect(s);
          ++up;
        }
      }
      g->CheckFailure();
    }
    g->net().LongReordering(false);
    for (int i = 0; i < 5; ++i) {
      if (g->Peer(i) == nullptr) g->Start1(i);
      g->Connect(i);
    }
    g->One(RandCmd(), 5, true);
  });
}

// ---- snapshots ----

TEST_P(RaftConformance, SnapshotsBoundTheSavedState) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3, .snapshotEvery = 10});
    EXPECT_GE(g->Batch(200, 3), 200);
    // 200 entries take several kilobytes; a compacted log holds a few dozen at most.
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(g->Peer(i)->PersistBytes(), 2000) << "peer " << i << " does not compact its log";
      EXPECT_GT(g->Saved(i)->SnapshotSize(), 0) << "peer " << i << " saved no snapshot";
    }
  });
}

// A follower that missed entries the others have compacted away gets the leader's snapshot.
TEST_P(RaftConformance, SnapshotInstalledOnLaggingFollower) {
  RunUntilStopped([&] {
    const struct {
      const char* name;
      bool crash;
      bool reliable;
    } cases[] = {
        {"disconnected", false, true},
        {"crashed", true, true},
        {"disconnected, unreliable", false, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto g = MakeGroup({.n = 3, .reliable = c.reliable, .snapshotEvery = 10});
      g->One(RandCmd(), 3, true);
      int victim = (g->CheckOneLeader() + 1) % 3;
      c.crash ? g->Crash1(victim) : g->Disconnect(victim);
      g->Batch(40, 2);
      if (c.crash) g->Start1(victim);
      g->Connect(victim);
      g->One(RandCmd(), 3, true);
      EXPECT_GE(g->Snapshots(victim), 1) << "the lagging follower caught up without a snapshot";
      g->Cleanup();
    }
  });
}

TEST_P(RaftConformance, RestartFromSnapshot) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3, .snapshotEvery = 10});
    EXPECT_GE(g->Batch(25, 3), 20);
    for (int i = 0; i < 3; ++i) g->Crash1(i);
    for (int i = 0; i < 3; ++i) {
      g->Start1(i);
      // The service's state comes back from the saved snapshot.
      EXPECT_GE(g->Applied(i), 20) << "peer " << i;
    }
    for (int i = 0; i < 3; ++i) g->Connect(i);
    // Replays of what the snapshot covers are checked and skipped by the service.
    g->One(RandCmd(), 3, true);
    g->Batch(10, 3);
  });
}

TEST_P(RaftConformance, SnapshotsUnderUnreliableChurn) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 5, .reliable = false, .snapshotEvery = 10});
    g->One(RandCmd(), 5, true);
    for (int iter = 0; iter < 6; ++iter) {
      int victim = static_cast<int>(util::RandIntn(5));
      bool crash = util::RandIntn(2) == 0;
      crash ? g->Crash1(victim) : g->Disconnect(victim);
      g->Batch(12, 4);
      if (crash) g->Start1(victim);
      g->Connect(victim);
      g->One(RandCmd(), 5, true);
    }
  });
}

// ---- saved state ----

std::string RegexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Starts one peer from a persister holding state, then ends the process with status 0.
void StartFromSavedState(const Factory& make, const std::string& state) {
  auto net = labrpc::MakeNetwork();
  raftapi::Peers peers = {net->MakeEnd("a"), net->MakeEnd("b"), net->MakeEnd("c")};
  auto p = tester::MakePersister();
  p->Save(state, "");
  auto rf = make(peers, 0, p, std::make_shared<util::Chan<raftapi::ApplyMsg>>());
  rf->Kill();
  std::exit(0);
}

TEST_P(RaftConformance, UndecodableSavedStateIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string twoInts;
  labgob::LabEncoder e(&twoInts);
  e.Encode(int64_t{3});
  e.Encode(int64_t{-1});
  const struct {
    const char* name;
    std::string state;
  } cases[] = {
      {"not an encoding", "\xc1\xc1\xc1"},
      {"two of the values only", twoInts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(StartFromSavedState(GetParam().make, c.state), testing::ExitedWithCode(1),
                RegexEscape(GetParam().decodeFailure));
  }
}

// ---- rules every peer keeps, in a group ----

// Seeds peer i of a group with saved[i]: the given term and log terms, no vote, no snapshot.
std::function<void(int, tester::Persister*)> SeedLogs(const Layout& layout, int64_t term,
                                                      std::vector<std::vector<int64_t>> terms) {
  return [layout, term, terms](int i, tester::Persister* p) {
    State s;
    s.currentTerm = term;
    s.log = SeedLog(0, terms[i]);
    p->Save(layout.encode(s), "");
  };
}

// Waits until peer i believes it leads; fails if another connected peer does.
bool WaitLeader(Group& g, int i) {
  for (util::TimePoint deadline = util::Now() + util::seconds(5); util::Now() < deadline;) {
    for (int j = 0; j < g.n(); ++j) {
      if (j != i && g.Connected(j) && g.Peer(j)->GetState().second) {
        ADD_FAILURE() << "peer " << j << " leads";
        return false;
      }
    }
    if (g.Peer(i)->GetState().second) return true;
    util::SleepFor(util::milliseconds(10));
  }
  return false;
}

// A new leader holding an entry of an earlier term on a majority must not commit it until an
// entry of its own term is stored on a majority: another peer, whose last entry has a later
// term, can still be elected without it and replace it. The logs are those three peers hold
// after a leader of term 2 (peer 0) and then one of term 3 (peer 2) each appended an entry at
// index 2 and crashed before sending it anywhere.
TEST_P(RaftConformance, LeaderCommitsEarlierTermsOnlyThroughItsOwn) {
  RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3, .seed = SeedLogs(GetParam().layout, 3, {{0, 1, 2}, {0, 1}, {0, 1, 3}})});
    g->Disconnect(2);  // before any peer's election time can pass
    // Peer 1's log is behind peer 0's, so peer 0 leads, in a term of 4 or more, and copies its
    // entry 2 (term 2) to peer 1: a majority holds it now.
    ASSERT_TRUE(WaitLeader(*g, 0)) << "peer 0 was not elected";
    ASSERT_TRUE(WaitSavedEntry(*g, GetParam().layout, 1, 2, 2))
        << "the leader did not copy its entry 2 to peer 1";
    // A leader that counted it would commit and apply it on the reply; give that time.
    util::SleepFor(util::milliseconds(300));
    for (int64_t index : {1, 2}) {
      int64_t x;
      EXPECT_EQ(g->NCommitted(index, &x), 0)
          << "index " << index << " committed without an entry of the leader's term";
    }
    // The case that rule guards against: without peer 0, peer 2 (last term 3) is elected with
    // peer 1's vote and replaces index 2 with its own entry, then commits it with one of its
    // term. The safety monitors stop the test if peer 0 applied another command at index 2.
    g->Disconnect(0);
    g->Connect(2);
    g->One(RandCmd(), 2, true);
    int64_t x;
    EXPECT_EQ(g->NCommitted(2, &x), 2);
    EXPECT_EQ(x, 2 * 1000 + 3) << "index 2 holds another entry than the leader of term 3's";
  });
}

TEST_P(RaftConformance, EarlierTermEntryReplacedAfterMajority) {
  RunUntilStopped([&] { EarlierTermEntryReplacedAfterMajority(GetParam()); });
}

TEST_P(RaftConformance, LeaderLostRightAfterStart) {
  RunUntilStopped([&] { LeaderLostRightAfterStart(GetParam()); });
}

TEST_P(RaftConformance, AgreementAndSnapshotsUnderReplay) {
  RunUntilStopped([&] { AgreementAndSnapshotsUnderReplay(GetParam()); });
}

// A follower whose snapshot starts after the leader's last entry of the follower's last term,
// with uncommitted entries of that term after it, is brought back within a few round trips.
TEST_P(RaftConformance, FollowerWithSnapshotAndStaleSuffixCatchesUp) {
  RunUntilStopped([&] {
    const Layout layout = GetParam().layout;
    auto seed = [layout](int i, tester::Persister* p) {
      State s;
      s.currentTerm = 3;
      if (i == 0) {
        // Snapshot at index 2 (term 1), then entries 3 to 5 of term 1 that never committed.
        s.index0 = 2;
        s.snapshotIndex = 2;
        s.snapshotTerm = 1;
        s.log = SeedLog(2, {1, 1, 1, 1});
        Snap snap{2, FoldDigest(FoldDigest(0, 1001), 2001)};
        std::string bytes;
        labgob::LabEncoder e(&bytes);
        e.Encode(snap);
        p->Save(layout.encode(s), bytes);
      } else {
        // Entries 1 and 2 of term 1, then 3 and 4 of term 3.
        s.log = SeedLog(0, {0, 1, 1, 3, 3});
        p->Save(layout.encode(s), "");
      }
    };
    auto g = MakeGroup({.n = 3, .seed = seed});
    g->One(RandCmd(), 2, true);
    // No retry: the leader that took the command must bring peer 0 along within One's 2 s.
    g->One(RandCmd(), 3, false);
  });
}

}  // namespace
}  // namespace raftbench
