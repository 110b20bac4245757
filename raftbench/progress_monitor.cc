/*
 * Watches that a Raft group makes progress whenever a majority of its servers is up and connected
 * to each other; that set is the core, kept as a bit mask. Link changes, accepted Starts, applied
 * messages and client operations update state under mu_, while PollOnce samples terms, leaders and
 * saved votes and then has judge test four rules: a followed leader, catch-up, commit and client
 * operations. Clocks start again when the core changes, and bounds grow on a lossy network. The
 * first broken rule sets reported_, which ends the judging, and describe turns it into the text
 * handed to the report callback. Helpers such as setCore, judge, mark and bounds expect mu_ to be
 * held; describe takes it itself.
 */
#include "raftbench/progress_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <tuple>
#include <utility>

#include "tester1/annotation.h"
#include "tester1/failure.h"
#include "tester1/timeline.h"
#include "util/flags.h"
#include "util/sim/sim.h"
#include "util/threads.h"

namespace raftbench {
namespace {

std::atomic<bool>* const marginsFlag = util::DefineBoolFlag(
    "progress-margins", false, "print at the end of every scenario the longest wait each progress rule saw");

// Background colour of a violation's note.
constexpr char kBrokenRuleColor[] = "#EF9A9A";
// How many events the monitor keeps for its report, and how many of them a report shows.
constexpr size_t kEventsKept = 4000;
constexpr size_t kEventsShown = 30;
// How many terms of elections a report lists.
constexpr size_t kTermsShown = 12;

// Sets of servers are 32-bit masks, so a server number must lie in 0 to 31; a larger shift is
// undefined.
uint32_t Bit(int server) { return uint32_t{1} << server; }

// "0", "0 and 2", "0, 1 and 3": as the safety monitors name servers (ServersNamed reads it).
std::string List(const std::vector<int>& v) {
  std::string s;
  for (size_t k = 0; k < v.size(); k++) {
    s += (k == 0 ? "" : k + 1 == v.size() ? " and " : ", ") + std::to_string(v[k]);
  }
  return s;
}

// Gives the servers in ascending order: mask 0b1011 becomes 0, 1, 3.
std::vector<int> Members(uint32_t mask) {
  std::vector<int> v;
  for (int i = 0; i < 32; i++) {
    if (mask & Bit(i)) v.push_back(i);
  }
  return v;
}

std::string Servers(uint32_t mask) { return List(Members(mask)); }

std::string Secs(util::Duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

// The peer as its users see it; every Start it accepts as leader goes to the monitor.
class StartReportingPeer final : public raftapi::Raft {
 public:
  StartReportingPeer(std::shared_ptr<ProgressMonitor> m, int server, std::shared_ptr<raftapi::Raft> rf)
      : m_(std::move(m)), server_(server), rf_(std::move(rf)) {}

  std::pair<int64_t, bool> GetState() override { return rf_->GetState(); }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    std::tuple<int64_t, int64_t, bool> r = rf_->Start(std::move(command));
    // Reported only after Start has returned, so the entry may already be applied by then;
    // judgeCommit then finds nobody behind and drops it.
    if (std::get<2>(r)) m_->SawStart(server_, std::get<0>(r), std::get<1>(r));
    return r;
  }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override { rf_->Snapshot(index, std::move(snapshot)); }
  void Kill() override { rf_->Kill(); }
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return rf_->MakeRpcService(); }

 private:
  // The wrapper owns both the monitor and the peer, while the monitor keeps the peer only weakly
  // (PollOnce has to lock it), so the two do not keep each other alive.
  const std::shared_ptr<ProgressMonitor> m_;
  const int server_;
  const std::shared_ptr<raftapi::Raft> rf_;
};

}  // namespace

ProgressBounds ScenarioBounds() {
  if (util::SimOn()) return kSimulatedBounds;
  const ProgressBounds& b = kSimulatedBounds;
  return {b.leader * kRealTimeScale, b.commit * kRealTimeScale, b.catchUp * kRealTimeScale,
          b.clientOp * kRealTimeScale};
}

bool ProgressMarginsAsked() { return marginsFlag->load(); }

std::string MarginsText(const ProgressMargins& m) {
  auto one = [](const ProgressMargins::Longest& l) {
    // The share is a fraction of the bound: a wait of 2 s under a bound of 5 s prints as "2.0 s of
    // 5.0 s (40%)".
    return fmt::format("{} of {} ({:.0f}%)", Secs(l.wait), Secs(l.bound), 100 * l.share);
  };
  return fmt::format(
      "info: progress margins: the longest wait for a leader {}, for a commit {}, for a catch-up {}, for a "
      "client operation {}\n",
      one(m.leader), one(m.commit), one(m.catchUp), one(m.clientOp));
}

