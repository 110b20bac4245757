#include "raftbench/safety_monitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"

namespace raftbench {

using raftapi::ApplyMsg;
using raftapi::Raft;
namespace {

ApplyMsg Cmd(int64_t index, int value) {
  ApplyMsg m;
  m.CommandValid = true;
  m.CommandIndex = index;
  m.Command = labgob::Any(value);
  return m;
}

ApplyMsg Snap(int64_t index, int64_t term) {
  ApplyMsg m;
  m.SnapshotValid = true;
  m.SnapshotIndex = index;
  m.SnapshotTerm = term;
  m.Snapshot = "state";
  return m;
}

// Feeds one instance of server `server`, started from a state covering base, with msgs.
void Feed(SafetyMonitor& m, int server, int64_t base, const std::vector<ApplyMsg>& msgs) {
  std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(server);
  inc->Begin(base);
  for (const ApplyMsg& msg : msgs) inc->Apply(msg);
}

TEST(SafetyMonitor, RulesOnAppliesAndLeaders) {
  const struct {
    const char* name;
    std::function<void(SafetyMonitor&)> steps;
    const char* rule;  // nullptr: no violation
    std::vector<std::string> in_message;
  } cases[] = {
      {"in order",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(2, 20), Cmd(3, 30)});
       },
       nullptr,
       {}},
      {"replays what the restored state covers",
       [](SafetyMonitor& m) {
         Feed(m, 0, 3, {Cmd(2, 20), Cmd(3, 30), Cmd(4, 40)});
       },
       nullptr,
       {}},
      {"snapshot then the next index",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10), Snap(5, 2), Cmd(6, 60)});
       },
       nullptr,
       {}},
      {"index goes back",
       [](SafetyMonitor& m) {
         Feed(m, 1, 0, {Cmd(1, 10), Cmd(2, 20), Cmd(3, 30), Cmd(2, 20)});
       },
       kMonotonicApplication,
       {"server 1 (instance 1) applied index 2 after index 3", "went back"}},
      {"gap",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(3, 30)});
       },
       kMonotonicApplication,
       {"applied index 3 after index 1", "gap"}},
      {"gap after the restored state",
       [](SafetyMonitor& m) { Feed(m, 2, 5, {Cmd(7, 70)}); },
       kMonotonicApplication,
       {"server 2 (instance 1) applied index 7 first", "covers index 5"}},
      {"gap after a snapshot",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Snap(5, 2), Cmd(7, 70)});
       },
       kMonotonicApplication,
       {"index 7 after index 5"}},
      {"stale snapshot",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(2, 20), Cmd(3, 30), Snap(2, 1)});
       },
       kMonotonicApplication,
       {"snapshot at index 2 (term 1)", "already applied", "index 3"}},
      {"snapshot at the restored state",
       [](SafetyMonitor& m) { Feed(m, 0, 4, {Snap(4, 1)}); },
       kMonotonicApplication,
       {"snapshot at index 4"}},
      {"two servers, two commands at one index",
       [](SafetyMonitor& m) {
         m.SawStart(0, 2, 3, labgob::Any(20));
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(2, 20)});
         Feed(m, 1, 0, {Cmd(1, 10), Cmd(2, 21)});
       },
       kStateMachineSafety,
       {"server 0 applied 20 at index 2 (term 3)",
        "server 1 (instance 1) applied 21 at index 2 (term unknown)"}},
      {"one server, two instances, two commands",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10)});
         Feed(m, 0, 0, {Cmd(1, 11)});
       },
       kStateMachineSafety,
       {"server 0 (instance 2) applied 11 at index 1"}},
      {"an answered command replaced",
       [](SafetyMonitor& m) {
         std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(0);
         inc->Begin(0);
         inc->Apply(Cmd(1, 10));
         inc->Answered(1);
         Feed(m, 2, 0, {Cmd(1, 12)});
       },
       kCommittedSurvive,
       {"server 0 answered a client for 10 at index 1", "server 2 (instance 1) applied 12"}},
      {"answered after another server applied something else",
       [](SafetyMonitor& m) {
         Feed(m, 1, 0, {Cmd(1, 11)});
         std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(0);
         inc->Begin(0);
         inc->Apply(Cmd(1, 10));  // reported as it is applied
         inc->Answered(1);
       },
       kStateMachineSafety,
       {"server 1 applied 11 at index 1"}},
      {"one leader per term",
       [](SafetyMonitor& m) {
         m.SawLeader(0, 1);
         m.SawLeader(0, 1);
         m.SawLeader(1, 2);
         m.SawStart(1, 1, 2, labgob::Any(10));
       },
       nullptr,
       {}},
      {"two leaders in one term",
       [](SafetyMonitor& m) {
         m.SawLeader(2, 4);
         m.SawStart(0, 1, 4, labgob::Any(10));
       },
       kElectionSafety,
       {"servers 2 and 0 are both leader in term 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Violation> seen;
    std::shared_ptr<SafetyMonitor> m =
        SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); });
    c.steps(*m);
    if (c.rule == nullptr) {
      EXPECT_TRUE(seen.empty()) << seen.front().message;
      EXPECT_FALSE(m->Violated());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, c.rule);
    EXPECT_TRUE(m->Violated());
    EXPECT_EQ(seen[0].message.rfind(std::string(c.rule) + ": ", 0), 0u) << seen[0].message;
    for (const std::string& part : c.in_message)
      EXPECT_NE(seen[0].message.find(part), std::string::npos) << seen[0].message;
  }
}

