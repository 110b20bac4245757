/*
 * Runs the counter scenarios against a replicated group and supplies the monitor helpers that the
 * key/value scenarios share. The monitors are made before the configuration, because starting the
 * group calls back into mksrv, which hooks each new server instance up to them; polling begins
 * once the group exists. Requests go from onePartition straight to a server's RSM, and the server
 * that completes one is kept in leader_ as the next starting point. The checks read the counters
 * of the instances that mksrv recorded in srvs_. At the end, polling stops before the
 * configuration is taken down.
 */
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
      // The first claim in index order wins. If a cut-off server 0 still believes it leads while
      // server 2 really does, the answer is {true, 0}.
      if (rf != nullptr && rf->GetState().second) return {true, static_cast<int>(i)};
    }
  }
  return {false, 0};
}

tester::FaultSchedule::PeerStateFn PeerStateOf(tester::Config& cfg, tester::Tgid gid) {
  // The function holds the group, not cfg, and fetches the services on each call, so it sees the
  // new peer after a restart.
  return [grp = cfg.Group(gid)](int i) -> std::optional<std::pair<int64_t, bool>> {
    std::vector<tester::ServiceList> all = grp->Services();
    // The sign is tested first, since a negative i cast to size_t would become a huge index.
    if (i < 0 || static_cast<size_t>(i) >= all.size()) return std::nullopt;
    for (const auto& svc : all[i]) {
      if (auto rf = std::dynamic_pointer_cast<raftapi::Raft>(svc)) return rf->GetState();
    }
    return std::nullopt;
  };
}

namespace {

// An instance's apply watch as the RSM sees it, for either monitor (null without it).
class MonitorObserver final : public ApplyObserver {
 public:
  MonitorObserver(std::shared_ptr<raftbench::SafetyMonitor::Incarnation> safety,
                  std::shared_ptr<raftbench::ProgressMonitor::Incarnation> progress)
      : safety_(std::move(safety)), progress_(std::move(progress)) {}
  void Begin(int64_t lastApplied) override {
    if (safety_) safety_->Begin(lastApplied);
    if (progress_) progress_->Begin(lastApplied);
  }
  void Apply(const raftapi::ApplyMsg& m) override {
    if (safety_) safety_->Apply(m);
    if (progress_) progress_->Apply(m);
  }
  // Only the safety monitor is told of answers; the progress monitor follows Begin and Apply
  // alone.
  void Answered(int64_t index) override {
    if (safety_) safety_->Answered(index);
  }

 private:
  const std::shared_ptr<raftbench::SafetyMonitor::Incarnation> safety_;
  const std::shared_ptr<raftbench::ProgressMonitor::Incarnation> progress_;
};

}  // namespace

ScenarioMonitors MakeScenarioMonitors(raftapi::StateLayout layout) {
  if (!raftbench::MonitorsEnabled()) return {};
  return {raftbench::SafetyMonitor::Make(raftbench::ReportToScenario, layout),
          raftbench::ProgressMonitor::Make(raftbench::ReportProgressToScenario, layout,
                                           raftbench::ScenarioBounds())};
}

Watch WatchServer(const ScenarioMonitors& monitors, int me, raftbench::SavedView saved) {
  if (monitors.safety == nullptr && monitors.progress == nullptr) return {};
  Watch w;
  // The monitors are captured by value, so the watch shares ownership of them. The wrappers nest:
  // the progress monitor is given whatever peer the safety monitor returned.
  w.peer = [monitors, me](std::shared_ptr<raftapi::Raft> rf) {
    if (monitors.safety) rf = monitors.safety->WatchPeer(me, std::move(rf));
    if (monitors.progress) rf = monitors.progress->WatchPeer(me, std::move(rf));
    return rf;
  };
  w.observer = std::make_shared<MonitorObserver>(
      monitors.safety ? monitors.safety->NewIncarnation(me, saved) : nullptr,
      monitors.progress ? monitors.progress->NewIncarnation(me, saved) : nullptr);
  return w;
}

void StartMonitors(const ScenarioMonitors& monitors, tester::Config& cfg) {
  // This also runs without a safety monitor, passing null.
  raftbench::ShowOnTimeline(monitors.safety.get());
  if (monitors.safety) monitors.safety->StartPolling(kMonitorPoll);
  if (monitors.progress) {
    monitors.progress->WatchGroup(cfg.Group(0), cfg.net());
    monitors.progress->StartPolling();
  }
}

void StopMonitors(const ScenarioMonitors& monitors) {
  if (monitors.safety) monitors.safety->StopPolling();
  if (monitors.progress) monitors.progress->StopPolling();
}

