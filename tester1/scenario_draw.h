// The configuration of a randomized scenario, drawn from one seed: the group's size, the
// clients and their mix of requests, the network's modes, the snapshot threshold, a schedule
// of faults, and a liveness phase after it. The same seed draws the same configuration with every
// compiler; in the simulated mode the scenario's own seed draws it, so a replay line replays it.
#ifndef TESTER1_SCENARIO_DRAW_H_
#define TESTER1_SCENARIO_DRAW_H_

#include <cstdint>
#include <string>
#include <vector>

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

// The last part of a randomized scenario: from its start on, a core (a majority of the
// servers) is up, connected to each other and kept so, on a reliable network without long
// delays or long reordering, while each server outside it keeps a fate of its own; the
// progress rules must hold throughout.
struct LivenessPhase {
  // What a server outside the core does during the phase.
  enum class Fate {
    kCrashed,        // down throughout
    kCutOff,         // running, cut off from every server
    kSendOnly,       // its requests reach every server, it hears nothing (replies included)
    kHearsDeposed,   // hears only `partner`, a deposed leader, and its requests reach the core
    kDeposedLeader,  // the leader when the phase starts, cut off from the core; heard by its partner
    kRejoins,        // crashed (crash) or cut off, then back in the core `back` after the start
  };
  struct Outsider {
    int server = 0;
    Fate fate = Fate::kCrashed;
    int partner = -1;        // kHearsDeposed and kDeposedLeader: the other one of the pair
    bool crash = false;      // kRejoins: restarted rather than connected again
    util::Duration back{0};  // kRejoins
  };

  util::Duration length{0};         // how long it lasts, the clients running throughout
  std::vector<int> core;            // in increasing order
  bool replay = false;              // on a reliable network, without long delays or reordering
  std::vector<Outsider> outsiders;  // every other server, in increasing order

  // "core 0 2 3; 1 crashed, 4 sends but hears nothing" and so on.
  std::string String() const;
};

// A randomized scenario's whole configuration.
struct RandomScenario {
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
  int nkeys = 1;               // kKeyValue
  int hotPercent = 0;          // share of requests on the first key (the others spread evenly)
  int readPercent = 0;         // share of gets (kKeyValue) or Null requests (kCounter)
  int rate = 100;              // requests a second, all clients together, as far as the group keeps up
  util::Duration duration{0};  // of the fault schedule
  std::vector<Fault> faults;   // in time order, all before duration
  LivenessPhase phase;         // from duration on

  // How long the clients run: the fault schedule, then the liveness phase.
  util::Duration ClientTime() const { return duration + phase.length; }

  // What the seed drew, in a few lines each beginning "info: ".
  std::string Describe() const;
  // The index of the key of one request, from a uniform draw r in [0, 100 * nkeys).
  int PickKey(int64_t r) const;
};

// Draws a scenario from seed.
RandomScenario DrawScenario(uint64_t seed, RandomScenario::Service service);

// The seed to draw the running scenario from: --draw-seed if the command line gives one, else
// a draw of the process's generator (in the simulated mode, seeded by the scenario's seed).
uint64_t ScenarioSeed();

// DrawScenario(ScenarioSeed(), service), printed on standard output.
RandomScenario DrawAndPrintScenario(RandomScenario::Service service);

// Spaces the requests of one of a scenario's clients, so that all of them together make about
// s.rate requests a second. A client that fell behind (its requests took longer) goes on at
// once and does not make up for the lost time. One per client thread.
class RequestPacer {
 public:
  explicit RequestPacer(const RandomScenario& s);
  // The time the client's next request is due; each call moves it one period further.
  util::TimePoint Next();

 private:
  const util::Duration period_;
  util::TimePoint next_;
};

}  // namespace tester

#endif  // TESTER1_SCENARIO_DRAW_H_