// Compares shares of the bound, not waits, because the bound in force changes with the network: 3
// s of 5 s (60%) stays the record when 4 s of 10 s (40%) comes later. On a tie the earlier one
// stays.
void ProgressMonitor::widen(ProgressMargins::Longest* l, util::Duration wait, util::Duration bound) {
  const double share = std::chrono::duration<double>(wait) / std::chrono::duration<double>(bound);
  if (share > l->share) *l = {wait, bound, share};
}

ProgressMonitor::ProgressMonitor(Report report, raftapi::StateLayout layout, ProgressBounds bounds)
    : report_(std::move(report)), layout_(layout), bounds_(bounds), t0_(util::Now()) {}

std::shared_ptr<ProgressMonitor> ProgressMonitor::Make(Report report, raftapi::StateLayout layout,
                                                       ProgressBounds bounds) {
  // WatchGroup, WatchPeer, NewIncarnation and StartPolling call shared_from_this, which needs a
  // shared_ptr that already owns the monitor.
  return std::shared_ptr<ProgressMonitor>(new ProgressMonitor(std::move(report), layout, bounds));
}

void ProgressMonitor::WatchGroup(const std::shared_ptr<tester::ServerGrp>& grp,
                                 std::shared_ptr<labrpc::Network> net) {
  {
    util::MutexLock l(&mu_);
    grp_ = grp;
    gid_ = grp->Gid();
    net_ = std::move(net);
    // The table only grows, so servers already registered through WatchPeer or NewIncarnation keep
    // their state whichever call comes first.
    if (servers_.size() < static_cast<size_t>(grp->N())) servers_.resize(grp->N());
  }
  // The callback holds the monitor weakly, so the group does not prolong its life; a change that
  // arrives after the monitor is gone does nothing.
  std::weak_ptr<ProgressMonitor> weak = shared_from_this();
  grp->WatchChanges([weak] {
    if (std::shared_ptr<ProgressMonitor> m = weak.lock()) m->layoutChanged();
  });
  // Takes in the layout as it stands now instead of waiting for the first change. It locks mu_
  // itself, so it must come after the block above.
  layoutChanged();
}

std::shared_ptr<raftapi::Raft> ProgressMonitor::WatchPeer(int server, std::shared_ptr<raftapi::Raft> rf) {
  {
    util::MutexLock l(&mu_);
    if (servers_.size() <= static_cast<size_t>(server)) servers_.resize(server + 1);
    servers_[server].peer = rf;
  }
  return std::make_shared<StartReportingPeer>(shared_from_this(), server, std::move(rf));
}

// Each start of a server gets the next instance number and begins with nothing applied. The number
// is what lets applied drop messages of an earlier instance, and judgeCommit drop entries that an
// earlier instance accepted.
std::shared_ptr<ProgressMonitor::Incarnation> ProgressMonitor::NewIncarnation(int server, SavedView view) {
  int number;
  {
    util::MutexLock l(&mu_);
    if (servers_.size() <= static_cast<size_t>(server)) servers_.resize(server + 1);
    Server& s = servers_[server];
    number = ++s.instance;
    s.view = std::move(view);
    s.applied = 0;
    s.committed = 0;
    s.leads = false;
    if (number > 1) note(util::Now(), server, fmt::format("restarted (instance {})", number));
  }
  return std::make_shared<Incarnation>(shared_from_this(), server, number);
}

void ProgressMonitor::SawStart(int server, int64_t index, int64_t term) {
  util::MutexLock l(&mu_);
  const util::TimePoint now = util::Now();
  // An accepted Start proves that the server led this term, so the monitor learns of the leader
  // without waiting for the next poll.
  sawTerm(server, term, true, now);
  // Only entries accepted inside the core are owed a commit; a leader cut off from the majority
  // may accept entries that rightly go nowhere.
  if (reported_ || (core_ & Bit(server)) == 0) return;
  started_.push_back({server, servers_[server].instance, index, term, now});
}

// PollOnce calls a copy of this function without mu_, and may do so just after OperationEnded, so
// it must still be callable then.
uint64_t ProgressMonitor::OperationBegan(std::function<bool(int)> reaches) {
  util::MutexLock l(&mu_);
  const uint64_t op = nextOp_++;
  ops_[op].reaches = std::move(reaches);
  return op;
}

// A server of 0 or more means the operation waits there; a negative one means it is at no server,
// and then the servers it can reach decide whether its clock runs. An operation that has ended is
// ignored.
void ProgressMonitor::OperationAt(uint64_t op, int server) {
  util::MutexLock l(&mu_);
  auto it = ops_.find(op);
  if (it != ops_.end()) it->second.at = server;
}

