/*
 * Drives the monitor through a table of small scripted scenarios and checks what it reports. A
 * fixture wires one monitor to an echo group, whose links and network modes form the core, and to
 * scripted peers, whose answers stand in for elections; the two are set independently, so a case
 * must keep them consistent itself. Each case alters that state, then moves simulated time,
 * polling as it goes. The test then expects either silence or exactly one violation with the given
 * rule and message fragment.
 */
#include "raftbench/progress_monitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tester1/config.h"
#include "tester1/echo_testing.h"
#include "tester1/failure.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace raftbench {
namespace {

using raftapi::ApplyMsg;

// Every bound one second, so that the cases read in units of it.
constexpr ProgressBounds kBounds{util::seconds(1), util::seconds(1), util::seconds(1), util::seconds(1)};

// A peer whose answers the test sets: a term, whether it leads, and the index its next Start
// gives.
class ScriptedState final : public raftapi::Raft {
 public:
  std::pair<int64_t, bool> GetState() override {
    util::MutexLock l(&mu);
    return {term, leads};
  }
  // A peer that does not lead returns index 0 and uses none up, so a leader's first Start gives
  // index 1, the index the cases then apply.
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any) override {
    util::MutexLock l(&mu);
    return {leads ? ++last : 0, term, leads};
  }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return nullptr; }

  void Set(int64_t t, bool l) {
    util::MutexLock lock(&mu);
    term = t;
    leads = l;
  }

  util::Mutex mu;
  // Nobody leads at first, so a case that sets no leader starts the leader rule's wait at once.
  int64_t term GUARDED_BY(mu) = 1;
  bool leads GUARDED_BY(mu) = false;
  int64_t last GUARDED_BY(mu) = 0;
};

ApplyMsg Cmd(int64_t index) {
  ApplyMsg m;
  m.CommandValid = true;
  m.CommandIndex = index;
  return m;
}

ApplyMsg Snap(int64_t index) {
  ApplyMsg m;
  m.SnapshotValid = true;
  m.SnapshotIndex = index;
  return m;
}

// A group of echo servers, whose layout the monitor reads, and a scripted peer per server,
// which it asks; time moves only when the test moves it, polling every 100 ms on the way.
struct Fixture {
  std::shared_ptr<tester::Config> cfg;
  std::shared_ptr<tester::ServerGrp> grp;
  std::shared_ptr<ProgressMonitor> m;
  // The monitor does not keep its peers alive; these references do.
  std::vector<std::shared_ptr<ScriptedState>> peers;
  // Starts must go through these wrappers: one made on peers directly would not reach the monitor.
  std::vector<std::shared_ptr<raftapi::Raft>> watched;
  std::vector<std::shared_ptr<ProgressMonitor::Incarnation>> incs;
  std::vector<Violation> violations;

  explicit Fixture(int n) {
    cfg = tester::Config::MakeConfig(n, true, tester::test::EchoStart());
    grp = cfg->Group(0);
    // The callback holds this fixture's address, so the fixture must stay where it was built.
    m = ProgressMonitor::Make([this](const Violation& v) { violations.push_back(v); }, {}, kBounds);
    for (int i = 0; i < n; i++) {
      peers.push_back(std::make_shared<ScriptedState>());
      watched.push_back(m->WatchPeer(i, peers[i]));
      incs.push_back(m->NewIncarnation(i));
      incs[i]->Begin(0);
    }
    // Comes last, once every server has its peer and its incarnation, so the layout is first
    // watched with all of them known.
    m->WatchGroup(grp, cfg->net());
  }
  ~Fixture() { cfg->Cleanup(); }

  void Advance(util::Duration d) {
    // The clock moves before each poll, and a partial step rounds up: 250 ms would make three
    // polls and advance 300 ms.
    for (util::Duration step = util::milliseconds(100); d > util::Duration(0); d -= step) {
      util::AdvanceClockForTesting(step);
      m->PollOnce();
    }
  }
  // Server `leader` leads term 1 and every other server is in it.
  void Lead(int leader) {
    // Also takes the lead from whoever had it, without changing the term.
    for (size_t i = 0; i < peers.size(); i++) peers[i]->Set(1, static_cast<int>(i) == leader);
  }
  void Apply(const std::vector<int>& servers, const ApplyMsg& msg) {
    for (int i : servers) incs[i]->Apply(msg);
  }
};