std::shared_ptr<Test> Test::makeTest(int maxraftstate, PeerSetup peers, int nsrv) {
  // The layout must be read before peers is moved into the Test on the next statement.
  const raftapi::StateLayout layout = peers.make ? peers.layout : SelectedPeer().layout;
  auto ts = std::make_shared<Test>(maxraftstate, std::move(peers), nsrv);
  ts->monitors_ = MakeScenarioMonitors(layout);
  // The group holds the start function for the whole scenario; it must not keep the Test
  // (which owns the configuration) alive.
  std::weak_ptr<Test> weak = ts;
  ts->cfg_ = tester::Config::MakeConfig(nsrv, true,
                                        [weak](const tester::EndList& ends, tester::Tgid, int srv,
                                               std::shared_ptr<tester::Persister> persister) {
                                          std::shared_ptr<Test> t = weak.lock();
                                          // Once the Test is gone, a start yields an empty service
                                          // list instead of touching freed state.
                                          return t != nullptr ? t->mksrv(ends, srv, std::move(persister))
                                                              : tester::ServiceList{};
                                        });
  ts->g_ = ts->cfg_->Group(0);
  StartMonitors(ts->monitors_, *ts->cfg_);
  return ts;
}

void Test::cleanup() {
  StopMonitors(monitors_);
  // Each step is a scenario run of its own, so a failure in one does not skip those after it.
  tester::RunScenario([this] { cfg_->End(); });
  tester::RunScenario([this] { cfg_->Cleanup(); });
  tester::RunScenario([this] { cfg_->CheckTimeout(); });
}

tester::ServiceList Test::mksrv(const tester::EndList& ends, int srv,
                                std::shared_ptr<tester::Persister> persister) {
  // The view is taken before persister is moved away and before the new instance can run;
  // savedView, if set, may then replace it.
  raftbench::SavedView saved = raftbench::ViewOf(persister);
  if (peers_.savedView) saved = peers_.savedView(srv, std::move(saved));
  std::shared_ptr<rsmSrv> s = makeRsmSrv(srv, ends, std::move(persister), maxraftstate_, false,
                                         WatchServer(monitors_, srv, std::move(saved)), peers_.make);
  {
    util::MutexLock l(&mu_);
    // A restart overwrites the slot. Nothing here clears it at shutdown, so until then srv(i)
    // still returns the stopped instance.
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
  // The predicate copies p and holds the group weakly, so it neither refers to this call's
  // arguments nor prolongs the group's life.
  raftbench::WatchedOperation op(monitors_.progress, [p, weak = std::weak_ptr<tester::ServerGrp>(g_)](int s) {
    std::shared_ptr<tester::ServerGrp> g = weak.lock();
    return g != nullptr && s < g->N() && g->IsConnected(s) &&
           (!p.has_value() || std::find(p->begin(), p->end(), s) != p->end());
  });
  const util::TimePoint start = util::Now();
  // The limit is tested between rounds only, so a Submit that blocks can carry the call past 10 s.
  while (util::Now() - start < util::seconds(10)) {
    int index = leader_.load();
    // One round tries each server once from the hint on: with three servers and leader_ at 2, the
    // order is 2, 0, 1.
    for (int n = 0; n < nsrv_; n++) {
      std::shared_ptr<rsmSrv> s = srv(index);
      std::shared_ptr<RSM> r = s != nullptr ? s->rsm() : nullptr;
      if (g_->IsConnected(index) && r != nullptr && allowed(index)) {
        // Counted before the outcome is known, because a Submit that returns an error may still
        // have executed req. Retrying can therefore execute req more than once.
        if (submits != nullptr) ++*submits;
        op.At(index);
        auto [err, rep] = r->Submit(req);
        op.At(-1);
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
  // Running out of time is passed on as nullopt for the caller to judge; only a reply of the wrong
  // type is fatal here.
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
  // The counters are read one after another, not at a single instant, and servers without an
  // instance are skipped.
  int n = 0;
  for (int i = 0; i < nsrv_; i++) {
    std::shared_ptr<rsmSrv> s = srv(i);
    if (s != nullptr && s->counter() == v) n++;
  }
  return n;
}

void Test::checkCounter(int v, int nsrv) {
  // The pause doubles from 10 ms to 1280 ms, the first value not below a second, and stays there.
  // Thirty attempts thus sleep about 30.7 s in total.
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
  // This is the server that last completed a request, or 0 if none has yet; it need not lead now.
  // Callers keep the index to reconnect it.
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