void ProgressMonitor::OperationEnded(uint64_t op) {
  util::MutexLock l(&mu_);
  auto it = ops_.find(op);
  if (it == ops_.end()) return;
  Operation& o = it->second;
  // Adds the stretch since the last poll, which armedFor does not hold yet: 4 s counted so far and
  // an end 0.3 s after the poll make 4.3 s.
  if (o.armed) widen(&margins_.clientOp, o.armedFor + (util::Now() - o.checked), bounds().clientOp);
  ops_.erase(it);
}

void ProgressMonitor::applied(int server, int instance, int64_t index, bool command) {
  util::MutexLock l(&mu_);
  Server& s = servers_[server];
  // A late message of an instance since restarted would otherwise credit the new one with entries
  // it has not applied.
  if (s.instance != instance) return;
  s.applied = std::max(s.applied, index);
  // Only commands raise committed, which judge uses as the catch-up target. Snapshots and the
  // starting index raise applied alone, so applied is at least committed.
  if (command) s.committed = std::max(s.committed, index);
}

void ProgressMonitor::Incarnation::Begin(int64_t lastApplied) {
  m_->applied(server_, number_, lastApplied, false);
}

void ProgressMonitor::Incarnation::Apply(const raftapi::ApplyMsg& msg) {
  if (msg.SnapshotValid) m_->applied(server_, number_, msg.SnapshotIndex, false);
  if (msg.CommandValid) m_->applied(server_, number_, msg.CommandIndex, true);
}

void ProgressMonitor::layoutChanged() {
  std::shared_ptr<tester::ServerGrp> grp;
  std::shared_ptr<labrpc::Network> net;
  {
    util::MutexLock l(&mu_);
    grp = grp_.lock();
    net = net_;
  }
  // Without a group there are no links to read, and the last known layout stays.
  if (grp == nullptr) return;
  tester::GroupLinks links = grp->Links();
  // With no network given, the links count as healthy and reliable.
  const bool healthy = net == nullptr || (!net->IsLongDelays() && !net->IsLongReordering());
  const bool lossy = net != nullptr && !net->IsReliable();
  util::MutexLock l(&mu_);
  links_ = std::move(links);
  healthyNet_ = healthy;
  // setCore comes before lossy_ is updated because it clears the flag for a new core; the other
  // way round, a core formed on a lossy network would start with the strict bounds. Within one
  // core the flag stays set once seen, since a wait may have begun while messages were being lost.
  setCore(healthyNet_ ? coreOf(links_) : 0, util::Now());
  lossy_ = lossy_ || lossy;
}

// Tries each non-empty subset of servers (31 for five servers) and keeps the largest whose members
// are all up and linked both ways. The work doubles with each server, and n must stay below 32 for
// the shift. With five servers split into {0, 1, 2} and {3, 4} the core is {0, 1, 2}. If server 2
// is linked to both sides, {0, 1, 2} and {2, 3, 4} tie and there is no core. Two of four servers
// are no majority.
uint32_t ProgressMonitor::coreOf(const tester::GroupLinks& links) const {
  const int n = static_cast<int>(links.up.size());
  auto both = [&links](int i, int j) {
    return links.link[i][j] == tester::Link::kBoth && links.link[j][i] == tester::Link::kBoth;
  };
  uint32_t best = 0;
  int bestSize = 0, ties = 0;
  for (uint32_t mask = 1; mask < (uint32_t{1} << n); mask++) {
    bool clique = true;
    for (int i = 0; i < n && clique; i++) {
      if ((mask & Bit(i)) == 0) continue;
      clique = links.up[i];
      for (int j = i + 1; j < n && clique; j++) clique = (mask & Bit(j)) == 0 || both(i, j);
    }
    if (!clique) continue;
    const int size = std::popcount(mask);
    // A larger set makes earlier ties meaningless, so the count starts again.
    if (size > bestSize) {
      best = mask;
      bestSize = size;
      ties = 0;
    } else if (size == bestSize) {
      ++ties;
    }
  }
  // Two different majorities that each hold together make no core: the servers between them
  // hear both, and no rule says what a group split that way must do.
  return bestSize > n / 2 && ties == 0 ? best : 0;
}

