/*
 * Turns a seed into a randomized scenario and plays its faults against a running server group.
 * Draw feeds a single generator through a fixed sequence of draws, so the order of those calls is
 * part of what a seed means. The result is plain data, which Describe prints, Pacer and PickKey
 * shape the load from, and FaultPlayer copies. During play the wanted layout lives in side_ and
 * down_, later returns wait in returns_, and apply() rebuilds the connections from the first two.
 * Restore is for after Play, and takes up the returns that Play left pending.
 */
#include "tester1/random_scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "raftapi/raftapi.h"
#include "tester1/annotation.h"
#include "tester1/failure.h"
#include "util/flags.h"
#include "util/rand.h"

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
      // The empty value needs its own test, since find_first_not_of finds nothing wrong in it.
      // Nineteen digits stay below 2^64, so DrawSeed's strtoull cannot overflow; leading zeros
      // count towards the nineteen.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19) {
        return "want a decimal number below 10^19";
      }
      return "";
    });

// Seeds drawn when the command line gives none are below this.
constexpr int64_t kDrawSeeds = 1000000000;

// How long a leader fault waits for a leader, then for its next Start, and how often it looks.
constexpr util::Duration kLeaderWait = util::seconds(1);
constexpr util::Duration kLeaderPoll = util::milliseconds(1);

// How long CheckSizes lets the servers take to trim their logs.
constexpr util::Duration kTrimWait = util::seconds(10);

// Background colour of the player's own notes on the visualization's time line.
constexpr char kFaultColor[] = "#F8BBD0";

