// Randomized scenarios: one seed draws everything such a scenario does (the group's size, the
// clients and their mix of requests, the network's modes, the snapshot threshold, how long
// the clients run, and a schedule of faults), and FaultPlayer plays that schedule on group 0
// while the clients run. The same seed draws the same scenario; in the simulated mode the
// scenario's own seed draws it, so the replay line of a failed run replays all of it.
//
// Both suites have such a scenario: kv-suite's judges the clients' history for
// linearizability, rsm-suite's the counter's answers and their order.
#ifndef TESTER1_RANDOM_SCENARIO_H_
#define TESTER1_RANDOM_SCENARIO_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tester1/config.h"
#include "tester1/group.h"
#include "util/clock.h"

namespace tester {

// The network's modes (Config's SetReliable, SetLongDelays, SetLongReordering).
struct NetModes {
  bool reliable = true;
  bool longDelays = false;
  bool longReordering = false;
};

// One fault of a schedule.
struct Fault {
  enum class Kind {
    kPartition,  // every running server on side[i] (0 or 1); nothing crosses the sides
    kIsolate,    // server cut off from every other one
    kHeal,       // every server connected
    kCrash,      // server crashed, restarted from its saved state `down` later
    kCrashSome,  // every server of `servers` crashed at once, all restarted `down` later
    kLeader,     // the leader, right after its next Start: crashed (crash) or cut off, back `down` later
    kNetwork,    // the network's modes become net
    kReplay,     // the network's replay of old requests turned on or off
  };
  Kind kind = Kind::kHeal;
  util::Duration at{0};      // since the clients started
  int server = 0;            // kIsolate, kCrash
  util::Duration down{0};    // kCrash, kCrashSome, kLeader: the time away
  bool crash = false;        // kLeader: crashed rather than cut off
  std::vector<int> side;     // kPartition
  std::vector<int> servers;  // kCrashSome
  NetModes net;              // kNetwork
  bool on = false;           // kReplay

  // "1.2 s crash 3 for 0.4 s", "2.0 s partition 0 2 | 1 3 4", ...
  std::string String() const;
};

// A randomized scenario's whole configuration.
struct Drawn {
  // Which service's clients the load is for: key/value clerks (gets over keys) or submitters
  // of counter requests (Null requests for reads).
  enum class Service { kKeyValue, kCounter };

  uint64_t seed = 0;
  Service service = Service::kKeyValue;
  int nservers = 3;  // 3 to 7
  int nclients = 1;
  NetModes net;         // from the start
  bool replay = false;  // from the start
  int maxraftstate = -1;
  int nkeys = 1;        // kKeyValue
  int hotPercent = 0;   // share of requests on the first key (the others spread evenly)
  int readPercent = 0;  // share of gets (kKeyValue) or Null requests (kCounter)
  int rate = 100;       // requests a second, all clients together, as far as the group keeps up
  util::Duration duration{0};
  std::vector<Fault> faults;  // in time order, all before duration

  // What the seed drew, in a few lines each beginning "info: ".
  std::string Describe() const;
  // The index of the key of one request, from a uniform draw r in [0, 100 * nkeys).
  int PickKey(int64_t r) const;
};

// Spaces the requests of one of a drawn scenario's clients, so that all of them together make
// about d.rate requests a second. A client that fell behind (its requests took longer) goes on
// at once and does not make up for the lost time. One per client thread.
class Pacer {
 public:
  explicit Pacer(const Drawn& d);
  // The time the client's next request is due; each call moves it one period further.
  util::TimePoint Next();

 private:
  const util::Duration period_;
  util::TimePoint next_;
};

// Draws a scenario from seed.
Drawn Draw(uint64_t seed, Drawn::Service service);

// The seed to draw the running scenario from: --draw-seed if the command line gives one, else
// a draw of the process's generator (in the simulated mode, seeded by the scenario's seed).
uint64_t DrawSeed();

// Draw(DrawSeed(), service), printed on standard output.
Drawn DrawAndPrint(Drawn::Service service);

// The checks of the saved state's sizes once the group has healed and the load has ended: no
// snapshot at all when d.maxraftstate is -1; else, for thresholds large enough to leave room
// for a trimmed log's own fields, every server's Raft state within factor * d.maxraftstate
// bytes (waiting up to 10 s for the servers to take their snapshots). Scenario thread.
void CheckSizes(Config& cfg, const Drawn& d, int factor);

// Plays a drawn schedule on group 0 of a configuration. It keeps the layout the faults asked
// for (each server's side, or cut off alone) and re-applies it whenever a server comes back,
// so that a restarted server rejoins its own side only. Lives on the scenario thread, the only
// one that changes the group or the network while it plays; cfg outlives it.
class FaultPlayer {
 public:
  // Sets the network's modes and replay as the scenario starts with them.
  FaultPlayer(Config& cfg, const Drawn& d);
  FaultPlayer(const FaultPlayer&) = delete;
  FaultPlayer& operator=(const FaultPlayer&) = delete;

  // Plays every fault at its time, counted from this call, together with the restarts and
  // reconnections they schedule (a crash's at its own time plus its downtime, a lost leader's
  // from the moment it was lost), until d.duration has passed. What is due is played in order
  // of its time, at once if it is late. Stops with the scenario.
  void Play();
  // Every crashed server restarted, every server connected, the network reliable, without long
  // delays, long reordering or replay.
  void Restore();
  // What the faults did so far, in one line beginning "info: ": faults that found nothing to
  // do (a crash of a server that is down, a leader fault without a leader) are counted apart.
  std::string Played() const;

 private:
  static constexpr int kAlone = -1;  // a server's side when it is cut off from every other

  // What comes back later: a crashed server restarts, a cut-off one rejoins side `side`.
  struct Return {
    int server;
    bool restart;
    int side;
  };

  struct Count {
    int partitions = 0, cutOff = 0, heals = 0, crashes = 0, leadersAfterStart = 0, leadersIdle = 0,
        noLeader = 0, network = 0;
  };

  void play(const Fault& f);
  // The leader at the moment; -1 if no connected server believes it leads.
  int leader();
  // Crashes server i, or cuts it off from every other (then back: TimePoint::max() for never),
  // until back.
  void crash(int i, util::TimePoint back);
  void cutOff(int i, util::TimePoint back);
  void comeBack(const Return& r);
  // Makes the group's connections what side_ says, for the running servers.
  void apply();

  // Constant after construction.
  Config& cfg_;
  const std::shared_ptr<ServerGrp> grp_;
  const Drawn d_;

  std::vector<int> side_;                           // per server: 0, 1 or kAlone
  util::TimePoint start_;                           // set by Play: time 0 of the schedule
  std::vector<bool> down_;                          // per server: crashed and not restarted yet
  std::multimap<util::TimePoint, Return> returns_;  // by time
  Count played_;
};

}  // namespace tester

#endif  // TESTER1_RANDOM_SCENARIO_H_