void ProgressMonitor::setCore(uint32_t core, util::TimePoint now) {
  // An unchanged core keeps its clocks; restarting them on each layout event would let a stalled
  // group escape its bounds.
  if (core == core_) return;
  const uint32_t old = core_;
  core_ = core;
  if (core == 0) {
    mark(now, -1,
         healthyNet_ ? "no core: no majority up and connected to each other"
                     : "no core: the network has long delays or long reordering");
    // Without a core no commit is owed. Clearing inCore below makes each server join afresh even
    // if the very same majority forms again.
    started_.clear();
    for (Server& s : servers_) {
      s.inCore = false;
      s.catching = false;
    }
    leader_ = -1;
    return;
  }
  // A core of other servers is a new one: its clocks start again, since a server that joins
  // may rightly depose the leader (it may come with a later term), and one that leaves may
  // have led.
  coreSince_ = now;
  lastLed_ = now;
  leader_ = -1;
  leaderTerm_ = -1;
  lossy_ = false;
  // An operation's wait counts against the present core only, so its clock goes back to zero.
  for (auto& [id, op] : ops_) {
    op.armed = false;
    op.armedFor = util::Duration(0);
  }
  mark(now, -1, fmt::format("{}: servers {}", old == 0 ? "core formed" : "core now", Servers(core)));
  for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
    Server& s = servers_[i];
    const bool in = (core & Bit(i)) != 0;
    // A server that was in the core before and still is keeps its joined time and caught-up state,
    // so entries accepted earlier remain owed to it.
    if (in && !s.inCore) join(i, now);
    if (!in && s.inCore) {
      s.inCore = false;
      s.catching = false;
      mark(now, i, "left the core");
    }
  }
}

void ProgressMonitor::join(int server, util::TimePoint now) {
  Server& s = servers_[server];
  s.inCore = true;
  s.joined = now;
  s.catching = true;
  // A target of -1 means none is set yet; judge sets it once the core follows a leader, and only
  // then does the catch-up clock run.
  s.target = -1;
  s.targetTerm = -1;
  s.caughtUp = false;
  mark(now, server, fmt::format("joined the core, applied {}", s.applied));
}

// Gives the one server that claims to lead while the whole core shares its term, else -1. With
// terms 4, 4 and 3 and a leader in term 4 the answer is still -1, because the third server has not
// yet joined that term.
int ProgressMonitor::followedLeader() const {
  int leader = -1;
  for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
    if ((core_ & Bit(i)) != 0 && servers_[i].leads) {
      if (leader >= 0) return -1;  // two claims: the core follows neither yet
      leader = i;
    }
  }
  if (leader < 0) return -1;
  for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
    if ((core_ & Bit(i)) != 0 && servers_[i].term != servers_[leader].term) return -1;
  }
  return leader;
}

void ProgressMonitor::sawTerm(int server, int64_t term, bool leads, util::TimePoint now) {
  Server& s = servers_[server];
  if (term < s.term) return;  // an answer overtaken by a later one
  if (term != s.term || leads != s.leads) {
    std::string what =
        term != s.term ? fmt::format("term {} -> {}", s.term, term) : fmt::format("term {}", term);
    if (leads) what += ", leads";
    if (!leads && s.leads) what += ", no longer leads";
    note(now, server, std::move(what));
  }
  s.term = term;
  s.leads = leads;
  // emplace keeps the first leader seen for a term; a later claim for the same term does not
  // replace it.
  if (leads) ledBy_.emplace(term, server);
}

// Keeps a bounded history: once it is full, the oldest event goes. Server -1 stands for the whole
// group.
void ProgressMonitor::note(util::TimePoint at, int server, std::string what) {
  events_.push_back({at, server, std::move(what)});
  if (events_.size() > kEventsKept) events_.pop_front();
}

// Also writes to the current timeline, if there is one; note alone stays in the monitor's own
// history.
void ProgressMonitor::mark(util::TimePoint at, int server, std::string what) {
  if (std::shared_ptr<tester::Timeline> t = tester::CurrentTimeline())
    t->Note(gid_, server, "progress: " + what);
  note(at, server, std::move(what));
}