// The drawing's generator: splitmix64, written out here rather than taken from the standard
// library (whose distributions differ between libraries), so that a seed draws the same
// scenario with every compiler.
class Gen {
 public:
  explicit Gen(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    // The state moves on by a constant and only the copy z is scrambled. The arithmetic relies on
    // unsigned wraparound, so s_ must stay a uint64_t.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t In(int64_t lo, int64_t hi) {
    // Needs lo <= hi: with hi == lo - 1 the divisor would be 0. In(3, 7) takes Next() % 5, which
    // is 0 to 4, and adds 3. Each call uses up exactly one Next().
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Percent(int p) { return In(0, 99) < p; }
  template <class T, size_t N>
  T Of(const T (&choices)[N]) {
    return choices[In(0, N - 1)];
  }
  util::Duration Ms(int64_t lo, int64_t hi) { return util::milliseconds(In(lo, hi)); }

 private:
  uint64_t s_;
};

std::string Seconds(util::Duration d) {
  // One decimal is coarse for short times: a downtime of 20 ms prints as "0.0 s".
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

std::string Modes(const NetModes& m) {
  std::string s = m.reliable ? "reliable" : "unreliable";
  if (m.longDelays) s += ", long delays";
  if (m.longReordering) s += ", long reordering";
  return s;
}

void Note(const std::string& desp, const std::string& details) {
  TheAnnotation().annotatePoint("faults", desp, details, kFaultColor);
}

// Sets the kind and that kind's own fields and leaves the others at their defaults; Draw fills in
// the time. The kinds use different numbers of draws, so changing one of them shifts everything
// drawn after it.
Fault DrawFault(Gen& g, int n) {
  Fault f;
  // Weights: partitions 3, a server cut off 2, heals 2, crashes of one server 2 and of several
  // at once 1, the leader lost right after a Start 2, changes of the network's modes 1 and of
  // replay 1.
  int64_t w = g.In(0, 13);
  if (w < 3) {
    f.kind = Fault::Kind::kPartition;
    // All servers may land on one side, for 3 servers in 2 of the 8 outcomes; such a partition
    // separates nobody.
    for (int i = 0; i < n; ++i) f.side.push_back(static_cast<int>(g.In(0, 1)));
  } else if (w < 5) {
    f.kind = Fault::Kind::kIsolate;
    f.server = static_cast<int>(g.In(0, n - 1));
  } else if (w < 7) {
    f.kind = Fault::Kind::kHeal;
  } else if (w < 9) {
    f.kind = Fault::Kind::kCrash;
    f.server = static_cast<int>(g.In(0, n - 1));
    f.down = g.Ms(20, 3000);
  } else if (w < 10) {
    f.kind = Fault::Kind::kCrashSome;
    // Each server with even odds, one at least; now and then all of them.
    for (int i = 0; i < n; ++i) {
      if (g.Percent(50)) f.servers.push_back(i);
    }
    if (f.servers.empty()) f.servers.push_back(static_cast<int>(g.In(0, n - 1)));
    f.down = g.Ms(20, 2000);
  } else if (w < 12) {
    // No server is drawn here, because who leads is known only when the fault is played.
    f.kind = Fault::Kind::kLeader;
    f.crash = g.Percent(50);
    f.down = g.Ms(20, 3000);
  } else if (w < 13) {
    f.kind = Fault::Kind::kNetwork;
    // A braced list is evaluated from left to right, so these three draws happen in a fixed order;
    // as arguments of a function call they could come in any order.
    f.net = {.reliable = g.Percent(50), .longDelays = g.Percent(10), .longReordering = g.Percent(15)};
  } else {
    f.kind = Fault::Kind::kReplay;
    f.on = g.Percent(50);
  }
  return f;
}

}  // namespace

std::string Fault::String() const {
  std::string s = Seconds(at) + " ";
  switch (kind) {
    case Kind::kPartition: {
      std::vector<int> a, b;
      for (size_t i = 0; i < side.size(); ++i) (side[i] == 0 ? a : b).push_back(static_cast<int>(i));
      auto list = [](const std::vector<int>& v) {
        // A side without servers prints as "-", so side {1, 1, 1} reads "partition - | 0 1 2".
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

std::string Drawn::Describe() const {
  std::string load;
  if (service == Service::kKeyValue) {
    load = fmt::format("{} clients on {} key{}", nclients, nkeys, nkeys == 1 ? "" : "s");
    // The hot share is left out for a single key because PickKey ignores it there.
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
    // The 2 makes room for the "; " in front of the item. An item is never split: one that does
    // not fit moves whole to a new line, which again starts with "info: ".
    if (line.size() + item.size() + 2 > 110) {
      out += line + ";\n";
      line = "info:  ";
      sep = " ";
    }
    line += sep + item;
    sep = "; ";
  }
  return out + line + "\n";
}

// Splits r into two independent parts: r % 100 decides whether the request goes to the hot key, r
// / 100 picks a key otherwise. With 5 keys and hotPercent 50, r = 349 gives 49 and so key 0, while
// r = 350 gives 50 and so key 3. The second pick includes key 0 too, so the first key gets 50% +
// 10% = 60% of the requests.
int Drawn::PickKey(int64_t r) const {
  if (nkeys <= 1) return 0;
  int64_t p = r % 100;
  if (p < hotPercent) return 0;
  return static_cast<int>((r / 100) % nkeys);
}

// Inserting, removing or reordering a draw changes what existing seeds mean. The two services
// agree up to maxraftstate and part there, since kCounter skips the two key draws.
Drawn Draw(uint64_t seed, Drawn::Service service) {
  Gen g(seed);
  Drawn d;
  d.seed = seed;
  d.service = service;
  d.nservers = static_cast<int>(g.In(3, 7));
  d.nclients = static_cast<int>(g.In(1, 8));
  d.net = {.reliable = g.Percent(50), .longDelays = g.Percent(10), .longReordering = g.Percent(10)};
  d.replay = g.Percent(25);
  switch (g.In(0, 3)) {
    case 0:
      d.maxraftstate = -1;
      break;
    case 1:  // tiny: a snapshot after nearly every message
      d.maxraftstate = static_cast<int>(g.In(1, 64));
      break;
    case 2:
      d.maxraftstate = static_cast<int>(g.In(65, 1000));
      break;
    default:
      d.maxraftstate = static_cast<int>(g.In(1001, 8000));
  }
  if (service == Drawn::Service::kKeyValue) {
    static const int kKeys[] = {1, 2, 3, 5, 10, 20};
    static const int kHot[] = {0, 50, 90};
    d.nkeys = g.Of(kKeys);
    d.hotPercent = g.Of(kHot);
  }
  // Multiples of 10 from 0 to 90, so at least a tenth of the load is something other than reads.
  d.readPercent = static_cast<int>(g.In(0, 9)) * 10;
  static const int kRates[] = {100, 300, 1000};
  d.rate = g.Of(kRates);
  // From 2 to 10 seconds in steps of 100 ms.
  d.duration = util::milliseconds(100 * g.In(20, 100));
  // Faults come every `gap` on average: now and then, often, or in a storm.
  static const int kGaps[] = {2000, 1000, 500};
  const int gap = g.Of(kGaps);
  // The first fault falls within one gap of the start, and later ones follow at half to one and a
  // half gaps: 250 to 750 ms for a gap of 500. The step is never 0, so times strictly increase and
  // the loop ends. The schedule can be empty: a gap of 2000, a first draw of exactly 2000 and a
  // duration of 2 s leave no fault.
  for (util::Duration at = g.Ms(0, gap);; at += g.Ms(gap / 2, gap * 3 / 2)) {
    if (at >= d.duration) break;
    Fault f = DrawFault(g, d.nservers);
    f.at = at;
    d.faults.push_back(std::move(f));
  }
  return d;
}

uint64_t DrawSeed() {
  if (draw_seed_flag->Given()) return std::strtoull(draw_seed_flag->Get().c_str(), nullptr, 10);
  // Nine digits are variety enough, and read better than nineteen.
  return static_cast<uint64_t>(util::RandIntn(kDrawSeeds));
}

Drawn DrawAndPrint(Drawn::Service service) {
  Drawn d = Draw(DrawSeed(), service);
  std::fputs(d.Describe().c_str(), stdout);
  // Flushed before the scenario runs, so that the seed is already out if the process later dies
  // without flushing its streams.
  std::fflush(stdout);
  return d;
}

void CheckSizes(Config& cfg, const Drawn& d, int factor) {
  std::shared_ptr<ServerGrp> grp = cfg.Group(0);
  if (d.maxraftstate < 0) {
    // Without a threshold the servers have no reason to take snapshots, so a single stored byte is
    // a failure.
    if (int ssz = grp->SnapshotSize(); ssz > 0) {
      cfg.Fatalf("snapshot too large ({}), should not be used when maxraftstate = {}", ssz, d.maxraftstate);
    }
    return;
  }
  // Below this threshold what a trimmed log still holds (term, vote, the snapshot's index) may
  // weigh more than the threshold allows.
  constexpr int kSmallest = 500;
  if (d.maxraftstate < kSmallest) return;
  const int limit = factor * d.maxraftstate;
  const util::TimePoint deadline = util::Now() + kTrimWait;
  // Polls, because servers may still be trimming when the load ends. A size equal to the limit
  // passes: factor 8 with a threshold of 1000 allows 8000 bytes.
  for (int sz = grp->LogSize(); sz > limit; sz = grp->LogSize()) {
    if (util::Now() > deadline) cfg.Fatalf("logs were not trimmed ({} > {}*{})", sz, factor, d.maxraftstate);
    SleepOrStop(util::milliseconds(50));
  }
}

// Eight clients at 100 requests a second get a period of 80 ms each. next_ is computed from
// period_, so period_ has to stay declared first. The offset comes from the process's generator,
// not from Gen, and is therefore no part of what Draw fixes for a seed.
Pacer::Pacer(const Drawn& d)
    : period_(util::Duration(util::seconds(1)) * d.nclients / d.rate),
      // The clients start spread over one period.
      next_(util::Now() + util::Duration(util::RandIntn(period_.count() + 1))) {}

// Returns a time and does not wait; the caller sleeps until then. With a period of 80 ms, a client
// due at 100 ms that calls at 250 ms gets 250, and its next request is due at 330, not at 180.
util::TimePoint Pacer::Next() {
  util::TimePoint due = std::max(next_, util::Now());
  next_ = due + period_;
  return due;
}

// Starts from all servers running and connected. d.nservers must match the group's size, because
// side_ and down_ are indexed by server number.
FaultPlayer::FaultPlayer(Config& cfg, const Drawn& d)
    : cfg_(cfg), grp_(cfg.Group(0)), d_(d), side_(d.nservers, 0), down_(d.nservers, false) {
  cfg_.SetReliable(d_.net.reliable);
  cfg_.SetLongDelays(d_.net.longDelays);
  cfg_.SetLongReordering(d_.net.longReordering);
  cfg_.net()->Replay(d_.replay);
}

void FaultPlayer::Play() {
  start_ = util::Now();
  const util::TimePoint start = start_;
  const util::TimePoint end = start + d_.duration;
  size_t next = 0;
  for (;;) {
    // The earliest of the next fault and the next return.
    util::TimePoint t = end;
    bool fault = false;
    // Compares the scheduled time with end, not the current time. A fault delayed by a long wait
    // in play() is therefore still played, even after end has passed.
    if (next < d_.faults.size() && start + d_.faults[next].at < t) {
      t = start + d_.faults[next].at;
      fault = true;
    }
    // The strict comparison lets a fault go before a return due at the same moment; the return
    // follows in the next round.
    if (!returns_.empty() && returns_.begin()->first < t) {
      t = returns_.begin()->first;
      fault = false;
    }
    if (util::Now() < t) SleepOrStop(t - util::Now());
    StopIfFailed();
    if (fault) {
      // The <= also takes a return due exactly at end, which the strict test above did not pick.
      // Later returns stay in returns_ for Restore.
      play(d_.faults[next++]);
    } else if (!returns_.empty() && returns_.begin()->first <= t) {
      Return r = returns_.begin()->second;
      returns_.erase(returns_.begin());
      comeBack(r);
    } else {
      return;
    }
  }
}

// Crashed servers restart without waiting for their time. Pending reconnections are just dropped,
// since setting every side to 0 below reconnects those servers anyway.
void FaultPlayer::Restore() {
  while (!returns_.empty()) {
    Return r = returns_.begin()->second;
    returns_.erase(returns_.begin());
    if (r.restart) comeBack(r);
  }
  for (int i = 0; i < d_.nservers; ++i) {
    if (down_[i]) comeBack({i, true, 0});
  }
  std::fill(side_.begin(), side_.end(), 0);
  apply();
  cfg_.net()->Replay(false);
  cfg_.SetLongReordering(false);
  cfg_.SetLongDelays(false);
  cfg_.SetReliable(true);
}

void FaultPlayer::play(const Fault& f) {
  switch (f.kind) {
    case Fault::Kind::kPartition:
      // Overwrites kAlone too, so servers cut off earlier join a side again. A crashed server also
      // gets its side now and takes it up when it restarts.
      side_ = f.side;
      apply();
      ++played_.partitions;
      break;
    case Fault::Kind::kIsolate:
      if (side_[f.server] != kAlone) {
        // max() queues no return. If the server is down, only its recorded side changes, and it
        // will restart cut off.
        cutOff(f.server, util::TimePoint::max());
        ++played_.cutOff;
      }
      break;
    case Fault::Kind::kHeal:
      std::fill(side_.begin(), side_.end(), 0);
      apply();
      ++played_.heals;
      break;
    case Fault::Kind::kCrash:
      if (!down_[f.server]) {
        // Counted from the scheduled time, so playing late does not move the return: a crash at
        // 1.2 s for 0.4 s ends at 1.6 s even if it was played at 1.5 s. A server already down
        // keeps its first return time.
        crash(f.server, start_ + f.at + f.down);
        ++played_.crashes;
      }
      break;
    case Fault::Kind::kCrashSome:
      for (int i : f.servers) {
        if (!down_[i]) {
          crash(i, start_ + f.at + f.down);
          ++played_.crashes;
        }
      }
      break;
    case Fault::Kind::kLeader: {
      // The group may be electing one: wait a while for a leader.
      int l = leader();
      for (const util::TimePoint deadline = util::Now() + kLeaderWait; l < 0 && util::Now() < deadline;
           l = leader()) {
        SleepOrStop(kLeaderPoll);
      }
      if (l < 0) {
        Note("no leader", f.String() + ": no connected server believed it led for a second");
        ++played_.noLeader;
        break;
      }
      // The leader's next Start saves a longer log: wait for that, then act at once.
      std::shared_ptr<Persister> p = grp_->Srv(l)->Saved();
      // Only growth beyond this size counts as a Start; a save that leaves the state equal or
      // smaller does not end the wait.
      const int size0 = p->RaftStateSize();
      const util::TimePoint deadline = util::Now() + kLeaderWait;
      while (p->RaftStateSize() <= size0 && util::Now() < deadline) SleepOrStop(kLeaderPoll);
      const bool started = p->RaftStateSize() > size0;
      // Its time away counts from now: finding a leader and its Start took a while.
      if (f.crash) {
        crash(l, util::Now() + f.down);
      } else {
        cutOff(l, util::Now() + f.down);
      }
      // Leader losses are counted here alone, as crash() and cutOff() do not count, so they are
      // not included in crashes or servers cut off.
      ++(started ? played_.leadersAfterStart : played_.leadersIdle);
      Note(fmt::format("leader {} {}", l, f.crash ? "crashed" : "cut off"),
           fmt::format("{}: server {} {}", f.String(), l,
                       started ? "saved a longer log (a Start) just before"
                               : "saved nothing new for a second, and was lost anyway"));
      break;
    }
    case Fault::Kind::kNetwork:
      cfg_.SetReliable(f.net.reliable);
      cfg_.SetLongDelays(f.net.longDelays);
      cfg_.SetLongReordering(f.net.longReordering);
      ++played_.network;
      break;
    case Fault::Kind::kReplay:
      cfg_.net()->Replay(f.on);
      ++played_.network;
      break;
  }
}

std::string FaultPlayer::Played() const {
  const Count& c = played_;
  return fmt::format(
      "info: played: partitions {}, servers cut off {}, heals {}, crashes {}, leaders lost right after a "
      "Start "
      "{} (and without one within a second {}), no leader to lose {}, network changes {}\n",
      c.partitions, c.cutOff, c.heals, c.crashes, c.leadersAfterStart, c.leadersIdle, c.noLeader, c.network);
}

int FaultPlayer::leader() {
  std::vector<ServiceList> all = grp_->Services();
  int best = -1;
  int64_t bestTerm = -1;
  for (int i = 0; i < d_.nservers; ++i) {
    // Crashed and cut-off servers are passed over, so the fault hits a leader that still has
    // connections.
    if (down_[i] || side_[i] == kAlone) continue;
    for (const auto& svc : all[i]) {
      auto rf = std::dynamic_pointer_cast<raftapi::Raft>(svc);
      if (rf == nullptr) continue;
      auto [term, isLeader] = rf->GetState();
      // A deposed leader behind a partition may still believe it leads. The highest term wins: of
      // server 0 in term 3 and server 2 in term 5, server 2 is chosen.
      if (isLeader && term > bestTerm) {
        best = i;
        bestTerm = term;
      }
    }
  }
  return best;
}

// The server must be running; callers check down_ first. Its entry in side_ stays, and faults
// played meanwhile may change it: comeBack goes by side_ on a restart, not by the side stored
// here.
void FaultPlayer::crash(int i, util::TimePoint back) {
  grp_->ShutdownServer(i);
  down_[i] = true;
  returns_.emplace(back, Return{i, true, side_[i]});
}

void FaultPlayer::cutOff(int i, util::TimePoint back) {
  // Read before it is overwritten, as it is the side the server returns to.
  const int was = side_[i];
  side_[i] = kAlone;
  apply();
  if (back != util::TimePoint::max()) returns_.emplace(back, Return{i, false, was});
}

void FaultPlayer::comeBack(const Return& r) {
  if (r.restart) {
    if (!down_[r.server]) return;
    grp_->StartServer(r.server);
    // Must be cleared before apply(), which leaves out servers marked down and would not connect
    // the restarted one.
    down_[r.server] = false;
  } else {
    // A later partition or heal may have placed it already.
    if (side_[r.server] != kAlone) return;
    side_[r.server] = r.side == kAlone ? 0 : r.side;
  }
  apply();
}

// Rebuilds the whole layout from side_ and down_ instead of changing single links, so calling it
// again with the same state asks for the same connections. Cut-off servers are in neither list and
// are disconnected separately afterwards.
void FaultPlayer::apply() {
  std::vector<int> a, b;
  for (int i = 0; i < d_.nservers; ++i) {
    if (down_[i]) continue;
    if (side_[i] == 0) a.push_back(i);
    if (side_[i] == 1) b.push_back(i);
  }
  grp_->Partition(a, b);
  for (int i = 0; i < d_.nservers; ++i) {
    if (!down_[i] && side_[i] == kAlone) grp_->DisconnectAll(i);
  }
}

}  // namespace tester
