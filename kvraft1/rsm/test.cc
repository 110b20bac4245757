#include "kvraft1/rsm/test.h"

#include <algorithm>
#include <utility>

#include "raftbench/raft_timeline.h"
#include "tester1/failure.h"
#include "util/clock.h"

namespace rsm {

std::pair<bool, int> Leader(tester::Config& cfg, tester::Tgid gid) {
  std::vector<tester::ServiceList> all = cfg.Group(gid)->Services();
  for (size_t i = 0; i < all.size(); i++) {
    for (const auto& svc : all[i]) {
      auto rf = std::dynamic_pointer_cast<raftapi::Raft>(svc);
      if (rf != nullptr && rf->GetState().second) return {true, static_cast<int>(i)};
    }
  }
  return {false, 0};
}

namespace {

// An instance's apply watch as the RSM sees it.
class MonitorObserver final : public ApplyObserver {
 public:
  explicit MonitorObserver(std::shared_ptr<raftbench::SafetyMonitor::Incarnation> inc)
      : inc_(std::move(inc)) {}
  void Begin(int64_t lastApplied) override { inc_->Begin(lastApplied); }
  void Apply(const raftapi::ApplyMsg& m) override { inc_->Apply(m); }
  void Answered(int64_t index) override { inc_->Answered(index); }

 private:
  const std::shared_ptr<raftbench::SafetyMonitor::Incarnation> inc_;
};

}  // namespace

std::shared_ptr<raftbench::SafetyMonitor> MakeScenarioMonitor(raftapi::StateLayout layout) {
  if (!raftbench::MonitorsEnabled()) return nullptr;
  return raftbench::SafetyMonitor::Make(raftbench::ReportToScenario, layout);
}

Watch WatchServer(const std::shared_ptr<raftbench::SafetyMonitor>& monitor, int me,
                  raftbench::SavedView saved) {
  if (monitor == nullptr) return {};
  Watch w;
  w.peer = [monitor, me](std::shared_ptr<raftapi::Raft> rf) { return monitor->WatchPeer(me, std::move(rf)); };
  w.observer = std::make_shared<MonitorObserver>(monitor->NewIncarnation(me, std::move(saved)));
  return w;
}

void StartMonitorPoll(const std::shared_ptr<raftbench::SafetyMonitor>& monitor) {
  raftbench::ShowOnTimeline(monitor.get());
  if (monitor != nullptr) monitor->StartPolling(kMonitorPoll);
}

std::shared_ptr<Test> Test::makeTest(int maxraftstate, PeerSetup peers, int nsrv) {
  const raftapi::StateLayout layout = peers.make ? peers.layout : SelectedPeer().layout;
  auto ts = std::make_shared<Test>(maxraftstate, std::move(peers), nsrv);
  ts->monitor_ = MakeScenarioMonitor(layout);
  // The group holds the start function for the whole scenario; it must not keep the Test
  // (which owns the configuration) alive.
  std::weak_ptr<Test> weak = ts;
  ts->cfg_ = tester::Config::MakeConfig(nsrv, true,
                                        [weak](const tester::EndList& ends, tester::Tgid, int srv,
                                               std::shared_ptr<tester::Persister> persister) {
                                          std::shared_ptr<Test> t = weak.lock();
                                          return t != nullptr ? t->mksrv(ends, srv, std::move(persister))
                                                              : tester::ServiceList{};
                                        });
  ts->g_ = ts->cfg_->Group(0);
  StartMonitorPoll(ts->monitor_);
  return ts;
}

void Test::cleanup() {
  if (monitor_ != nullptr) monitor_->StopPolling();
  tester::RunScenario([this] { cfg_->End(); });
  tester::RunScenario([this] { cfg_->Cleanup(); });
  tester::RunScenario([this] { cfg_->CheckTimeout(); });
}

tester::ServiceList Test::mksrv(const tester::EndList& ends, int srv,
                                std::shared_ptr<tester::Persister> persister) {
  raftbench::SavedView saved = raftbench::ViewOf(persister);
  if (peers_.savedView) saved = peers_.savedView(srv, std::move(saved));
  std::shared_ptr<rsmSrv> s = makeRsmSrv(srv, ends, std::move(persister), maxraftstate_, false,
                                         WatchServer(monitor_, srv, std::move(saved)), peers_.make);
  {
    util::MutexLock l(&mu_);
    srvs_[srv] = s;
  }
  return {s->Raft()};
}

std::shared_ptr<rsmSrv> Test::srv(int i) {
  util::MutexLock l(&mu_);
  return srvs_[i];
}

std::optional<labgob::Any> Test::onePartition(const std::optional<std::vector<int>>& p, labgob::Any req,
                                              int* submits) {
  auto allowed = [&p](int s) { return !p.has_value() || std::find(p->begin(), p->end(), s) != p->end(); };
  const util::TimePoint start = util::Now();
  while (util::Now() - start < util::seconds(10)) {
    int index = leader_.load();
    for (int n = 0; n < nsrv_; n++) {
      std::shared_ptr<rsmSrv> s = srv(index);
      std::shared_ptr<RSM> r = s != nullptr ? s->rsm() : nullptr;
      if (g_->IsConnected(index) && r != nullptr && allowed(index)) {
        if (submits != nullptr) ++*submits;
        auto [err, rep] = r->Submit(req);
        if (err == rpc::OK) {
          util::MutexLock l(&mu_);
          leader_.store(index);
          return rep;
        }
      }
      index = (index + 1) % nsrv_;
    }
    tester::SleepOrStop(util::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<IncRep> Test::oneInc() {
  std::optional<labgob::Any> rep = onePartition(std::nullopt, Inc{});
  if (!rep.has_value()) return std::nullopt;
  if (!rep->Is<IncRep>()) cfg_->Fatalf("oneInc: the reply is a {}, not an IncRep", rep->TypeName());
  return rep->As<IncRep>();
}

std::optional<NullRep> Test::oneNull() {
  std::optional<labgob::Any> rep = onePartition(std::nullopt, Null{});
  if (!rep.has_value()) return std::nullopt;
  if (!rep->Is<NullRep>()) cfg_->Fatalf("oneNull: the reply is a {}, not a NullRep", rep->TypeName());
  return rep->As<NullRep>();
}

int Test::countValue(int v) {
  int n = 0;
  for (int i = 0; i < nsrv_; i++) {
    std::shared_ptr<rsmSrv> s = srv(i);
    if (s != nullptr && s->counter() == v) n++;
  }
  return n;
}

void Test::checkCounter(int v, int nsrv) {
  util::Duration pause = util::milliseconds(10);
  int n = 0;
  for (int attempt = 0; attempt < 30; attempt++) {
    n = countValue(v);
    if (n >= nsrv) return;
    tester::SleepOrStop(pause);
    if (pause < util::seconds(1)) pause *= 2;
  }
  cfg_->Fatalf("checkCounter: only {} srvs have {} instead of {}", n, v, nsrv);
}

int Test::disconnectLeader() {
  int l = leader_.load();
  g_->DisconnectAll(l);
  return l;
}

void Test::connect(int i) { g_->ConnectOne(i); }

void Test::shutdownAll() {
  for (int i = 0; i < nsrv_; i++) g_->ShutdownServer(i);
}

void Test::startAll() { g_->StartServers(); }

}  // namespace rsm