// Works in rounds: copy what is needed under mu_, question peers, network and operations without
// it, then lock again to store and judge. State may move in between, which is why reported_ is
// tested again and operations are looked up anew by id.
void ProgressMonitor::PollOnce() {
  struct Asked {
    int server;
    std::shared_ptr<raftapi::Raft> peer;
    int64_t term = 0;
    bool leads = false;
  };
  std::vector<Asked> asked;
  std::vector<std::pair<uint64_t, std::function<bool(int)>>> ops;
  std::shared_ptr<labrpc::Network> net;
  int n;
  {
    util::MutexLock l(&mu_);
    if (reported_) return;
    n = static_cast<int>(servers_.size());
    for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
      // Until a first layout has arrived, all servers count as up.
      const bool up = links_.up.empty() || (static_cast<size_t>(i) < links_.up.size() && links_.up[i]);
      if (!up) continue;
      if (std::shared_ptr<raftapi::Raft> rf = servers_[i].peer.lock()) asked.push_back({i, std::move(rf)});
    }
    for (const auto& [id, op] : ops_) ops.emplace_back(id, op.reaches);
    net = net_;
  }
  // Asked without mu_, since a peer slow to answer would otherwise hold up every method that needs
  // the lock.
  for (Asked& a : asked) std::tie(a.term, a.leads) = a.peer->GetState();
  const bool healthy = net == nullptr || (!net->IsLongDelays() && !net->IsLongReordering());
  const bool lossy = net != nullptr && !net->IsReliable();
  std::vector<std::pair<uint64_t, std::vector<int>>> reach;  // op -> the servers it reaches
  for (const auto& [id, reaches] : ops) {
    std::vector<int> to;
    for (int i = 0; i < n; i++) {
      if (reaches(i)) to.push_back(i);
    }
    reach.emplace_back(id, std::move(to));
  }
  // The saved votes of the servers whose term changed.
  std::vector<std::pair<int, SavedView>> toRead;
  {
    util::MutexLock l(&mu_);
    const util::TimePoint now = util::Now();
    for (const Asked& a : asked) {
      // The comparison must come before sawTerm, which overwrites the stored term; after it hardly
      // any change would show and the saved votes would go unread.
      if (a.term != servers_[a.server].term) toRead.emplace_back(a.server, servers_[a.server].view);
      sawTerm(a.server, a.term, a.leads, now);
    }
  }
  std::vector<std::pair<int, raftapi::SavedState>> read;
  // Without a decoder no votes are read, and the report then has no elections section.
  if (layout_.decode != nullptr) {
    for (const auto& [server, view] : toRead) {
      raftapi::SavedState st;
      if (view.raftState && layout_.decode(view.raftState().String(), &st))
        read.emplace_back(server, std::move(st));
    }
  }
  for (Asked& a : asked) a.peer.reset();  // a peer the harness lets go is not kept alive by the poll

  Finding f;
  {
    util::MutexLock l(&mu_);
    if (reported_) return;
    const util::TimePoint now = util::Now();
    for (const auto& [server, st] : read) {
      Server& s = servers_[server];
      // A negative votedFor is no vote, and a vote already recorded for this server is not noted
      // twice.
      if (st.votedFor < 0 || (st.currentTerm == s.votedTerm && st.votedFor == s.votedFor)) continue;
      s.votedFor = st.votedFor;
      s.votedTerm = st.currentTerm;
      auto& voters = votes_[st.currentTerm][static_cast<int>(st.votedFor)];
      if (std::find(voters.begin(), voters.end(), server) == voters.end()) voters.push_back(server);
      // A candidate votes for itself, so a saved vote for the server's own number shows that it
      // stood for election.
      note(now, server,
           st.votedFor == server ? fmt::format("candidate in term {}", st.currentTerm)
                                 : fmt::format("voted for {} in term {}", st.votedFor, st.currentTerm));
    }
    // Long delays and reordering are sampled here as well, so switching them forms or dissolves
    // the core by the next poll even if no layout change is announced.
    if (healthy != healthyNet_) {
      healthyNet_ = healthy;
      setCore(healthyNet_ ? coreOf(links_) : 0, now);
    }
    lossy_ = lossy_ || lossy;
    for (const auto& [id, to] : reach) {
      auto it = ops_.find(id);
      if (it == ops_.end()) continue;
      Operation& o = it->second;
      const uint32_t core = core_;
      // An operation waiting at a server is the core's concern only if that server is in the core;
      // one between attempts counts as soon as it can reach any core server.
      const bool armed =
          o.at >= 0 ? (core & Bit(o.at)) != 0
                    : std::any_of(to.begin(), to.end(), [core](int i) { return (core & Bit(i)) != 0; });
      // The stretch since the last poll is counted by the state found at that poll. Armed at 1.0
      // s, not at 1.1 s and armed again at 1.5 s gives 0.1 s; the gap is left out but does not
      // reset the sum.
      if (o.armed) o.armedFor += now - o.checked;
      if (armed && o.armedFor == util::Duration(0)) o.from = now;
      o.armed = armed;
      o.checked = now;
    }
    if (!judge(now, &f)) return;
    // Set under the same lock as the verdict, so report_ runs at most once per monitor. describe
    // and report_ follow after the lock is released, because describe takes it again.
    reported_ = true;
  }
  std::string message = describe(f);
  if (report_) report_(Violation{f.rule, std::move(message)});
}

