// The rules every Raft peer keeps, on the simulated network: elections, agreement under
// failures, persistence across crashes, snapshots and unreliable churn, and the answers of its
// handlers. The bodies are here; each implementation instantiates the suite in its own test.
#include "raftbench/raft_conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "raftbench/raft_scenarios.h"
#include "tester1/persister.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/rand.h"

namespace raftbench {

std::unique_ptr<Group> RaftConformance::MakeGroup(Options opt) {
  opt.layout = GetParam().layout;
  return std::make_unique<Group>(GetParam().make, opt, [](const std::string& msg) { ADD_FAILURE() << msg; });
}

std::string ImplName(const ::testing::TestParamInfo<Impl>& info) {
  std::string out;
  bool upper = true;
  for (char c : info.param.name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

namespace {

constexpr auto kElectionTimeout = util::milliseconds(1000);

// A random command value; every test picks its own so that a command never repeats.
int64_t RandCmd() { return util::RandIntn(int64_t{1} << 40); }

// ---- elections ----

TEST_P(RaftConformance, InitialElection) {
  auto g = MakeGroup({.n = 3});
  g->CheckOneLeader();
  int64_t term1 = g->CheckTerms();
  EXPECT_GE(term1, 1);
  // Without failures neither the term nor the leader changes.
  util::SleepFor(2 * kElectionTimeout);
  EXPECT_EQ(g->CheckTerms(), term1) << "the term changed without any failure";
  g->CheckOneLeader();
}

TEST_P(RaftConformance, ReElectionAndNoLeaderInMinority) {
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
}

TEST_P(RaftConformance, ManyElectionsInSevenPeers) {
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
}

// ---- agreement ----

TEST_P(RaftConformance, BasicAgreement) {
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
}

// Starts from many threads at once each get their own index, and every command commits
// where its Start said, unless the term changed (then the round is tried again).
TEST_P(RaftConformance, ConcurrentStarts) {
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
      std::vector<std::thread> threads;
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
      for (auto& t : threads) t.join();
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
}

TEST_P(RaftConformance, AgreementWithFollowersDown) {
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
}

TEST_P(RaftConformance, CutOffLeaderRejoinsWithStaleLog) {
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
}

// A follower far behind with a long run of conflicting entries is brought back in a few
// round trips, not one per entry.
TEST_P(RaftConformance, FarBehindFollowerCatchesUpInFewRoundTrips) {
  constexpr int kEntries = 200;
  auto g = MakeGroup({.n = 5});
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
  int other = peer(2) == leader2 ? peer(3) : peer(2);
  g->Disconnect(other);
  for (int k = 0; k < kEntries; ++k) g->Peer(leader2)->Start(Cmd{RandCmd()});
  util::SleepFor(kElectionTimeout / 2);
  // Three peers with conflicting logs make a majority and agree.
  for (int i = 0; i < 5; ++i) g->Disconnect(i);
  g->Connect(peer(0));
  g->Connect(peer(1));
  g->Connect(other);
  g->Batch(kEntries, 3);
  // Everyone back: the two left behind catch up. Replaying entry by entry would take more
  // than kEntries requests for each of them; counting only the requests they receive keeps
  // the heartbeats and elections among the others out of the figure.
  std::vector<int> behind;
  for (int i = 0; i < 5; ++i)
    if (i != peer(0) && i != peer(1) && i != other) behind.push_back(i);
  int before = 0;
  for (int i = 0; i < 5; ++i) g->Connect(i);
  for (int i : behind) before += g->RpcCount(i);
  g->One(RandCmd(), 5, true);
  int after = 0;
  for (int i : behind) after += g->RpcCount(i);
  EXPECT_LT(after - before, kEntries) << "catching up took " << after - before << " requests";
}

// ---- persistence ----

TEST_P(RaftConformance, PersistenceAcrossCrashes) {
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
}

// A long run on an unreliable network with long reordering, crashes and partitions; then
// every peer returns and the group must still agree.
TEST_P(RaftConformance, UnreliableChurn) {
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
}

// ---- snapshots ----

TEST_P(RaftConformance, SnapshotsBoundTheSavedState) {
  auto g = MakeGroup({.n = 3, .snapshotEvery = 10});
  EXPECT_GE(g->Batch(200, 3), 200);
  // 200 entries take several kilobytes; a compacted log holds a few dozen at most.
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(g->Peer(i)->PersistBytes(), 2000) << "peer " << i << " does not compact its log";
    EXPECT_GT(g->Saved(i)->SnapshotSize(), 0) << "peer " << i << " saved no snapshot";
  }
}

// A follower that missed entries the others have compacted away gets the leader's snapshot.
TEST_P(RaftConformance, SnapshotInstalledOnLaggingFollower) {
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
}

TEST_P(RaftConformance, RestartFromSnapshot) {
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
}

TEST_P(RaftConformance, SnapshotsUnderUnreliableChurn) {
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

// ---- rules every peer keeps, on one peer alone ----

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
std::unique_ptr<LonePeer> Lone(const Impl& impl, int64_t term, int64_t votedFor, int64_t index0,
                               const std::vector<int64_t>& terms) {
  State s;
  s.currentTerm = term;
  s.votedFor = votedFor;
  s.index0 = index0;
  s.snapshotIndex = index0;
  s.snapshotTerm = terms.at(0);
  s.log = SeedLog(index0, terms);
  return std::make_unique<LonePeer>(
      impl, [](const std::string& msg) { ADD_FAILURE() << msg; }, s);
}

// A follower's answer to AppendEntries: which entries it keeps, and where a refusal tells the
// leader to go on. A hint with the leader's term + 1 means "resume at ConflictFirst"; any other
// names the term of the follower's last entry and the first index of its final run of it.
TEST_P(RaftConformance, AppendEntriesMatchesTruncatesAndHints) {
  const struct {
    const char* name;
    int64_t term, index0;
    std::vector<int64_t> log;  // terms of the entries from index0 on
    int64_t argsTerm, prev, prevTerm;
    std::vector<int64_t> entries;  // terms of the entries sent after prev
    bool success;
    int64_t conflictTerm, conflictFirst;
    bool conflictValid;
    std::vector<int64_t> logAfter;
  } cases[] = {
      {"stale leader is refused without a hint", 3, 0, {0, 1, 3}, 2, 2, 3, {}, false, 0, 0, false, {0, 1, 3}},
      {"prefix beyond the log: resume at its end",
       2,
       0,
       {0, 1, 1, 2},
       3,
       5,
       2,
       {3},
       false,
       4,
       4,
       true,
       {0, 1, 1, 2}},
      {"log too short by more: resume at its end",
       1,
       0,
       {0, 1, 1, 1, 1, 1},
       2,
       8,
       2,
       {2},
       false,
       3,
       6,
       true,
       {0, 1, 1, 1, 1, 1}},
      // Just past the snapshot, whose last entry is committed and so matches the leader's;
      // the log's end would send the leader's search back into the snapshot.
      {"prefix inside the snapshot: resume after it",
       3,
       5,
       {3, 3, 3},
       4,
       4,
       3,
       {3},
       false,
       5,
       6,
       true,
       {3, 3, 3}},
      {"mismatch: last term and first index of its final run",
       2,
       0,
       {0, 1, 1, 2, 2},
       3,
       2,
       2,
       {3},
       false,
       2,
       3,
       true,
       {0, 1, 1, 2, 2}},
      {"mismatch inside a longer final run",
       2,
       0,
       {0, 1, 1, 1, 2, 2, 2},
       3,
       6,
       3,
       {3},
       false,
       2,
       4,
       true,
       {0, 1, 1, 1, 2, 2, 2}},
      {"mismatch: the run's start never goes below index0 + 2",
       1,
       0,
       {0, 1, 1, 1, 1},
       2,
       4,
       2,
       {2},
       false,
       1,
       2,
       true,
       {0, 1, 1, 1, 1}},
      {"conflict at the second entry cuts after the first",
       2,
       0,
       {0, 1, 1, 1},
       2,
       1,
       1,
       {1, 2},
       true,
       0,
       0,
       false,
       {0, 1, 1, 2}},
      {"a late request leaves what follows in place",
       1,
       0,
       {0, 1, 1, 1},
       1,
       0,
       0,
       {1},
       true,
       0,
       0,
       false,
       {0, 1, 1, 1}},
      {"appends after a compacted prefix", 3, 5, {3, 3}, 3, 6, 3, {3, 3}, true, 0, 0, false, {3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Lone(GetParam(), c.term, -1, c.index0, c.log);
    raftapi::AppendEntriesReply reply = f->Append(AppendArgs(c.argsTerm, c.prev, c.prevTerm, c.entries));
    EXPECT_EQ(reply.Success, c.success);
    EXPECT_EQ(reply.Term, std::max(c.term, c.argsTerm));
    EXPECT_EQ(reply.ConflictValid, c.conflictValid);
    EXPECT_EQ(reply.ConflictTerm, c.conflictTerm);
    EXPECT_EQ(reply.ConflictFirst, c.conflictFirst);
    State s = f->Saved();
    EXPECT_EQ(s.index0, c.index0);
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
      raftapi::RequestVoteReply reply = f->Vote(r.term, r.candidate, r.lastIndex, r.lastTerm);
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
    raftapi::ApplyMsg m;
    for (int64_t index = 1; index <= 2; ++index) {
      ASSERT_EQ(f->applyCh()->RecvFor(&m, util::seconds(1)), util::RecvStatus::kValue);
      EXPECT_TRUE(m.CommandValid);
      EXPECT_EQ(m.CommandIndex, index);
      EXPECT_EQ(m.Command, labgob::Any(Cmd{index * 1000 + 1}));
    }
    EXPECT_EQ(f->applyCh()->RecvFor(&m, util::milliseconds(200)), util::RecvStatus::kTimeout)
        << "applied index " << m.CommandIndex;
  }
}

// A vote is saved before it is answered, so a peer that crashes right after granting it does
// not vote again in that term for someone else.
TEST_P(RaftConformance, GrantedVoteIsSavedBeforeTheReplyAndSurvivesACrash) {
  auto f = Lone(GetParam(), 2, -1, 0, {0, 1});
  raftapi::RequestVoteReply reply = f->Vote(3, 1, 1, 1);
  ASSERT_TRUE(reply.VoteGranted);
  EXPECT_EQ(reply.Term, 3);
  State s = f->Saved();
  EXPECT_EQ(s.currentTerm, 3);
  EXPECT_EQ(s.votedFor, 1) << "the vote was answered before it was saved";
  f->Restart();
  EXPECT_FALSE(f->Vote(3, 2, 1, 1).VoteGranted) << "voted for two candidates in term 3 across a crash";
  EXPECT_TRUE(f->Vote(3, 1, 1, 1).VoteGranted) << "refused the candidate it had voted for";
  EXPECT_EQ(f->Saved().votedFor, 1);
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
  // term. The checking service stops the test if peer 0 applied another command at index 2.
  g->Disconnect(0);
  g->Connect(2);
  g->One(RandCmd(), 2, true);
  int64_t x;
  EXPECT_EQ(g->NCommitted(2, &x), 2);
  EXPECT_EQ(x, 2 * 1000 + 3) << "index 2 holds another entry than the leader of term 3's";
}

TEST_P(RaftConformance, EarlierTermEntryReplacedAfterMajority) {
  EarlierTermEntryReplacedAfterMajority(GetParam());
}

TEST_P(RaftConformance, LeaderLostRightAfterStart) { LeaderLostRightAfterStart(GetParam()); }

TEST_P(RaftConformance, AgreementAndSnapshotsUnderReplay) { AgreementAndSnapshotsUnderReplay(GetParam()); }

// A follower whose snapshot starts after the leader's last entry of the follower's last term,
// with uncommitted entries of that term after it, is brought back within a few round trips.
TEST_P(RaftConformance, FollowerWithSnapshotAndStaleSuffixCatchesUp) {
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
}

}  // namespace
}  // namespace raftbench
