#include "raftbench/raft_scenarios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/rand.h"

namespace raftbench {

namespace {

int64_t RandCmd() { return util::RandIntn(int64_t{1} << 40); }

std::unique_ptr<Group> MakeGroup(const Impl& impl, Options opt,
                                 SourceLocation at = SourceLocation::Current()) {
  opt.layout = impl.layout;
  return std::make_unique<Group>(impl.make, opt, FailAt, at);
}

// Whether peer i believes it leads by deadline.
bool WaitLeads(Group& g, int i, util::TimePoint deadline) {
  for (; util::Now() < deadline; util::SleepFor(util::milliseconds(10))) {
    g.CheckFailure();
    auto rf = g.Peer(i);
    if (rf != nullptr && rf->GetState().second) return true;
  }
  return false;
}

// A connected peer that believes it leads, asked every few milliseconds until deadline; -1 if
// none did.
int ConnectedLeader(Group& g, util::TimePoint deadline) {
  for (; util::Now() < deadline; util::SleepFor(util::milliseconds(5))) {
    g.CheckFailure();
    for (int i = 0; i < g.n(); ++i) {
      auto rf = g.Peer(i);
      if (rf != nullptr && g.Connected(i) && rf->GetState().second) return i;
    }
  }
  return -1;
}

// Whether a majority of the peers, each still in term `term`, have saved Cmd{x} at index in
// that term: then the leader of that term stored it on a majority, and it is committed.
bool StoredOnMajority(Group& g, const Layout& layout, int64_t index, int64_t term, int64_t x) {
  int holders = 0;
  for (int i = 0; i < g.n(); ++i) {
    State s;
    if (!layout.decode(g.Saved(i)->ReadRaftState(), &s) || s.currentTerm != term) continue;
    if (index < s.index0 || index >= s.index0 + static_cast<int64_t>(s.log.size())) continue;
    const raftapi::Entry& e = s.log[index - s.index0];
    const Cmd* c = e.Command.Get<Cmd>();
    if (e.Term == term && c != nullptr && c->X == x) ++holders;
  }
  return holders > g.n() / 2;
}

}  // namespace

bool WaitSavedEntry(Group& g, const Layout& layout, int i, int64_t index, int64_t term) {
  for (util::TimePoint deadline = util::Now() + util::seconds(5); util::Now() < deadline;) {
    State s;
    if (layout.decode(g.Saved(i)->ReadRaftState(), &s) && index >= s.index0 &&
        index < s.index0 + static_cast<int64_t>(s.log.size()) && s.log[index - s.index0].Term == term) {
      return true;
    }
    util::SleepFor(util::milliseconds(5));
  }
  return false;
}

void EarlierTermEntryReplacedAfterMajority(const Impl& impl) {
  const Layout& layout = impl.layout;
  auto g = MakeGroup(impl, {.n = 5});
  g->One(RandCmd(), 5, true);

  // s1, leader of term t1, stores an entry at index 2 on s2 alone, and crashes.
  const int s1 = g->CheckOneLeader();
  const int s2 = (s1 + 1) % 5;
  std::vector<int> others;
  for (int k = 2; k < 5; ++k) others.push_back((s1 + k) % 5);
  for (int i : others) g->Disconnect(i);
  const int64_t x2 = RandCmd();
  auto [i2, t1, ok2] = g->Peer(s1)->Start(Cmd{x2});
  ASSERT_TRUE(ok2) << "the leader refused a command";
  ASSERT_EQ(i2, 2);
  ASSERT_TRUE(WaitSavedEntry(*g, layout, s2, 2, t1)) << "the leader did not copy index 2 to peer " << s2;
  g->Crash1(s1);
  g->Disconnect(s2);

  // The other three elect s5, leader of a term t3 > t1, which stores an entry of its own at
  // index 2 on itself alone.
  for (int i : others) g->Connect(i);
  const int s5 = g->CheckOneLeader();
  std::vector<int> voters;
  for (int i : others) {
    if (i != s5) voters.push_back(i);
  }
  for (int i : voters) g->Disconnect(i);
  const int64_t x3 = RandCmd();
  auto [i3, t3, ok3] = g->Peer(s5)->Start(Cmd{x3});
  ASSERT_TRUE(ok3) << "the leader refused a command";
  ASSERT_EQ(i3, 2);
  ASSERT_TRUE(WaitSavedEntry(*g, layout, s5, 2, t3));

  // s5 is cut off, leader of t3 as far as it knows, and its voters crash and restart: they
  // must remember their votes. s1 comes back in term t1 a little before them, so it asks them
  // first, for term t1 + 1, which is t3 itself unless that election was split.
  g->Disconnect(s5);
  for (int i : voters) g->Crash1(i);
  g->Start1(s1);
  g->Connect(s1);
  util::SleepFor(util::milliseconds(400));
  for (int i : voters) {
    g->Start1(i);
    g->Connect(i);
  }
  // s1's log is ahead of theirs, so it is elected, in a term after t3, and copies its index 2
  // to both: a majority (s1, s2 and the voters) holds the entry of term t1 now.
  ASSERT_TRUE(WaitLeads(*g, s1, util::Now() + util::seconds(10))) << "peer " << s1 << " was not elected";
  for (int i : voters) {
    ASSERT_TRUE(WaitSavedEntry(*g, layout, i, 2, t1)) << "the leader did not copy index 2 to peer " << i;
  }
  // A leader that counted those copies would commit and apply index 2 on their replies.
  util::SleepFor(util::milliseconds(300));
  int64_t x;
  EXPECT_EQ(g->NCommitted(2, &x), 0) << "index 2 (term " << t1 << ") was applied before the leader stored an "
                                     << "entry of its own term on a majority";

  // Why it must not be: s1 crashes and s5 returns. Its last entry (term t3) is later than the
  // voters' (term t1), so it is elected with their votes and replaces index 2 with its own.
  g->Crash1(s1);
  g->Connect(s5);
  ASSERT_TRUE(WaitLeads(*g, s5, util::Now() + util::seconds(10))) << "peer " << s5 << " was not elected";
  g->One(RandCmd(), 3, true);
  EXPECT_EQ(g->NCommitted(2, &x), 3);
  EXPECT_EQ(x, x3) << "index 2 does not hold the entry of term " << t3;

  // Everyone back: the group agrees.
  g->Start1(s1);
  g->Connect(s1);
  g->Connect(s2);
  g->One(RandCmd(), 5, true);
}

void LeaderLostRightAfterStart(const Impl& impl) {
  constexpr int kN = 3;
  auto g = MakeGroup(impl, {.n = kN});
  g->One(RandCmd(), kN, true);
  struct Stored {
    int64_t index, term, x;
  };
  std::vector<Stored> stored;
  std::vector<int> out;  // the peers crashed or cut off, the earliest first
  std::vector<bool> crashed(kN, false);
  int losses = 0;
  for (util::TimePoint end = util::Now() + util::seconds(12); util::Now() < end;) {
    int leader = ConnectedLeader(*g, util::Now() + util::seconds(3));
    if (leader < 0) continue;
    // Half the leaders are lost right after a Start, the others right after their election,
    // before any entry of their own term reaches a majority.
    if (util::RandIntn(2) == 0) {
      const int64_t x = RandCmd();
      auto [index, term, ok] = g->Peer(leader)->Start(Cmd{x});
      if (!ok) continue;
      util::SleepFor(util::milliseconds(util::RandIntn(8)));
      if (StoredOnMajority(*g, impl.layout, index, term, x)) stored.push_back({index, term, x});
    } else {
      util::SleepFor(util::milliseconds(util::RandIntn(8)));
    }
    crashed[leader] = util::RandIntn(3) != 0;
    crashed[leader] ? g->Crash1(leader) : g->Disconnect(leader);
    out.push_back(leader);
    ++losses;
    if (static_cast<int>(out.size()) <= (kN - 1) / 2) continue;
    // Too few left: the peer lost first comes back, and the one that stayed crashes and
    // restarts a little later, so that the returning peer, in the term it had, asks for votes
    // first: the restarted voter must remember whom it voted for.
    const int back = out.front();
    out.erase(out.begin());
    int stayed = -1;
    for (int i = 0; i < kN; ++i) {
      if (i != back && std::find(out.begin(), out.end(), i) == out.end()) stayed = i;
    }
    g->Crash1(stayed);
    if (crashed[back]) g->Start1(back);
    g->Connect(back);
    util::SleepFor(util::milliseconds(400));
    g->Start1(stayed);
    g->Connect(stayed);
    g->CheckFailure();
  }
  for (int i : out) {
    if (crashed[i]) g->Start1(i);
    g->Connect(i);
  }
  g->One(RandCmd(), kN, true);
  EXPECT_GE(losses, 5) << "too few leaders lost for the scenario to mean anything";
  for (const Stored& s : stored) {
    int64_t x;
    g->NCommitted(s.index, &x);
    EXPECT_EQ(x, s.x) << "index " << s.index << " lost the command of term " << s.term
                      << " that a majority had stored";
  }
}

void AgreementAndSnapshotsUnderReplay(const Impl& impl) {
  auto g = MakeGroup(impl, {.n = 3, .snapshotEvery = 10});
  g->net().Replay(true);
  g->One(RandCmd(), 3, true);
  // A follower cut off or crashed falls behind the others' snapshots and catches up; then the
  // leader crashes and the others go on. Late requests arrive throughout.
  const struct {
    bool leader, crash;
  } steps[] = {{false, false}, {false, true}, {true, true}, {false, false}, {true, true}};
  for (const auto& step : steps) {
    const int leader = g->CheckOneLeader();
    const int victim = step.leader ? leader : (leader + 1 + static_cast<int>(util::RandIntn(2))) % 3;
    step.crash ? g->Crash1(victim) : g->Disconnect(victim);
    g->Batch(15, 2);
    if (step.crash) g->Start1(victim);
    g->Connect(victim);
    g->One(RandCmd(), 3, true);
  }
  // Each request comes again by chance: a run may have drawn none yet (one in a few thousand).
  for (int k = 0; k < 50 && g->net().GetReplayCount() == 0; ++k) g->One(RandCmd(), 3, true);
  EXPECT_GT(g->net().GetReplayCount(), 0) << "the network delivered no request twice";
}

}  // namespace raftbench