// Tests the rules in a fixed order and stops at the first one broken, filling f. The leader rule
// comes first because the catch-up targets below depend on leader_ and leaderTerm_ being current.
bool ProgressMonitor::judge(util::TimePoint now, Finding* f) {
  if (core_ == 0) return false;
  const int leader = followedLeader();
  if (leader >= 0) {
    // Each poll that finds a followed leader moves lastLed_ forward, so the wait runs from the
    // last such poll, or from the forming of the core.
    widen(&margins_.leader, now - lastLed_, bounds().leader);
    lastLed_ = now;
    if (leader != leader_ || servers_[leader].term != leaderTerm_) {
      leader_ = leader;
      leaderTerm_ = servers_[leader].term;
      mark(now, -1, fmt::format("the core follows server {} in term {}", leader, leaderTerm_));
    }
  } else if (now - lastLed_ > bounds().leader) {
    f->rule = kProgressLeader;
    f->headline = fmt::format("servers {} followed no leader for {}, from {} (bound {})", Servers(core_),
                              Secs(now - lastLed_), at(lastLed_), Secs(bounds().leader));
    for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
      if (core_ & Bit(i)) f->servers.push_back(i);
    }
    // Shows one bound's worth of events before the leader was lost, but nothing older than the
    // core. With a bound of 5 s and a core since 10 s, a leader last seen at 40 s gives 35 s, and
    // one last seen at 12 s gives 10 s.
    f->since = std::max(coreSince_, lastLed_ - bounds().leader);
    return true;
  }

  for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
    Server& s = servers_[i];
    if (!s.inCore || !s.catching) continue;
    // The target is the highest command the leader had applied when the core began to follow it,
    // not a moving one. A leader in a new term sets a new target and restarts the clock.
    if (leader >= 0 && (s.target < 0 || s.targetTerm != leaderTerm_)) {
      s.target = servers_[leader].committed;
      s.targetTerm = leaderTerm_;
      s.targetLeader = leader;
      s.targetSet = now;
    }
    if (s.target < 0) continue;
    // A joining server that leads passes at once, since its own applied is at least its committed.
    // So does one whose leader has applied no command yet, with a target of 0.
    if (s.applied >= s.target) {
      widen(&margins_.catchUp, now - s.targetSet, bounds().catchUp);
      s.catching = false;
      s.caughtUp = true;
      // judgeCommit holds a server to an entry only if it caught up no later than the entry was
      // accepted.
      s.caughtUpAt = now;
      continue;
    }
    if (now - s.targetSet > bounds().catchUp) {
      f->rule = kProgressCatchUp;
      f->headline = fmt::format(
          "server {} joined the core at {} and has applied up to index {} only, {} after server {}, leading "
          "term {}, had applied a command at index {} (bound {})",
          i, at(s.joined), s.applied, Secs(now - s.targetSet), s.targetLeader, s.targetTerm, s.target,
          Secs(bounds().catchUp));
      f->servers = {i};
      if (s.targetLeader != i) f->servers.push_back(s.targetLeader);
      f->since = s.joined;
      return true;
    }
  }

  if (judgeCommit(now, f)) return true;

  for (const auto& [id, op] : ops_) {
    // Operations not armed at this moment are tested too, as the time they gathered earlier still
    // counts.
    if (op.armedFor <= bounds().clientOp) continue;
    f->rule = kProgressClientOp;
    f->headline = fmt::format(
        "a client operation that could reach servers {} (the core) from {} has not completed; it waited {} "
        "at the core or between attempts (bound {}){}",
        Servers(core_), at(op.from), Secs(op.armedFor), Secs(bounds().clientOp),
        op.at >= 0 ? fmt::format(", and waits at the core's server {} now", op.at) : std::string());
    for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
      if (core_ & Bit(i)) f->servers.push_back(i);
    }
    f->since = op.from;
    return true;
  }
  return false;
}