TEST(SafetyMonitor, ReportsOnlyTheFirstViolation) {
  std::vector<Violation> seen;
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); });
  Feed(*m, 0, 0, {Cmd(1, 10), Cmd(3, 30), Cmd(2, 20)});
  m->SawLeader(0, 1);
  m->SawLeader(1, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("index 3 after index 1"), std::string::npos);
}

// A peer whose answers the test sets.
class FakePeer final : public Raft {
 public:
  FakePeer(int64_t term, bool leader) : term_(term), leader_(leader) {}
  std::pair<int64_t, bool> GetState() override {
    calls_.fetch_add(1);
    return {term_, leader_};
  }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any) override { return {7, term_, leader_}; }
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return nullptr; }
  int calls() const { return calls_.load(); }

 private:
  const int64_t term_;
  const bool leader_;
  std::atomic<int> calls_{0};
};

TEST(SafetyMonitor, PollFindsTwoLeadersOfOneTermAndStops) {
  auto done = std::make_shared<util::Chan<Violation>>(1);
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make([done](const Violation& v) { done->Send(v); });
  auto a = std::make_shared<FakePeer>(5, true);
  auto b = std::make_shared<FakePeer>(5, false);
  auto c = std::make_shared<FakePeer>(5, true);
  auto old = std::make_shared<FakePeer>(5, true);
  m->WatchPeer(0, a);
  m->WatchPeer(1, b);
  m->WatchPeer(2, old);
  old.reset();  // let go by its users before the poll began: never asked
  m->StartPolling(util::milliseconds(1));
  // A correct group: polled again and again, nothing reported.
  while (b->calls() < 5) util::SleepFor(util::milliseconds(1));
  EXPECT_FALSE(m->Violated());
  EXPECT_EQ(a->calls(), b->calls());
  m->WatchPeer(2, c);  // a new instance of server 2, which also leads in term 5
  Violation v;
  ASSERT_EQ(done->RecvFor(&v, util::seconds(5)), util::RecvStatus::kValue);
  EXPECT_EQ(v.rule, kElectionSafety);
  EXPECT_NE(v.message.find("servers 0 and 2 are both leader in term 5"), std::string::npos) << v.message;
  m->StopPolling();
  int after = b->calls();
  util::SleepFor(util::milliseconds(10));
  EXPECT_EQ(b->calls(), after);  // the poll has ended
}

TEST(SafetyMonitor, WatchedPeerReportsLeadershipFromGetStateAndStart) {
  std::vector<Violation> seen;
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); });
  std::shared_ptr<Raft> a = m->WatchPeer(0, std::make_shared<FakePeer>(3, true));
  std::shared_ptr<Raft> b = m->WatchPeer(1, std::make_shared<FakePeer>(3, true));
  EXPECT_EQ(a->GetState(), std::make_pair(int64_t{3}, true));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(b->Start(labgob::Any(1)), std::make_tuple(int64_t{7}, int64_t{3}, true));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("servers 0 and 1 are both leader in term 3"), std::string::npos);
}

}  // namespace
}  // namespace raftbench
