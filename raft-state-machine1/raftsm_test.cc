// Tests of the event-driven peer: every shared rule through the conformance suite, then the
// peer's own rules, on a peer whose ends lead nowhere and whose handlers are called directly,
// and its teardown in a group on the simulated network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "raft-state-machine1/api.h"
#include "raft-state-machine1/raft.h"
#include "raftapi/raftapi.h"
#include "raftbench/conflict_hints.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"
#include "raftbench/scripted_peer.h"
#include "tester1/persister.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/threads.h"

namespace raftsm {
namespace {

using util::milliseconds;
using util::seconds;

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(EventDriven, RaftConformance, testing::Values(raftbench::Registered("event-driven")),
                         raftbench::ImplName);
// The conflict hints of its AppendEntries, which it shares with the lock-based peer.
using raftbench::ConflictHints;
INSTANTIATE_TEST_SUITE_P(EventDriven, ConflictHints, testing::Values(raftbench::Registered("event-driven")),
                         raftbench::ImplName);

struct Cmd {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(Cmd, (), (X))

// The entry a log of these tests holds at index with the given term; index 0 has no command.
raftapi::Entry At(int64_t term, int64_t index) {
  return raftapi::MakeEntry(term, index == 0 ? labgob::Any() : labgob::Any(Cmd{index * 1000 + term}));
}

// A peer restored from a given state, with three ends that lead nowhere.
struct Lone {
  Lone(int64_t term, int64_t votedFor, int64_t index0, const std::vector<int64_t>& terms,
       int64_t snapTerm = 0, std::string snapData = "") {
    labgob::Register<Cmd>();
    raftapi::EventDrivenState s;
    s.currentTerm = term;
    s.votedFor = votedFor;
    s.index0 = index0;
    s.snapshotIndex = index0;
    s.snapshotTerm = snapTerm;
    for (size_t k = 0; k < terms.size(); ++k) s.log.push_back(At(terms[k], index0 + static_cast<int64_t>(k)));
    persister->Save(raftapi::EncodeEventDrivenState(s), snapData);
    raftapi::Peers peers = {net->MakeEnd("a"), net->MakeEnd("b"), net->MakeEnd("c")};
    rf = std::dynamic_pointer_cast<Raft>(Make(peers, 0, persister, applyCh));
  }
  ~Lone() {
    rf->Kill();
    net->Cleanup();
  }
  raftapi::EventDrivenState Saved() {
    raftapi::EventDrivenState s;
    EXPECT_TRUE(raftapi::DecodeEventDrivenState(persister->ReadRaftState(), &s));
    return s;
  }
  std::vector<int64_t> SavedTerms() {
    std::vector<int64_t> t;
    for (const auto& e : Saved().log) t.push_back(e.Term);
    return t;
  }
  raftapi::ApplyMsg Next() {
    raftapi::ApplyMsg m;
    EXPECT_EQ(applyCh->RecvFor(&m, seconds(1)), util::RecvStatus::kValue);
    return m;
  }