// Goes through the accepted entries and settles each one: dropped when no longer owed, dropped and
// measured when applied everywhere it is owed, reported when over the bound, else kept for the
// next poll.
bool ProgressMonitor::judgeCommit(util::TimePoint now, Finding* f) {
  int64_t coreTerm = 0;
  for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
    if (core_ & Bit(i)) coreTerm = std::max(coreTerm, servers_[i].term);
  }
  // No increment in the header: erase already returns the next entry, and ++it at the end serves
  // those that are kept.
  for (auto it = started_.begin(); it != started_.end();) {
    const Started& o = *it;
    const Server& by = servers_[o.server];
    // The leader's term ended in the core, or the leader left it: the entry may rightly stay
    // uncommitted until a later leader commits one of its own.
    if (!by.inCore || by.instance != o.instance || by.joined > o.at || coreTerm > o.term) {
      it = started_.erase(it);
      continue;
    }
    std::vector<int> behind;
    for (int i = 0; i < static_cast<int>(servers_.size()); i++) {
      const Server& s = servers_[i];
      // Servers that joined or caught up after the entry was accepted are not held to it; the
      // catch-up rule covers them meanwhile.
      if (!s.inCore || s.joined > o.at || !s.caughtUp || s.caughtUpAt > o.at) continue;
      if (s.applied < o.index) behind.push_back(i);
    }
    // For index 7, with servers 0 and 1 at 7 and server 2 at 6, the entry stays because of server
    // 2. If no server was caught up when it was accepted, nobody is behind and it is dropped here
    // at once.
    if (behind.empty()) {
      widen(&margins_.commit, now - o.at, bounds().commit);
      it = started_.erase(it);
      continue;
    }
    if (now - o.at > bounds().commit) {
      std::string applied;
      // Lists the indexes in the same order as the servers in behind, so the two lists in the
      // headline match.
      for (int i : behind) applied += fmt::format("{}{}", applied.empty() ? "" : ", ", servers_[i].applied);
      f->rule = kProgressCommit;
      f->headline = fmt::format(
          "server {}, leading term {} in the core, accepted an entry at index {} at {}; {} later {} {} "
          "applied "
          "only up to {} (bound {})",
          o.server, o.term, o.index, at(o.at), Secs(now - o.at), behind.size() == 1 ? "server" : "servers",
          List(behind), applied, Secs(bounds().commit));
      f->servers = behind;
      // The accepting leader goes first in the report unless it is itself among those behind.
      if (std::find(behind.begin(), behind.end(), o.server) == behind.end())
        f->servers.insert(f->servers.begin(), o.server);
      f->since = o.at;
      return true;
    }
    ++it;
  }
  return false;
}

ProgressBounds ProgressMonitor::bounds() const {
  if (!lossy_) return bounds_;
  return {bounds_.leader * kLossyScale, bounds_.commit * kLossyScale, bounds_.catchUp * kLossyScale,
          bounds_.clientOp * kLossyScale};
}

// Times in reports are seconds since the monitor was created, to the millisecond.
std::string ProgressMonitor::at(util::TimePoint t) const {
  return fmt::format("{:.3f} s", std::chrono::duration<double>(t - t0_).count());
}

std::string ProgressMonitor::coreText() const {
  return core_ == 0 ? std::string("none")
                    : fmt::format("servers {} since {}", Servers(core_), at(coreSince_));
}

// Must be called without mu_, which it takes twice, with the decoding in between. The server lines
// show the state at this moment, which may have moved on since judge made its finding.
std::string ProgressMonitor::describe(const Finding& f) {
  // The logs, read outside the lock.
  std::vector<SavedView> views;
  {
    util::MutexLock l(&mu_);
    for (const Server& s : servers_) views.push_back(s.view);
  }
  std::vector<std::optional<raftapi::SavedState>> saved(views.size());
  if (layout_.decode != nullptr) {
    for (size_t i = 0; i < views.size(); i++) {
      raftapi::SavedState st;
      if (views[i].raftState && layout_.decode(views[i].raftState().String(), &st)) saved[i] = std::move(st);
    }
  }

  util::MutexLock l(&mu_);
  std::string out = fmt::format("{}: {}\n", f.rule, f.headline);
  out += fmt::format("  the core: {}; in the window from {}:\n", coreText(), at(f.since));
  for (int i : f.servers) {
    const Server& s = servers_[i];
    std::string belief;
    if (s.leads) {
      belief = fmt::format("leads term {}", s.term);
    } else if (auto it = ledBy_.find(s.term); it != ledBy_.end()) {
      belief = fmt::format("in term {}, led by server {}", s.term, it->second);
    } else {
      belief = fmt::format("in term {}, of no leader the monitor saw", s.term);
    }
    std::string log = "saved log unread";
    // The server table can grow while the lock is released, so a server may have no slot in saved.
    if (static_cast<size_t>(i) < saved.size() && saved[i].has_value()) {
      const raftapi::SavedState& st = *saved[i];
      // The last index is that of the first entry plus the count less one: index0 10 with 5
      // entries ends at 14.
      log = fmt::format("saved log to index {} (snapshot at {}), vote {} in term {}",
                        st.index0 + static_cast<int64_t>(st.log.size()) - 1, st.snapshotIndex,
                        st.votedFor < 0 ? std::string("none") : std::to_string(st.votedFor), st.currentTerm);
    }
    out += fmt::format("    server {}: {}; applied up to index {}; {}\n", i, belief, s.applied, log);
  }
  // Elections: the candidates of the latest terms, and the votes each got, from the saved votes
  // the monitor read when a server's term moved.
  std::string elections;
  size_t shown = 0;
  // Walks from the latest term back but puts each line in front of the others, so the latest
  // twelve terms print in ascending order.
  for (auto it = votes_.rbegin(); it != votes_.rend() && shown < kTermsShown; ++it, ++shown) {
    std::string term;
    for (const auto& [candidate, voters] : it->second) {
      term +=
          fmt::format("{}candidate {} (votes from {})", term.empty() ? "" : ", ", candidate, List(voters));
    }
    elections = fmt::format("      term {}: {}\n", it->first, term) + elections;
  }
  if (!elections.empty()) out += "    elections (saved votes read as terms moved):\n" + elections;
  // The last events concerning the servers named, or the group.
  std::vector<const Event*> shownEvents;
  for (auto it = events_.rbegin(); it != events_.rend() && shownEvents.size() < kEventsShown; ++it) {
    // Events are appended in time order, so the first one older than the window ends the search.
    if (it->at < f.since) break;
    if (it->server < 0 || std::find(f.servers.begin(), f.servers.end(), it->server) != f.servers.end())
      shownEvents.push_back(&*it);
  }
  // Left out when a timeline is current, since ReportProgressToScenario appends the timeline's
  // text itself.
  if (!shownEvents.empty() && tester::CurrentTimeline() == nullptr) {
    out += fmt::format("  the last events the progress monitor saw of servers {}:\n", List(f.servers));
    // The events were gathered newest first; walking back prints them oldest first. The pointers
    // into events_ hold because mu_ is still held.
    for (auto it = shownEvents.rbegin(); it != shownEvents.rend(); ++it) {
      const Event& e = **it;
      out += fmt::format("    {:>10}  {}  {}\n", at(e.at),
                         e.server < 0 ? std::string("group   ") : fmt::format("server {}", e.server), e.what);
    }
  }
  return out;
}

