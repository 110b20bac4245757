// Tests of the lock-based peer: every shared rule through the conformance suite, then the
// peer's own rules, on a peer whose handlers are called directly.
#include "raft1/raft.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "raftbench/conflict_hints.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"
#include "tester1/persister.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/flags.h"
#include "util/threads.h"

namespace raft_test {
namespace {

using raftbench::Cmd;

constexpr auto kElectionTimeout = util::milliseconds(1000);

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(LockBased, RaftConformance, testing::Values(raftbench::Registered("lock-based")),
                         raftbench::ImplName);
// The conflict hints of its AppendEntries, which it shares with the event-driven peer.
using raftbench::ConflictHints;
INSTANTIATE_TEST_SUITE_P(LockBased, ConflictHints, testing::Values(raftbench::Registered("lock-based")),
                         raftbench::ImplName);

// ---- the lock-based peer's own rules ----

// Linking the peer defines its flag, default true. (Defining a flag again returns the existing
// one, so a probe with another default sees the first definition.)
TEST(LockBasedRaft, LinkingThePeerDefinesItsFlag) {
  EXPECT_TRUE(util::DefineBoolFlag("use-raft-state-machine", false, "probe")->load());
}

// A peer restored from a given log, whose ends lead nowhere, for calling its handlers directly.
struct Follower {
  Follower(int64_t term, int64_t index0, const std::vector<int64_t>& terms) {
    labgob::Register<Cmd>();
    raftapi::LockBasedState s;
    s.currentTerm = term;
    s.index0 = index0;
    for (size_t k = 0; k < terms.size(); ++k)
      s.log.push_back(Entry(terms[k], index0 + static_cast<int64_t>(k)));
    persister->Save(raftapi::EncodeLockBasedState(s), "");
    raftapi::Peers peers = {net->MakeEnd("a"), net->MakeEnd("b"), net->MakeEnd("c")};
    rf = std::dynamic_pointer_cast<raft::Raft>(raft::Make(peers, 0, persister, applyCh));
  }
  ~Follower() {
    rf->Kill();
    net->Cleanup();
  }
  // The entry a log of these tests holds at index with the given term. Index 0 has no command.
  static raftapi::Entry Entry(int64_t term, int64_t index) {
    return raftapi::MakeEntry(term, index == 0 ? labgob::Any() : labgob::Any(Cmd{index * 1000 + term}));
  }
  // The terms of the saved log and its first index.
  std::pair<int64_t, std::vector<int64_t>> SavedLog() {
    raftapi::LockBasedState s;
    EXPECT_TRUE(raftapi::DecodeLockBasedState(persister->ReadRaftState(), &s));
    std::vector<int64_t> terms;
    for (const auto& e : s.log) terms.push_back(e.Term);
    return {s.index0, terms};
  }

