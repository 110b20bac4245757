#include "tester1/fault_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tester1/annotation.h"
#include "tester1/failure.h"

namespace tester {
namespace {

// How long a leader fault waits for a leader, then for its next Start, and how often it looks.
constexpr util::Duration kLeaderWait = util::seconds(1);
constexpr util::Duration kLeaderPoll = util::milliseconds(1);

// How long the liveness phase's start lets the votes of servers just cut off settle.
constexpr util::Duration kVotesSettle = util::milliseconds(500);

// Background colour of the schedule's own notes on the visualization's time line.
constexpr char kFaultColor[] = "#F8BBD0";

void Note(const std::string& desp, const std::string& details) {
  TheAnnotation().annotatePoint("faults", desp, details, kFaultColor);
}

}  // namespace

FaultSchedule::FaultSchedule(Config& cfg, const RandomScenario& s, PeerStateFn peerState)
    : cfg_(cfg),
      peerState_(std::move(peerState)),
      grp_(cfg.Group(0)),
      s_(s),
      side_(s.nservers, 0),
      down_(s.nservers, false) {
  cfg_.SetReliable(s_.net.reliable);
  cfg_.SetLongDelays(s_.net.longDelays);
  cfg_.SetLongReordering(s_.net.longReordering);
  cfg_.net()->Replay(s_.replay);
}

void FaultSchedule::Run() {
  start_ = util::Now();
  runUntil(start_ + s_.duration, true);
  if (s_.phase.core.empty()) return;
  beginPhase();
  runUntil(util::Now() + s_.phase.length, false);
}

void FaultSchedule::runUntil(util::TimePoint end, bool faults) {
  size_t next = faults ? 0 : s_.faults.size();
  for (;;) {
    // The earliest of the next fault and the next return.
    util::TimePoint t = end;
    bool fault = false;
    if (next < s_.faults.size() && start_ + s_.faults[next].at < t) {
      t = start_ + s_.faults[next].at;
      fault = true;
    }
    if (!returns_.empty() && returns_.begin()->first < t) {
      t = returns_.begin()->first;
      fault = false;
    }
    if (util::Now() < t) SleepOrStop(t - util::Now());
    StopIfFailed();
    if (fault) {
      inject(s_.faults[next++]);
    } else if (!returns_.empty() && returns_.begin()->first <= t) {
      Return r = returns_.begin()->second;
      returns_.erase(returns_.begin());
      comeBack(r);
    } else {
      return;
    }
  }
}

void FaultSchedule::beginPhase() {
  using Fate = LivenessPhase::Fate;
  const LivenessPhase& drawn = s_.phase;
  cfg_.SetReliable(true);
  cfg_.SetLongDelays(false);
  cfg_.SetLongReordering(false);
  cfg_.net()->Replay(drawn.replay);
  returns_.clear();  // the phase decides who comes back, and when

  std::vector<int> core = drawn.core;
  std::vector<LivenessPhase::Outsider> outsiders = drawn.outsiders;
  // Servers a and b trade their parts.
  auto trade = [&core, &outsiders](int a, int b) {
    auto rename = [a, b](int& i) { i = i == a ? b : i == b ? a : i; };
    for (int& i : core) rename(i);
    for (auto& o : outsiders) {
      rename(o.server);
      if (o.partner >= 0) rename(o.partner);
    }
    std::sort(core.begin(), core.end());
    std::sort(outsiders.begin(), outsiders.end(),
              [](const auto& x, const auto& y) { return x.server < y.server; });
  };
  std::vector<std::string> done;  // what the phase's start changed of the drawn parts

  // The leader of the moment plays the deposed leader.
  auto deposed = std::find_if(outsiders.begin(), outsiders.end(),
                              [](const auto& o) { return o.fate == Fate::kDeposedLeader; });
  if (deposed != outsiders.end()) {
    const int drawnServer = deposed->server;
    const int l = awaitLeader();
    if (l < 0) {
      done.push_back(fmt::format("no leader to depose, so {} plays it without leading", drawnServer));
    } else if (l == drawnServer) {
      done.push_back(fmt::format("{} led and is deposed", l));
    } else {
      trade(l, drawnServer);
      done.push_back(fmt::format("{} led, so it is deposed in place of {}", l, drawnServer));
    }
  }

  // A server whose requests reach the core while it hears nothing of it must not lead: the core
  // would follow it for good, since it never learns of a later term, and could commit nothing.
  // Cut off, no server outside the core can become leader once the votes it was sent before
  // have been counted or lost (every call on a cut end fails within 100 ms); so one that claims
  // it then trades parts with a server of the core that does not.
  layOutPhase(core, outsiders, util::TimePoint::max());
  SleepOrStop(kVotesSettle);
  for (size_t k = 0; k < outsiders.size(); k++) {
    const LivenessPhase::Outsider o = outsiders[k];
    if ((o.fate != Fate::kSendOnly && o.fate != Fate::kHearsDeposed) || !claimsLeadership(o.server)) continue;
    auto c = std::find_if(core.begin(), core.end(), [this](int i) { return !claimsLeadership(i); });
    if (c == core.end()) continue;
    const int other = *c;
    trade(o.server, other);
    done.push_back(fmt::format("{} led, so it trades parts with {}", o.server, other));
    k = static_cast<size_t>(-1);  // the parts moved: look again from the first
  }
  layOutPhase(core, outsiders, util::Now());

  LivenessPhase laid = drawn;
  laid.core = core;
  laid.outsiders = outsiders;
  phaseText_ = laid.String();
  for (const std::string& d : done) phaseText_ += "; " + d;
  Note("liveness phase", "from here on: " + phaseText_);
}

void FaultSchedule::layOutPhase(const std::vector<int>& core,
                                const std::vector<LivenessPhase::Outsider>& outsiders,
                                util::TimePoint start) {
  using Fate = LivenessPhase::Fate;
  for (int i : core) {
    if (down_[i]) {
      grp_->StartServer(i);
      down_[i] = false;
    }
    side_[i] = 0;
  }
  oneWay_.clear();
  returns_.clear();
  const bool final = start != util::TimePoint::max();
  for (const auto& o : outsiders) {
    const bool down = o.fate == Fate::kCrashed || (o.fate == Fate::kRejoins && o.crash);
    if (down != down_[o.server]) {
      if (down) {
        grp_->ShutdownServer(o.server);
      } else {
        grp_->StartServer(o.server);
      }
      down_[o.server] = down;
    }
    side_[o.server] = down ? 0 : kAlone;  // a restart puts it in the core
    if (!final) continue;
    if (o.fate == Fate::kRejoins) returns_.emplace(start + o.back, Return{o.server, o.crash, 0});
    if (o.fate == Fate::kSendOnly) {
      for (int j = 0; j < s_.nservers; j++) {
        if (j != o.server) oneWay_.emplace_back(o.server, j);
      }
    }
    if (o.fate == Fate::kHearsDeposed) {
      for (int c : core) oneWay_.emplace_back(o.server, c);
      oneWay_.emplace_back(o.partner, o.server);
    }
  }
  connectSides();
}

bool FaultSchedule::claimsLeadership(int i) {
  if (down_[i]) return false;
  const auto state = peerState_(i);
  return state.has_value() && state->second;
}

int FaultSchedule::awaitLeader() {
  int l = leader();
  for (const util::TimePoint deadline = util::Now() + kLeaderWait; l < 0 && util::Now() < deadline;
       l = leader()) {
    SleepOrStop(kLeaderPoll);
  }
  return l;
}

void FaultSchedule::Restore() {
  while (!returns_.empty()) {
    Return r = returns_.begin()->second;
    returns_.erase(returns_.begin());
    if (r.restart) comeBack(r);
  }
  for (int i = 0; i < s_.nservers; ++i) {
    if (down_[i]) comeBack({i, true, 0});
  }
  std::fill(side_.begin(), side_.end(), 0);
  oneWay_.clear();
  connectSides();
  cfg_.net()->Replay(false);
  cfg_.SetLongReordering(false);
  cfg_.SetLongDelays(false);
  cfg_.SetReliable(true);
}

void FaultSchedule::inject(const Fault& f) {
  switch (f.kind) {
    case Fault::Kind::kPartition:
      side_ = f.side;
      connectSides();
      ++counts_.partitions;
      break;
    case Fault::Kind::kIsolate:
      if (side_[f.server] != kAlone) {
        cutOff(f.server, util::TimePoint::max());
        ++counts_.cutOff;
      }
      break;
    case Fault::Kind::kHeal:
      std::fill(side_.begin(), side_.end(), 0);
      connectSides();
      ++counts_.heals;
      break;
    case Fault::Kind::kCrash:
      if (!down_[f.server]) {
        crash(f.server, start_ + f.at + f.down);
        ++counts_.crashes;
      }
      break;
    case Fault::Kind::kCrashSome:
      for (int i : f.servers) {
        if (!down_[i]) {
          crash(i, start_ + f.at + f.down);
          ++counts_.crashes;
        }
      }
      break;
    case Fault::Kind::kLeader: {
      // The group may be electing one: wait a while for a leader.
      const int l = awaitLeader();
      if (l < 0) {
        Note("no leader", f.String() + ": no connected server believed it led for a second");
        ++counts_.noLeader;
        break;
      }
      // The leader's next Start saves a longer log: wait for that, then act at once.
      std::shared_ptr<Persister> p = grp_->Srv(l)->Saved();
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
      ++(started ? counts_.leadersAfterStart : counts_.leadersIdle);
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
      ++counts_.network;
      break;
    case Fault::Kind::kReplay:
      cfg_.net()->Replay(f.on);
      ++counts_.network;
      break;
  }
}

std::string FaultSchedule::Summary() const {
  const Counts& c = counts_;
  return fmt::format(
             "info: played: partitions {}, servers cut off {}, heals {}, crashes {}, leaders lost right "
             "after a "
             "Start "
             "{} (and without one within a second {}), no leader to lose {}, network changes {}\n",
             c.partitions, c.cutOff, c.heals, c.crashes, c.leadersAfterStart, c.leadersIdle, c.noLeader,
             c.network) +
         (phaseText_.empty() ? "" : "info: liveness phase: " + phaseText_ + "\n");
}

int FaultSchedule::leader() {
  int best = -1;
  int64_t bestTerm = -1;
  for (int i = 0; i < s_.nservers; ++i) {
    if (down_[i] || side_[i] == kAlone) continue;
    const auto state = peerState_(i);
    if (state.has_value() && state->second && state->first > bestTerm) {
      best = i;
      bestTerm = state->first;
    }
  }
  return best;
}

void FaultSchedule::crash(int i, util::TimePoint back) {
  grp_->ShutdownServer(i);
  down_[i] = true;
  returns_.emplace(back, Return{i, true, side_[i]});
}

void FaultSchedule::cutOff(int i, util::TimePoint back) {
  const int was = side_[i];
  side_[i] = kAlone;
  connectSides();
  if (back != util::TimePoint::max()) returns_.emplace(back, Return{i, false, was});
}

void FaultSchedule::comeBack(const Return& r) {
  if (r.restart) {
    if (!down_[r.server]) return;
    grp_->StartServer(r.server);
    down_[r.server] = false;
  } else {
    // A later partition or heal may have placed it already.
    if (side_[r.server] != kAlone) return;
    side_[r.server] = r.side == kAlone ? 0 : r.side;
  }
  connectSides();
}

void FaultSchedule::connectSides() {
  std::vector<int> a, b;
  for (int i = 0; i < s_.nservers; ++i) {
    if (down_[i]) continue;
    if (side_[i] == 0) a.push_back(i);
    if (side_[i] == 1) b.push_back(i);
  }
  grp_->Partition(a, b);
  for (int i = 0; i < s_.nservers; ++i) {
    if (!down_[i] && side_[i] == kAlone) grp_->DisconnectAll(i);
  }
  for (const auto& [from, to] : oneWay_) {
    if (!down_[from] && !down_[to]) grp_->SetLink(from, to, Link::kRequestsOnly);
  }
}

}  // namespace tester
