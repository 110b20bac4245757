#include "tester1/scenario_draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/flags.h"
#include "util/rand.h"
#include "util/splitmix64.h"

namespace tester {
namespace {

util::StringFlag* const draw_seed_flag = util::DefineStringFlag(
    "draw-seed", "",
    [] {
      return std::string(
          "the seed the randomized scenarios draw their servers, clients, network and faults from "
          "(default: a fresh one each)");
    },
    [](const std::string& v) -> std::string {
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19) {
        return "want a decimal number below 10^19";
      }
      return "";
    });

// Seeds drawn when the command line gives none are below this.
constexpr int64_t kDrawSeeds = 1000000000;

// The drawing's generator: util's SplitMix64 rather than the standard library's distributions
// (which differ between libraries), so that a seed draws the same scenario with every compiler.
class Dice {
 public:
  explicit Dice(uint64_t seed) : gen_(seed) {}
  uint64_t Next() { return gen_.Next(); }
  // Uniform in [lo, hi].
  int64_t In(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Percent(int p) { return In(0, 99) < p; }
  template <class T, size_t N>
  T Of(const T (&choices)[N]) {
    return choices[In(0, N - 1)];
  }
  util::Duration Ms(int64_t lo, int64_t hi) { return util::milliseconds(In(lo, hi)); }

 private:
  util::SplitMix64 gen_;
};

std::string Seconds(util::Duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

std::string Modes(const NetModes& m) {
  std::string s = m.reliable ? "reliable" : "unreliable";
  if (m.longDelays) s += ", long delays";
  if (m.longReordering) s += ", long reordering";
  return s;
}

Fault DrawFault(Dice& dice, int n) {
  Fault f;
  // Weights: partitions 3, a server cut off 2, heals 2, crashes of one server 2 and of several
  // at once 1, the leader lost right after a Start 2, changes of the network's modes 1 and of
  // replay 1.
  int64_t w = dice.In(0, 13);
  if (w < 3) {
    f.kind = Fault::Kind::kPartition;
    for (int i = 0; i < n; ++i) f.side.push_back(static_cast<int>(dice.In(0, 1)));
  } else if (w < 5) {
    f.kind = Fault::Kind::kIsolate;
    f.server = static_cast<int>(dice.In(0, n - 1));
  } else if (w < 7) {
    f.kind = Fault::Kind::kHeal;
  } else if (w < 9) {
    f.kind = Fault::Kind::kCrash;
    f.server = static_cast<int>(dice.In(0, n - 1));
    f.down = dice.Ms(20, 3000);
  } else if (w < 10) {
    f.kind = Fault::Kind::kCrashSome;
    // Each server with even odds, one at least; now and then all of them.
    for (int i = 0; i < n; ++i) {
      if (dice.Percent(50)) f.servers.push_back(i);
    }
    if (f.servers.empty()) f.servers.push_back(static_cast<int>(dice.In(0, n - 1)));
    f.down = dice.Ms(20, 2000);
  } else if (w < 12) {
    f.kind = Fault::Kind::kLeader;
    f.crash = dice.Percent(50);
    f.down = dice.Ms(20, 3000);
  } else if (w < 13) {
    f.kind = Fault::Kind::kNetwork;
    f.net = {
        .reliable = dice.Percent(50), .longDelays = dice.Percent(10), .longReordering = dice.Percent(15)};
  } else {
    f.kind = Fault::Kind::kReplay;
    f.on = dice.Percent(50);
  }
  return f;
}

LivenessPhase DrawPhase(Dice& dice, int n) {
  LivenessPhase p;
  p.length = dice.Ms(12000, 20000);
  // A core of a bare majority up to all servers but one, the rest drawn each a fate.
  const int size = static_cast<int>(dice.In(n / 2 + 1, n - 1));
  // A server that sends to the core without hearing it deposes the core's leader again and
  // again; a bare majority, whose votes must all meet in one term, then takes too long to elect
  // a leader for the leader rule's 10 s: so such servers come only beside a core with a vote
  // to spare.
  const bool spare = size > n / 2 + 1;
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  for (int i = n - 1; i > 0; i--) std::swap(order[i], order[dice.In(0, i)]);
  p.core.assign(order.begin(), order.begin() + size);
  std::sort(p.core.begin(), p.core.end());
  p.replay = dice.Percent(20);
  std::vector<int> rest(order.begin() + size, order.end());
  std::sort(rest.begin(), rest.end());
  std::vector<LivenessPhase::Outsider> outsiders;
  while (!rest.empty()) {
    LivenessPhase::Outsider o;
    o.server = rest.front();
    rest.erase(rest.begin());
    // Weights: crashed 2, cut off 2, sends but hears nothing 2, hears only a deposed leader 2
    // (when another server is left to be that leader), comes back 3.
    int64_t w = dice.In(0, spare ? 10 : 6);
    if (!spare && w >= 4) w += 4;  // crashed, cut off or comes back
    if (w >= 6 && w < 8 && rest.empty()) w = 8;
    using Fate = LivenessPhase::Fate;
    if (w < 2) {
      o.fate = Fate::kCrashed;
    } else if (w < 4) {
      o.fate = Fate::kCutOff;
    } else if (w < 6) {
      o.fate = Fate::kSendOnly;
    } else if (w < 8) {
      o.fate = Fate::kHearsDeposed;
      const size_t k = static_cast<size_t>(dice.In(0, static_cast<int64_t>(rest.size()) - 1));
      o.partner = rest[k];
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
      outsiders.push_back({.server = o.partner, .fate = Fate::kDeposedLeader, .partner = o.server});
    } else {
      o.fate = Fate::kRejoins;
      o.crash = dice.Percent(50);
      o.back = dice.Ms(500, std::chrono::duration_cast<util::milliseconds>(p.length).count() / 2);
    }
    outsiders.push_back(o);
  }
  std::sort(
      outsiders.begin(), outsiders.end(),
      [](const LivenessPhase::Outsider& a, const LivenessPhase::Outsider& b) { return a.server < b.server; });
  p.outsiders = std::move(outsiders);
  return p;
}

}  // namespace

std::string LivenessPhase::String() const {
  std::string s = fmt::format("core {}", fmt::join(core, " "));
  for (const Outsider& o : outsiders) {
    switch (o.fate) {
      case Fate::kCrashed:
        s += fmt::format("; {} crashed", o.server);
        break;
      case Fate::kCutOff:
        s += fmt::format("; {} cut off", o.server);
        break;
      case Fate::kSendOnly:
        s += fmt::format("; {} sends but hears nothing", o.server);
        break;
      case Fate::kHearsDeposed:
        s += fmt::format("; {} hears only {}, a deposed leader, and reaches the core", o.server, o.partner);
        break;
      case Fate::kDeposedLeader:
        break;  // said with its partner
      case Fate::kRejoins:
        s +=
            fmt::format("; {} {}, back after {}", o.server, o.crash ? "crashed" : "cut off", Seconds(o.back));
        break;
    }
  }
  return s;
}

std::string Fault::String() const {
  std::string s = Seconds(at) + " ";
  switch (kind) {
    case Kind::kPartition: {
      std::vector<int> a, b;
      for (size_t i = 0; i < side.size(); ++i) (side[i] == 0 ? a : b).push_back(static_cast<int>(i));
      auto list = [](const std::vector<int>& v) {
        return v.empty() ? std::string("-") : fmt::format("{}", fmt::join(v, " "));
      };
      return s + fmt::format("partition {} | {}", list(a), list(b));
    }
    case Kind::kIsolate:
      return s + fmt::format("cut off {}", server);
    case Kind::kHeal:
      return s + "heal";
    case Kind::kCrash:
      return s + fmt::format("crash {} for {}", server, Seconds(down));
    case Kind::kCrashSome:
      return s + fmt::format("crash {} for {}", fmt::join(servers, " "), Seconds(down));
    case Kind::kLeader:
      return s + fmt::format("leader {} right after a Start for {}", crash ? "crashed" : "cut off",
                             Seconds(down));
    case Kind::kNetwork:
      return s + "network " + Modes(net);
    case Kind::kReplay:
      return s + (on ? "replay on" : "replay off");
  }
  return s;
}

std::string RandomScenario::Describe() const {
  std::string load;
  if (service == Service::kKeyValue) {
    load = fmt::format("{} clients on {} key{}", nclients, nkeys, nkeys == 1 ? "" : "s");
    if (nkeys > 1 && hotPercent > 0) load += fmt::format(" ({}% on the first)", hotPercent);
    load += fmt::format(", {}% gets", readPercent);
  } else {
    load = fmt::format("{} submitters, {}% Null requests", nclients, readPercent);
  }
  load += fmt::format(", {} requests/s", rate);
  std::string out = fmt::format("info: drawn from seed {} (--draw-seed={}): {} servers, {}, for {}\n", seed,
                                seed, nservers, load, Seconds(duration));
  out += fmt::format("info: network {}{}; {}\n", Modes(net), replay ? ", replay of old requests" : "",
                     maxraftstate < 0 ? std::string("no snapshots")
                                      : fmt::format("snapshots above {} bytes of Raft state", maxraftstate));
  // The schedule, wrapped into lines of readable length.
  std::string line = fmt::format("info: {} faults:", faults.size());
  const char* sep = " ";
  for (const Fault& f : faults) {
    std::string item = f.String();
    if (line.size() + item.size() + 2 > 110) {
      out += line + ";\n";
      line = "info:  ";
      sep = " ";
    }
    line += sep + item;
    sep = "; ";
  }
  out += line + "\n";
  out += fmt::format("info: then a liveness phase of {}, network reliable{}:\n", Seconds(phase.length),
                     phase.replay ? ", replay of old requests" : "");
  return out + "info:   " + phase.String() + "\n";
}

int RandomScenario::PickKey(int64_t r) const {
  if (nkeys <= 1) return 0;
  int64_t p = r % 100;
  if (p < hotPercent) return 0;
  return static_cast<int>((r / 100) % nkeys);
}

RandomScenario DrawScenario(uint64_t seed, RandomScenario::Service service) {
  Dice dice(seed);
  RandomScenario d;
  d.seed = seed;
  d.service = service;
  d.nservers = static_cast<int>(dice.In(3, 7));
  d.nclients = static_cast<int>(dice.In(1, 8));
  d.net = {.reliable = dice.Percent(50), .longDelays = dice.Percent(10), .longReordering = dice.Percent(10)};
  d.replay = dice.Percent(25);
  switch (dice.In(0, 3)) {
    case 0:
      d.maxraftstate = -1;
      break;
    case 1:  // tiny: a snapshot after nearly every message
      d.maxraftstate = static_cast<int>(dice.In(1, 64));
      break;
    case 2:
      d.maxraftstate = static_cast<int>(dice.In(65, 1000));
      break;
    default:
      d.maxraftstate = static_cast<int>(dice.In(1001, 8000));
  }
  if (service == RandomScenario::Service::kKeyValue) {
    static const int kKeys[] = {1, 2, 3, 5, 10, 20};
    static const int kHot[] = {0, 50, 90};
    d.nkeys = dice.Of(kKeys);
    d.hotPercent = dice.Of(kHot);
  }
  d.readPercent = static_cast<int>(dice.In(0, 9)) * 10;
  static const int kRates[] = {100, 300, 1000};
  d.rate = dice.Of(kRates);
  d.duration = util::milliseconds(100 * dice.In(20, 100));
  // Faults come every `gap` on average: now and then, often, or in a storm.
  static const int kGaps[] = {2000, 1000, 500};
  const int gap = dice.Of(kGaps);
  for (util::Duration at = dice.Ms(0, gap);; at += dice.Ms(gap / 2, gap * 3 / 2)) {
    if (at >= d.duration) break;
    Fault f = DrawFault(dice, d.nservers);
    f.at = at;
    d.faults.push_back(std::move(f));
  }
  d.phase = DrawPhase(dice, d.nservers);
  return d;
}

uint64_t ScenarioSeed() {
  if (draw_seed_flag->Given()) return std::strtoull(draw_seed_flag->Get().c_str(), nullptr, 10);
  // Nine digits are variety enough, and read better than nineteen.
  return static_cast<uint64_t>(util::RandIntn(kDrawSeeds));
}

RandomScenario DrawAndPrintScenario(RandomScenario::Service service) {
  RandomScenario d = DrawScenario(ScenarioSeed(), service);
  std::fputs(d.Describe().c_str(), stdout);
  std::fflush(stdout);
  return d;
}

RequestPacer::RequestPacer(const RandomScenario& s)
    : period_(util::Duration(util::seconds(1)) * s.nclients / s.rate),
      // The clients start spread over one period.
      next_(util::Now() + util::Duration(util::RandIntn(period_.count() + 1))) {}

util::TimePoint RequestPacer::Next() {
  util::TimePoint due = std::max(next_, util::Now());
  next_ = due + period_;
  return due;
}

}  // namespace tester