  std::shared_ptr<labrpc::Network> net = labrpc::MakeNetwork();
  std::shared_ptr<tester::Persister> persister = tester::MakePersister();
  raftapi::ApplyCh applyCh = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  std::shared_ptr<raft::Raft> rf;
};

// The apply thread installs an offered snapshot unless the log holds the snapshot's last entry
// (its index with its term): a log that reaches beyond the offer with another term there is
// replaced, since the leader, its log compacted, cannot mend it by AppendEntries. Afterwards
// commands continue after the snapshot.
TEST(LockBasedRaft, SnapshotOffersInstalledOrDiscarded) {
  const struct {
    const char* name;
    int64_t argsTerm, index, term;  // the offer
    bool installed;
    std::vector<int64_t> logAfter;
  } cases[] = {
      {"log ends at the offer with the same term: kept", 2, 3, 1, false, {0, 1, 1, 1}},
      {"log ends at the offer with an older term: replaced", 2, 3, 2, true, {2}},
      {"log reaches beyond the offer: kept", 2, 2, 1, false, {0, 1, 1, 1}},
      {"log reaches beyond the offer with another term there: replaced", 2, 2, 2, true, {2}},
      {"offer beyond the log: replaced", 2, 5, 1, true, {1}},
      {"stale leader: ignored", 1, 5, 1, false, {0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f(2, 0, {0, 1, 1, 1});
    raftapi::InstallSnapshotArgs args;
    args.Term = c.argsTerm;
    args.LeaderId = 1;
    args.LastIncludedIndex = c.index;
    args.LastIncludedTerm = c.term;
    args.Data = "snapshot bytes";
    raftapi::InstallSnapshotReply reply;
    f.rf->InstallSnapshot(&args, &reply);
    EXPECT_EQ(reply.Term, 2);
    raftapi::ApplyMsg m;
    util::RecvStatus st = f.applyCh->RecvFor(&m, util::milliseconds(c.installed ? 2000 : 300));
    if (!c.installed) {
      EXPECT_EQ(st, util::RecvStatus::kTimeout) << "a snapshot message for index " << m.SnapshotIndex;
    } else {
      ASSERT_EQ(st, util::RecvStatus::kValue);
      EXPECT_TRUE(m.SnapshotValid);
      EXPECT_EQ(m.SnapshotIndex, c.index);
      EXPECT_EQ(m.SnapshotTerm, c.term);
      EXPECT_EQ(m.Snapshot, "snapshot bytes");
      EXPECT_EQ(f.persister->ReadSnapshot(), "snapshot bytes");
    }
    auto [index0, terms] = f.SavedLog();
    EXPECT_EQ(index0, c.installed ? c.index : 0);
    EXPECT_EQ(terms, c.logAfter);
    if (c.installed) {
      // The next command delivered is the one just after the snapshot.
      raftapi::AppendEntriesArgs ae;
      ae.Term = 2;
      ae.LeaderId = 1;
      ae.PrevLogIndex = c.index;
      ae.PrevLogTerm = c.term;
      ae.Entries = {Follower::Entry(2, c.index + 1)};
      ae.LeaderCommit = c.index + 1;
      raftapi::AppendEntriesReply aer;
      f.rf->AppendEntries(&ae, &aer);
      EXPECT_TRUE(aer.Success);
      ASSERT_EQ(f.applyCh->RecvFor(&m, util::seconds(2)), util::RecvStatus::kValue);
      EXPECT_TRUE(m.CommandValid);
      EXPECT_EQ(m.CommandIndex, c.index + 1);
    }
  }
}

// The service's Snapshot cuts the log only as far as it is committed and applied, and an
// index at or below the log's start changes at most the saved snapshot.
TEST(LockBasedRaft, SnapshotCompactsNoFurtherThanCommittedAndApplied) {
  Follower f(1, 0, {0, 1, 1, 1, 1});
  raftapi::AppendEntriesArgs ae;
  ae.Term = 1;
  ae.LeaderId = 1;
  ae.PrevLogIndex = 4;
  ae.PrevLogTerm = 1;
  ae.LeaderCommit = 2;
  raftapi::AppendEntriesReply aer;
  f.rf->AppendEntries(&ae, &aer);
  ASSERT_TRUE(aer.Success);
  for (int64_t index = 1; index <= 2; ++index) {
    raftapi::ApplyMsg m;
    ASSERT_EQ(f.applyCh->RecvFor(&m, util::seconds(2)), util::RecvStatus::kValue);
    ASSERT_EQ(m.CommandIndex, index);
  }

  f.rf->Snapshot(3, "through 3");
  raftapi::LockBasedState s;
  ASSERT_TRUE(raftapi::DecodeLockBasedState(f.persister->ReadRaftState(), &s));
  EXPECT_EQ(s.snapshotIndex, 3);
  EXPECT_EQ(s.snapshotTerm, 1);
  EXPECT_EQ(f.SavedLog(), (std::pair<int64_t, std::vector<int64_t>>{2, {1, 1, 1}}))
      << "cut beyond the commit index";
  EXPECT_EQ(f.persister->ReadSnapshot(), "through 3");

  f.rf->Snapshot(2, "through 2");
  EXPECT_EQ(f.SavedLog(), (std::pair<int64_t, std::vector<int64_t>>{2, {1, 1, 1}}));
  EXPECT_EQ(f.persister->ReadSnapshot(), "through 2");

  f.rf->Snapshot(1, "through 1");
  EXPECT_EQ(f.persister->ReadSnapshot(), "through 2") << "a snapshot older than the log was saved";
}

// Kill closes the apply channel promptly even while the apply thread waits, stops elections,
// and every thread of the peer ends.
TEST(LockBasedRaft, KillClosesTheApplyChannelAndEndsItsThreads) {
  const int before = raftbench::ThreadsNow();
  {
    Follower f(1, 0, {0, 1});
    util::SleepFor(util::milliseconds(100));
    f.rf->Kill();
    raftapi::ApplyMsg m;
    EXPECT_EQ(f.applyCh->RecvFor(&m, util::milliseconds(500)), util::RecvStatus::kClosed);
    // Its election deadline passes, alone as it is, but a killed peer starts no election; it
    // still answers.
    util::SleepFor(kElectionTimeout + util::milliseconds(500));
    EXPECT_EQ(f.rf->GetState(), (std::pair<int64_t, bool>{1, false}));
  }
  EXPECT_LE(raftbench::ThreadsSettle(before, util::seconds(2)), before);
}

}  // namespace
}  // namespace raft_test