bool ProgressMonitor::Violated() {
  util::MutexLock l(&mu_);
  return reported_;
}

ProgressMargins ProgressMonitor::Margins() {
  util::MutexLock l(&mu_);
  return margins_;
}

// Starts one polling thread; a call while one is running does nothing.
void ProgressMonitor::StartPolling(util::Duration period) {
  {
    util::MutexLock l(&mu_);
    if (polling_) return;
    polling_ = true;
    stopPoll_ = false;
  }
  // The thread shares ownership, so the monitor lives until StopPolling has ended the loop, even
  // if its other owners let go.
  std::shared_ptr<ProgressMonitor> self = shared_from_this();
  util::Go([self, period] {
    util::TimePoint next = util::Now();
    for (bool last = false; !last;) {
      {
        util::MutexLock l(&self->mu_);
        while (!self->stopPoll_ && util::Now() < next) self->pollCv_.WaitUntil(&self->mu_, next);
        // Read before the poll, not after, so a stop request still gets one last poll and what
        // happened since the previous one is judged.
        last = self->stopPoll_;
      }
      self->PollOnce();
      next += period;
      const util::TimePoint now = util::Now();
      // With a period of 0.1 s and a round due at 1.0 s that ends at 1.5 s, the next one runs at
      // once at 1.5 s and the following at 1.6 s.
      if (next < now) next = now;  // a slow round does not make the next ones come in a burst
    }
    util::MutexLock l(&self->mu_);
    self->polling_ = false;
    self->pollCv_.SignalAll();
  });
}

// Wakes the thread and waits until its last poll is done, so the margins printed below include it.
// It must not be called from the report callback of a poll on that thread, which would wait for
// itself. If no polling runs it does not wait.
void ProgressMonitor::StopPolling() {
  {
    util::MutexLock l(&mu_);
    stopPoll_ = true;
    pollCv_.SignalAll();
    while (polling_) pollCv_.Wait(&mu_);
  }
  if (ProgressMarginsAsked()) {
    std::fputs(MarginsText(Margins()).c_str(), stdout);
    std::fflush(stdout);
  }
}

// Prints the violation with the test's source locations and the timeline, then adds it to the
// annotations and records the failure. The locations follow the message directly, so the message
// must end with a newline, as describe's text does.
void ReportProgressToScenario(const Violation& v) {
  std::vector<tester::SourceFrame> frames = tester::TestFrames();
  std::string locations;
  for (const tester::SourceFrame& f : frames) locations += fmt::format("        {}:{}\n", f.file, f.line);
  std::string out = "Fatal: " + v.message + locations;
  // The servers the rule's first line names; every server when it names none.
  out += tester::TimelineText(ServersNamed(v.message.substr(0, v.message.find('\n'))), v.rule + " broken");
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  tester::TheAnnotation().annotatePoint("progress monitor", v.rule + " broken", v.message, kBrokenRuleColor);
  // The text went to stdout above, which is what the printed argument tells RecordFailure.
  tester::RecordFailure(locations.empty() ? v.message : v.message + locations, /*printed=*/true);
}

}  // namespace raftbench
