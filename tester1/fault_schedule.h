// FaultSchedule: runs a randomized scenario's schedule of faults on group 0 of a configuration
// while the scenario's clients run, and restores a healthy group afterwards.
#ifndef TESTER1_FAULT_SCHEDULE_H_
#define TESTER1_FAULT_SCHEDULE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tester1/config.h"
#include "tester1/group.h"
#include "tester1/scenario_draw.h"
#include "util/clock.h"

namespace tester {

// It keeps the layout the faults asked for (each server's side, or cut off alone) and lays it
// out again whenever a server comes back, so that a restarted server rejoins its own side
// only. Lives on the scenario thread, the only one that changes the group or the network while
// it runs; cfg outlives it.
class FaultSchedule {
 public:
  // What server i's peer says of itself (its term, and whether it believes it leads); nothing
  // when server i runs no peer. The schedule asks it to find the leader of the moment, so
  // that it need not know the peers' interface.
  using PeerStateFn = std::function<std::optional<std::pair<int64_t, bool>>(int server)>;

  // Sets the network's modes and replay as the scenario starts with them.
  FaultSchedule(Config& cfg, const RandomScenario& s, PeerStateFn peerState);
  FaultSchedule(const FaultSchedule&) = delete;
  FaultSchedule& operator=(const FaultSchedule&) = delete;

  // Injects every fault at its time, counted from this call, together with the restarts and
  // reconnections they schedule (a crash's at its own time plus its downtime, a lost leader's
  // from the moment it was lost), until s.duration has passed; then lays out the liveness
  // phase and keeps it for s.phase.length. What is due is done in order of its time, at once
  // if it is late. Stops with the scenario.
  void Run();
  // Every crashed server restarted, every server connected, the network reliable, without long
  // delays, long reordering or replay.
  void Restore();
  // What the faults did so far, in one line beginning "info: ": faults that found nothing to
  // do (a crash of a server that is down, a leader fault without a leader) are counted apart.
  std::string Summary() const;

 private:
  static constexpr int kAlone = -1;  // a server's side when it is cut off from every other

  // What comes back later: a crashed server restarts, a cut-off one rejoins side `side`.
  struct Return {
    int server;
    bool restart;
    int side;
  };

  struct Counts {
    int partitions = 0, cutOff = 0, heals = 0, crashes = 0, leadersAfterStart = 0, leadersIdle = 0,
        noLeader = 0, network = 0;
  };

  // Runs the faults (when `faults`) and the returns due before end.
  void runUntil(util::TimePoint end, bool faults);
  void inject(const Fault& f);
  // The liveness phase's layout: the network as drawn; the core up, connected and on side 0;
  // each server outside it as its fate says, the leader of the moment taking the part of the
  // deposed leader; the returns of the servers that come back.
  void beginPhase();
  // The phase's parts laid out: the core up and on side 0, each server outside it up or down
  // and on a side as its fate says; with a start other than TimePoint::max(), also the
  // one-way links and the returns, counted from start.
  void layOutPhase(const std::vector<int>& core, const std::vector<LivenessPhase::Outsider>& outsiders,
                   util::TimePoint start);
  // The leader, waiting up to a second for one; -1 if none.
  int awaitLeader();
  // Whether server i runs and its peer says it leads.
  bool claimsLeadership(int i);
  // The leader at the moment; -1 if no connected server believes it leads.
  int leader();
  // Crashes server i, or cuts it off from every other (then back: TimePoint::max() for never),
  // until back.
  void crash(int i, util::TimePoint back);
  void cutOff(int i, util::TimePoint back);
  void comeBack(const Return& r);
  // Makes the group's connections what side_ says, for the running servers.
  void connectSides();

  // Constant after construction.
  Config& cfg_;
  const PeerStateFn peerState_;
  const std::shared_ptr<ServerGrp> grp_;
  const RandomScenario s_;

  std::vector<int> side_;                           // per server: 0, 1 or kAlone
  util::TimePoint start_;                           // set by Run: time 0 of the schedule
  std::vector<bool> down_;                          // per server: crashed and not restarted yet
  std::multimap<util::TimePoint, Return> returns_;  // by time
  // The liveness phase's one-way links (from, to), laid out again with every layout.
  std::vector<std::pair<int, int>> oneWay_;
  Counts counts_;
  std::string phaseText_;  // the phase as laid out, once it has begun
};

}  // namespace tester

#endif  // TESTER1_FAULT_SCHEDULE_H_