  std::shared_ptr<labrpc::Network> net = labrpc::MakeNetwork();
  std::shared_ptr<tester::Persister> persister = tester::MakePersister();
  raftapi::ApplyCh applyCh = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  std::shared_ptr<Raft> rf;
};

TEST(EventDrivenRaft, InstallSnapshotFromTheLeader) {
  const struct {
    const char* name;
    std::vector<int64_t> log;  // from index 0, term 1 peer
    int64_t argsTerm, index, term;
    bool installed;
    int64_t index0After;
    std::vector<int64_t> logAfter;
  } cases[] = {
      {"below the last entry: later entries kept", {0, 1, 1, 1, 1, 1}, 1, 3, 1, true, 3, {1, 1, 1}},
      {"beyond the log: the log becomes its base entry", {0, 1, 1}, 2, 10, 2, true, 10, {2}},
      {"log diverges at the index: nothing after it is kept", {0, 1, 1, 1, 1}, 3, 2, 3, true, 2, {3}},
      {"stale leader: ignored", {0, 1, 1, 1}, 0, 2, 1, false, 0, {0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lone f(1, -1, 0, c.log);
    raftapi::InstallSnapshotArgs args{c.argsTerm, 1, c.index, c.term, "snap"};
    raftapi::InstallSnapshotReply reply;
    f.rf->InstallSnapshot(&args, &reply);
    EXPECT_EQ(reply.Term, std::max<int64_t>(1, c.argsTerm));
    raftapi::EventDrivenState s = f.Saved();
    EXPECT_EQ(s.index0, c.index0After);
    EXPECT_EQ(f.SavedTerms(), c.logAfter);
    if (c.installed) {
      EXPECT_EQ(s.snapshotIndex, c.index);
      EXPECT_EQ(s.snapshotTerm, c.term);
      EXPECT_EQ(f.persister->ReadSnapshot(), "snap");
      raftapi::ApplyMsg m = f.Next();  // delivered although nothing is committed
      EXPECT_TRUE(m.SnapshotValid);
      EXPECT_EQ(m.SnapshotIndex, c.index);
      EXPECT_EQ(m.SnapshotTerm, c.term);
      EXPECT_EQ(m.Snapshot, "snap");
    } else {
      EXPECT_EQ(s.snapshotIndex, 0);
      EXPECT_EQ(f.persister->ReadSnapshot(), "");
    }
  }
}

TEST(EventDrivenRaft, ServiceSnapshotCompactsTheLog) {
  const struct {
    const char* name;
    int64_t index0;
    std::vector<int64_t> log;
    int64_t index;
    int64_t index0After;
    std::vector<int64_t> logAfter;
    std::string saved;
  } cases[] = {
      {"inside the log: entries after it kept", 0, {0, 1, 1, 2, 2}, 3, 3, {2, 2}, "new"},
      {"at the last entry", 0, {0, 1, 2}, 2, 2, {2}, "new"},
      {"at the start: nothing changes", 4, {1, 1, 2}, 4, 4, {1, 1, 2}, "old"},
      {"below the start: nothing changes", 4, {1, 1, 2}, 2, 4, {1, 1, 2}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lone f(2, -1, c.index0, c.log, c.log[0], "old");
    f.rf->Snapshot(c.index, "new");
    auto [term, leader] = f.rf->GetState();  // answered after the snapshot event
    EXPECT_EQ(term, 2);
    EXPECT_FALSE(leader);
    raftapi::EventDrivenState s = f.Saved();
    EXPECT_EQ(s.index0, c.index0After);
    EXPECT_EQ(f.SavedTerms(), c.logAfter);
    EXPECT_EQ(s.snapshotIndex, c.index0After);
    EXPECT_EQ(f.persister->ReadSnapshot(), c.saved);
  }
}

TEST(EventDrivenRaft, StartOnAFollowerChangesNothing) {
  Lone f(4, -1, 0, {0, 1});
  auto [index, term, ok] = f.rf->Start(Cmd{7});
  EXPECT_EQ(index, -1);
  EXPECT_EQ(term, 4);
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.SavedTerms(), (std::vector<int64_t>{0, 1}));
}

TEST(EventDrivenRaft, RestartKeepsTermVoteAndLog) {
  Lone f(3, 2, 5, {2, 3, 3}, 2, "snap");
  f.rf->Kill();
  // Make reads the same saved state twice: the same term, vote, log and snapshot come back,
  // as the state each incarnation saves again (on a heartbeat) shows.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto p = f.persister->Copy();
    raftapi::ApplyCh ch = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
    auto rf = std::dynamic_pointer_cast<Raft>(Make({f.net->MakeEnd("x" + std::to_string(round))}, 0, p, ch));
    p->Save("", "");  // Make has read it; what follows is saved from memory
    EXPECT_EQ(rf->GetState(), std::make_pair(int64_t{3}, false));
    raftapi::AppendEntriesArgs args{3, 1, 7, 3, {}, 0};
    raftapi::AppendEntriesReply reply;
    rf->AppendEntries(&args, &reply);
    EXPECT_TRUE(reply.Success);
    rf->Kill();
    raftapi::EventDrivenState b;
    ASSERT_TRUE(raftapi::DecodeEventDrivenState(p->ReadRaftState(), &b));
    EXPECT_EQ(b.currentTerm, 3);
    EXPECT_EQ(b.votedFor, 2);
    EXPECT_EQ(b.index0, 5);
    EXPECT_EQ(b.snapshotIndex, 5);
    EXPECT_EQ(b.snapshotTerm, 2);
    std::vector<int64_t> terms;
    for (const auto& e : b.log) terms.push_back(e.Term);
    EXPECT_EQ(terms, (std::vector<int64_t>{2, 3, 3}));
    EXPECT_EQ(b.log[2].Command, labgob::Any(Cmd{7 * 1000 + 3}));
    EXPECT_EQ(p->ReadSnapshot(), "snap");
  }
}

// Two different commands at one index and term mean two leaders of one term: fatal.
void AppendADifferentCommand() {
  Lone f(1, -1, 0, {0, 1, 1});
  raftapi::AppendEntriesArgs args;
  args.Term = 1;
  args.LeaderId = 2;
  args.PrevLogIndex = 1;
  args.PrevLogTerm = 1;
  args.Entries = {raftapi::MakeEntry(1, labgob::Any(Cmd{5}))};
  raftapi::AppendEntriesReply reply;
  f.rf->AppendEntries(&args, &reply);
  std::exit(0);
}

TEST(EventDrivenRaftDeathTest, DifferentCommandAtAnIndexIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AppendADifferentCommand(), testing::ExitedWithCode(1),
              "Entry error 0 from=2 index=2 old=\\{T1, \\{2001\\}\\} new=\\{T1, \\{5\\}\\}");
}

TEST(EventDrivenRaftDeathTest, UnknownEventKindIsFatal) {
  EXPECT_EQ(String(EAPPENDREP), "EAPPENDREP");
  EXPECT_EQ(String(ERPC), "ERPC");
  EXPECT_EXIT(String(static_cast<eventET>(13)), testing::ExitedWithCode(1), "Unknown event 13");
  EXPECT_EXIT(String(static_cast<eventET>(0)), testing::ExitedWithCode(1), "Unknown event 0");
}

TEST(EventDrivenRaft, EventTextualForms) {
  auto args = std::make_shared<const raftapi::RequestVoteArgs>(raftapi::RequestVoteArgs{3, 1, 7, 2});
  auto e = newRPCEvent(EVOTEREP, newRPC(2, std::string(raftapi::kRequestVote), args,
                                        std::make_shared<raftapi::RequestVoteReply>()));
  EXPECT_EQ(e->String(), "{EVOTEREP {rpc to 2: Term 3 Id 1 LastLogIndex 7 LastLogTerm 2}}");
  EXPECT_EQ(e->event(), EVOTEREP);
}

// A peer that hears nobody stands for election once its election time has passed, again with
// a higher term when that election fails, and never again once killed.
TEST(EventDrivenRaft, LoneCandidateRetriesWithAHigherTermUntilKilled) {
  util::TimePoint t0 = util::Now();
  Lone f(0, -1, 0, {0});
  auto waitTerm = [&](int64_t term) {
    for (util::TimePoint deadline = util::Now() + seconds(3); util::Now() < deadline;) {
      auto [t, leader] = f.rf->GetState();
      EXPECT_FALSE(leader);
      if (t >= term) return t;
      util::SleepFor(milliseconds(5));
    }
    return int64_t{-1};
  };
  EXPECT_EQ(waitTerm(1), 1);
  EXPECT_GE(util::Now() - t0, milliseconds(1000));  // not before the election timeout
  EXPECT_EQ(f.Saved().votedFor, 0);
  EXPECT_EQ(waitTerm(2), 2);
  f.rf->Kill();
  int64_t term = f.Saved().currentTerm;
  util::SleepFor(milliseconds(1500));
  EXPECT_EQ(f.Saved().currentTerm, term);
}

// A leader whose follower never answers has at most kUnansweredMax AppendEntries of Starts'
// making outstanding to it; the other calls it sends are heartbeats, at most one a tick. (A
// leader that sent every entry from nextIndex at every Start would hold, for a crashed
// follower, as many copies of the log's tail as there were Starts.)
TEST(EventDrivenRaft, StartsSendNoMoreToAFollowerThatHasNotAnswered) {
  auto p = raftbench::Scripted(raftbench::Registered("event-driven"), {.n = 3, .term = 1});
  p->Disconnect(2);
  ASSERT_GT(p->Elect(), 0);
  constexpr int64_t kStarts = 200;
  const util::TimePoint t0 = util::Now();
  for (int64_t k = 1; k <= kStarts; ++k) ASSERT_TRUE(std::get<2>(p->rf().Start(raftbench::Cmd{k})));
  // The calls to member 1 that carry new entries, in the order they came, up to the first that
  // carries them all: sent after t0, each by a Start or by a tick.
  int64_t calls = 0;
  for (;;) {
    auto c = p->Take([](const raftbench::HeldCall& h) {
      return h.to == 1 && h.IsAppend() && raftbench::LastSent(h.append) > 0;
    });
    ASSERT_NE(c, nullptr) << "the new entries did not go to member 1";
    ++calls;
    if (raftbench::LastSent(c->append) == kStarts) break;
  }
  const int64_t ticks = (util::Now() - t0) / kTickPeriod + 1;
  EXPECT_LE(calls, ticks + kUnansweredMax)
      << calls << " calls outstanding to a follower that answered none, in " << ticks << " ticks";
}

// ---- teardown ----

using raftbench::Group;
using TestCmd = raftbench::Cmd;

std::unique_ptr<Group> MakeGroup(raftbench::Options opt) {
  return std::make_unique<Group>(Make, opt, [](const std::string& msg) { ADD_FAILURE() << msg; });
}

// Killing every peer of a working group closes every apply channel promptly, calls and
// requests that arrive afterwards return at once, and every thread of the group ends (the
// group's clean-up fails the test otherwise).
TEST(EventDrivenRaftKill, EndsEveryThreadAndAnswersLateCallsAtOnce) {
  raftbench::RunUntilStopped([&] {
    auto g = MakeGroup({.n = 3});
    int leader = g->CheckOneLeader();
    int64_t last = 0;
    for (int k = 1; k <= 5; ++k) {
      auto [index, term, ok] = g->Peer(leader)->Start(TestCmd{k});
      ASSERT_TRUE(ok);
      last = index;
    }
    for (int i = 0; i < 3; ++i) {
      util::TimePoint at;
      ASSERT_TRUE(g->WaitApplied(i, last, util::Now() + seconds(5), &at)) << "peer " << i;
    }
    auto [termBefore, wasLeader] = g->Peer(leader)->GetState();
    EXPECT_TRUE(wasLeader);

    util::TimePoint t0 = util::Now();
    for (int i = 0; i < 3; ++i) g->Peer(i)->Kill();
    EXPECT_TRUE(g->WaitReadersEnded(util::Now() + seconds(1)));
    EXPECT_LT(util::Now() - t0, milliseconds(500));

    // Late calls: no waiting, no crash, empty answers.
    t0 = util::Now();
    auto [term, isLeader] = g->Peer(leader)->GetState();
    EXPECT_EQ(term, termBefore);
    (void)isLeader;
    auto [index, sterm, ok] = g->Peer(leader)->Start(TestCmd{99});
    EXPECT_FALSE(ok);
    g->Peer(leader)->Snapshot(last, "late");
    auto rf = std::dynamic_pointer_cast<Raft>(g->Raw((leader + 1) % 3));
    raftapi::AppendEntriesArgs aa{termBefore + 1, leader, 0, 0, {}, 0};
    raftapi::AppendEntriesReply ar;
    rf->AppendEntries(&aa, &ar);
    EXPECT_FALSE(ar.Success);
    raftapi::RequestVoteArgs va{termBefore + 1, leader, 100, 100};
    raftapi::RequestVoteReply vr;
    rf->RequestVote(&va, &vr);
    EXPECT_FALSE(vr.VoteGranted);
    raftapi::InstallSnapshotArgs sa{termBefore + 1, leader, 3, 1, "s"};
    raftapi::InstallSnapshotReply sr;
    rf->InstallSnapshot(&sa, &sr);
    EXPECT_LT(util::Now() - t0, milliseconds(100));
    rf.reset();
    g->Cleanup();
  });
}

// A killed peer whose service is slow to take a message finishes that send, then closes the
// channel, and delivers nothing more.
TEST(EventDrivenRaftKill, ApplierFinishesItsSendThenCloses) {
  raftbench::RunUntilStopped([&] {
    const int slow = 2;  // its service never reads until the end
    // The others hold an entry it lacks, so one of them leads.
    auto seed = [](int i, tester::Persister* p) {
      raftbench::State s;
      s.currentTerm = 1;
      s.log = raftbench::SeedLog(0, i == slow ? std::vector<int64_t>{0} : std::vector<int64_t>{0, 1});
      p->Save(raftapi::kEventDrivenLayout.encode(s), "");
    };
    auto g = MakeGroup({.n = 3, .seed = seed, .unread = {slow}});
    int leader = g->CheckOneLeader();
    ASSERT_NE(leader, slow);
    int64_t last = 0;
    for (int k = 1; k <= 3; ++k) last = std::get<0>(g->Peer(leader)->Start(TestCmd{k}));
    util::TimePoint at;
    ASSERT_TRUE(g->WaitApplied(leader, last, util::Now() + seconds(5), &at));
    util::SleepFor(milliseconds(100));  // the slow peer's applier now waits to hand over index 1
    g->Peer(slow)->Kill();
    raftapi::ApplyMsg m;
    ASSERT_EQ(g->ApplyCh(slow)->RecvFor(&m, seconds(1)), util::RecvStatus::kValue);
    EXPECT_EQ(m.CommandIndex, 1);
    EXPECT_EQ(g->ApplyCh(slow)->RecvFor(&m, seconds(1)), util::RecvStatus::kClosed);
    // The others go on without it.
    auto [index, term, ok] = g->Peer(leader)->Start(TestCmd{4});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(g->WaitApplied(leader, index, util::Now() + seconds(5), &at));
  });
}

}  // namespace
}  // namespace raftsm