// inMessage is ignored where rule is nullptr.
const struct {
  const char* name;
  int n;
  std::function<void(Fixture&)> steps;
  const char* rule;  // nullptr: no violation
  const char* inMessage;
} kCases[] = {
    // The leader rule.
    {"a core that follows a leader", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.Advance(util::seconds(3));
     },
     nullptr, ""},
    {"no leader for longer than the bound", 3, [](Fixture& f) { f.Advance(util::milliseconds(1200)); },
     kProgressLeader, "servers 0, 1 and 2 followed no leader"},
    {"a leader whose term the others have left", 3,
     [](Fixture& f) {
       // Server 0 still claims term 1, but a leader counts as followed only if the whole core is
       // in its term.
       f.Lead(0);
       f.peers[1]->Set(2, false);
       f.peers[2]->Set(2, false);
       f.Advance(util::milliseconds(1200));
     },
     kProgressLeader, "followed no leader"},
    {"a leader outside the core is none", 3,
     [](Fixture& f) {
       // Server 2 keeps answering that it leads; the cut leaves {0 1}, still a majority of three,
       // as a core without a leader.
       f.Lead(2);
       f.grp->DisconnectAll(2);
       f.Advance(util::milliseconds(1200));
     },
     kProgressLeader, "servers 0 and 1 followed no leader"},
    {"a minority up and connected is no core", 3,
     [](Fixture& f) {
       // Server 2 alone is left, short of the two a core needs, so three leaderless seconds break
       // nothing.
       f.grp->DisconnectAll(0);
       f.grp->ShutdownServer(1);
       f.Advance(util::seconds(3));
     },
     nullptr, ""},
    {"links one way only make no core", 3,
     [](Fixture& f) {
       f.grp->SetLink(1, 2, tester::Link::kRequestsOnly);  // two majorities, {0 1} and {0 2}
       f.Advance(util::seconds(3));
     },
     nullptr, ""},
    {"long reordering makes no core", 3,
     [](Fixture& f) {
       // No leader is set, so any core would be reported within these three seconds.
       f.cfg->SetLongReordering(true);
       f.Advance(util::seconds(3));
     },
     nullptr, ""},
    {"a lossy network stretches the bounds", 3,
     [](Fixture& f) {
       f.cfg->SetReliable(false);
       // Past the plain 1 s bound, but short of the stretched 3 s.
       f.Advance(util::milliseconds(2500));
       f.cfg->SetReliable(true);  // the core lost messages since it formed: still stretched
       // The wait is now 3.2 s, over the stretched bound; the message shows which bound was
       // applied.
       f.Advance(util::milliseconds(700));
     },
     kProgressLeader, "(bound 3.0 s)"},
    {"a core of other servers starts the clock again", 5,
     [](Fixture& f) {
       // 2.1 s pass without a leader in all, but each change of the core restarts the wait, so no
       // stretch exceeds 700 ms.
       f.Advance(util::milliseconds(700));
       f.grp->DisconnectAll(4);
       f.Advance(util::milliseconds(700));
       f.grp->ConnectOne(4);
       f.Advance(util::milliseconds(700));
     },
     nullptr, ""},
    // The commit rule.
    {"an entry applied everywhere in time", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.Advance(util::milliseconds(200));
       f.watched[0]->Start(labgob::Any());
       f.Advance(util::milliseconds(500));
       f.Apply({0, 1, 2}, Cmd(1));
       f.Advance(util::seconds(2));
     },
     nullptr, ""},
    {"an entry one server of the core never applies", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.Advance(util::milliseconds(200));
       f.watched[0]->Start(labgob::Any());
       // A majority has applied index 1, which is not enough: server 2 was in the core at the
       // Start too.
       f.Apply({0, 1}, Cmd(1));
       f.Advance(util::milliseconds(1200));
     },
     kProgressCommit, "later server 2 applied only up to 0"},
    {"an entry of a term the core has left", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.Advance(util::milliseconds(200));
       f.watched[0]->Start(labgob::Any());
       // Server 1 takes over in term 2, so the entry lapses while the leader rule stays satisfied.
       f.peers[0]->Set(2, false);
       f.peers[1]->Set(2, true);
       f.peers[2]->Set(2, false);
       f.Advance(util::milliseconds(1500));
     },
     nullptr, ""},
    {"an entry of a leader that left the core", 5,
     [](Fixture& f) {
       f.Lead(0);
       f.Advance(util::milliseconds(200));
       f.watched[0]->Start(labgob::Any());
       f.grp->DisconnectAll(0);
       // The new leader has the same term 1, so the entry lapses because server 0 left the core,
       // not because the term changed.
       f.Lead(1);
       f.Advance(util::milliseconds(1500));
     },
     nullptr, ""},
    // The catch-up rule.
    {"a server that comes back and catches up through a snapshot", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.grp->DisconnectAll(2);
       f.Advance(util::milliseconds(200));
       f.Apply({0, 1}, Cmd(1));
       f.grp->ConnectOne(2);
       f.Advance(util::milliseconds(500));
       // The leader had applied a command at index 1, so that is the target, and a snapshot
       // covering it counts as reaching it.
       f.Apply({2}, Snap(1));
       f.Advance(util::seconds(2));
     },
     nullptr, ""},
    {"a server that comes back and stays behind", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.grp->DisconnectAll(2);
       f.Advance(util::milliseconds(200));
       f.Apply({0, 1}, Cmd(1));
       f.grp->ConnectOne(2);
       // Server 2 stays at 0 with a target of 1 for longer than the 1 s bound.
       f.Advance(util::milliseconds(1300));
     },
     kProgressCatchUp, "server 2 joined the core"},
    {"a leader's own restored snapshot is no index to catch up to", 3,
     [](Fixture& f) {
       f.incs[0] = f.m->NewIncarnation(0);  // restarted from a snapshot at index 5
       // Raises server 0's applied index to 5 but not the highest index it applied a command at,
       // which stays 0. Were 5 the target, server 2 could not reach it and the rule would break.
       f.incs[0]->Begin(5);
       f.Lead(0);
       f.grp->DisconnectAll(2);
       f.Advance(util::milliseconds(200));
       f.grp->ConnectOne(2);
       f.Advance(util::seconds(2));
     },
     nullptr, ""},
    // The client operation rule.
    {"an operation that waits at a server outside the core", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.grp->DisconnectAll(2);
       WatchedOperation op(f.m, [](int) { return true; });
       // The client could reach the core, so it is where the attempt waits that stops the time
       // counting.
       op.At(2);
       f.Advance(util::seconds(3));
     },
     nullptr, ""},
    {"an operation that reaches only a server outside the core", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.grp->DisconnectAll(2);
       // With no At call the operation stays between attempts, and reaches alone decides.
       WatchedOperation op(f.m, [](int i) { return i == 2; });
       f.Advance(util::seconds(3));
     },
     nullptr, ""},
    {"an operation that completes in time", 3,
     [](Fixture& f) {
       f.Lead(0);
       {
         // The inner scope ends the operation after 800 ms, so the two seconds that follow do not
         // count against it.
         WatchedOperation op(f.m, [](int) { return true; });
         f.Advance(util::milliseconds(800));
       }
       f.Advance(util::seconds(2));
     },
     nullptr, ""},
    {"an operation that waits at the core and between attempts", 3,
     [](Fixture& f) {
       f.Lead(0);
       f.grp->DisconnectAll(2);
       WatchedOperation op(f.m, [](int) { return true; });
       f.Advance(util::milliseconds(500));
       op.At(2);  // this time does not count
       f.Advance(util::seconds(2));
       op.At(0);
       // Counted time is 500 ms between attempts plus 700 ms at server 0, or 1.2 s; neither part
       // alone would pass the bound.
       f.Advance(util::milliseconds(700));
     },
     kProgressClientOp, "at the core or between attempts"},
};

TEST(ProgressMonitor, Rules) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Outlives the fixture, which is destroyed inside the scenario.
    std::vector<Violation> seen;
    tester::RunScenario([&] {
      Fixture f(c.n);
      c.steps(f);
      seen = f.violations;
    });
    if (c.rule == nullptr) {
      // The message is read only when the expectation fails, so an empty list is not indexed.
      EXPECT_TRUE(seen.empty()) << seen[0].message;
      continue;
    }
    // Polls may go on after the rule breaks, yet one report is expected per monitor. A failure
    // here ends the whole test, skipping the later cases, and keeps seen[0] below from reading an
    // empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, c.rule) << seen[0].message;
    EXPECT_NE(seen[0].message.find(c.inMessage), std::string::npos) << seen[0].message;
  }
}

}  // namespace
}  // namespace raftbench
