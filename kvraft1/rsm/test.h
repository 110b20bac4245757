// Scaffolding of the counter scenarios: a group of counter services (three servers unless a
// scenario asks for another size) on a reliable network, requests submitted straight to the
// servers' RSMs, and checks on the servers' counters. Also Leader, which the key/value
// scenarios use too.
#ifndef KVRAFT1_RSM_TEST_H_
#define KVRAFT1_RSM_TEST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kvraft1/rsm/server.h"
#include "labgob/labgob.h"
#include "raftbench/progress_monitor.h"
#include "raftbench/safety_monitor.h"
#include "tester1/config.h"
#include "tester1/fault_schedule.h"
#include "tester1/group.h"
#include "tester1/srv.h"
#include "util/mutex.h"

namespace rsm {

// (true, index) of the first server of group gid, in index order, whose Raft peer reports
// itself leader; (false, 0) if there is none.
std::pair<bool, int> Leader(tester::Config& cfg, tester::Tgid gid);

// What the Raft peer of server i of group gid says of itself (term, leads), for a randomized
// scenario's schedule of faults; nothing when the server runs no peer.
tester::FaultSchedule::PeerStateFn PeerStateOf(tester::Config& cfg, tester::Tgid gid);

// How often the safety monitors ask every running peer for its state. Every GetState and Start
// answer of a peer counts as well; the poll is the backstop for a peer nobody asks, and a
// faster one costs the suites more than a tenth of their processor time.
inline constexpr util::Duration kMonitorPoll = util::milliseconds(25);

// The monitors of one scenario, reporting to it (raftbench::ReportToScenario and
// ReportProgressToScenario), reading the servers' saved state in layout (that of the
// scenario's peers); both null with --no-monitors.
struct ScenarioMonitors {
  std::shared_ptr<raftbench::SafetyMonitor> safety;
  std::shared_ptr<raftbench::ProgressMonitor> progress;
};
ScenarioMonitors MakeScenarioMonitors(raftapi::StateLayout layout);
// What a new instance of server me is watched through: its peer, its apply channel and its
// saved state (empty without monitors). Call it before the instance's peer is made.
Watch WatchServer(const ScenarioMonitors& monitors, int me, raftbench::SavedView saved);

// The peers of a counter scenario. The default: the implementation the flags select.
struct PeerSetup {
  MakePeer make;                // null: the flags' implementation
  raftapi::StateLayout layout;  // the layout make's peers save in (unused when make is null)
  // For tests of the monitors: what they read of server's saved state in place of view (null:
  // the saved state itself).
  std::function<raftbench::SavedView(int server, raftbench::SavedView view)> savedView;
};
// Starts the monitors' polls (the safety monitor's every kMonitorPoll, showing what it sees,
// and the servers' Raft calls, on the scenario's timeline), the progress monitor watching group
// 0 of cfg; StopMonitors stops them. Scenario thread, after MakeConfig.
void StartMonitors(const ScenarioMonitors& monitors, tester::Config& cfg);
void StopMonitors(const ScenarioMonitors& monitors);

// The scaffolding of one counter scenario. A Test is owned by its scenario (std::shared_ptr,
// held by every thread the scenario starts); its operations may be called from any of those
// threads unless said otherwise.
class Test : public std::enable_shared_from_this<Test> {
 public:
  // The group's size in every scenario but the randomized one.
  static constexpr int kNSrv = 3;

  // Makes the configuration, which starts group 0 of nsrv servers through mksrv, with the
  // safety monitors on unless the process runs without them. Scenario thread.
  static std::shared_ptr<Test> makeTest(int maxraftstate, PeerSetup peers = {}, int nsrv = kNSrv);
  // The configuration's End, Cleanup and CheckTimeout; Cleanup runs even if End fails the
  // scenario. Scenario thread, on every way out of the scenario.
  void cleanup();

  tester::Config& cfg() { return *cfg_; }
  tester::ServerGrp& g() { return *g_; }
  int maxraftstate() const { return maxraftstate_; }
  int nsrv() const { return nsrv_; }
  // Null without monitors.
  const std::shared_ptr<raftbench::SafetyMonitor>& monitor() const { return monitors_.safety; }
  const ScenarioMonitors& monitors() const { return monitors_; }
  // The current service of server i.
  std::shared_ptr<rsmSrv> srv(int i) EXCLUDES(mu_);

  // Submits req through whichever allowed server (p: server indexes, nullopt for all)
  // completes it, starting with the last one that did; nullopt if none does within 10 s.
  // submits, if given, counts the Submit calls made (each may have executed req once).
  std::optional<labgob::Any> onePartition(const std::optional<std::vector<int>>& p, labgob::Any req,
                                          int* submits = nullptr);
  std::optional<IncRep> oneInc();
  std::optional<NullRep> oneNull();
  // The number of servers whose counter is v.
  int countValue(int v);
  // Waits, with growing pauses, until at least nsrv servers hold v; fails the scenario after
  // 30 attempts.
  void checkCounter(int v, int nsrv);
  // Cuts the last known leader off from every server; returns its index. Scenario thread.
  int disconnectLeader();
  // Reconnects server i to every server. Scenario thread.
  void connect(int i);

  // Every server shut down, or started again from its saved state and connected. Scenario
  // thread.
  void shutdownAll();
  void startAll();

  Test(int maxraftstate, PeerSetup peers, int nsrv)
      : maxraftstate_(maxraftstate), nsrv_(nsrv), peers_(std::move(peers)), srvs_(nsrv) {}

 private:
  tester::ServiceList mksrv(const tester::EndList& ends, int srv,
                            std::shared_ptr<tester::Persister> persister) EXCLUDES(mu_);

  // Constant once makeTest returns.
  const int maxraftstate_;
  const int nsrv_;
  const PeerSetup peers_;
  ScenarioMonitors monitors_;
  std::shared_ptr<tester::Config> cfg_;
  std::shared_ptr<tester::ServerGrp> g_;

  util::Mutex mu_;
  std::vector<std::shared_ptr<rsmSrv>> srvs_ GUARDED_BY(mu_);  // one per server
  // Written under mu_; read without it, as a hint of where to start.
  std::atomic<int> leader_{0};
};

}  // namespace rsm

#endif  // KVRAFT1_RSM_TEST_H_
