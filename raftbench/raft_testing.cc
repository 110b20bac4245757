#include "raftbench/raft_testing.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "labgob/labgob.h"
#include "tester1/srv.h"
#include "util/chan.h"
#include "util/fatal.h"
#include "util/rand.h"
#include "util/stop.h"
#include "util/threads.h"

namespace raftbench {

namespace {

constexpr auto kThreadsDrainTimeout = util::seconds(10);
// How often the monitors ask every peer for its state: as often as the suites do.
constexpr auto kMonitorPoll = util::milliseconds(25);

std::string RandName() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(20, ' ');
  for (char& c : s) c = kChars[util::RandIntn(sizeof(kChars) - 1)];
  return s;
}

int64_t RandCmd() { return util::RandIntn(int64_t{1} << 40); }

}  // namespace

Impl ImplOf(const raftapi::Implementation& registered) {
  return Impl{registered.name, registered.make, registered.decodeFailure, registered.layout};
}

Impl Registered(std::string_view name) {
  const raftapi::Implementation* r = raftapi::FindImplementation(name);
  if (r == nullptr)
    util::Fatal("raftbench: no Raft implementation \"{}\" is registered; known: {}", name,
                raftapi::KnownNames());
  return ImplOf(*r);
}

void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

raftapi::Entry SeedEntry(int64_t term, int64_t index) {
  labgob::Register<Cmd>();
  return raftapi::MakeEntry(term, index == 0 ? labgob::Any() : labgob::Any(Cmd{index * 1000 + term}));
}

std::vector<raftapi::Entry> SeedLog(int64_t index0, const std::vector<int64_t>& terms) {
  std::vector<raftapi::Entry> log;
  for (size_t k = 0; k < terms.size(); ++k)
    log.push_back(SeedEntry(terms[k], index0 + static_cast<int64_t>(k)));
  return log;
}

std::vector<int64_t> Terms(const std::vector<raftapi::Entry>& log) {
  std::vector<int64_t> terms;
  for (const auto& e : log) terms.push_back(e.Term);
  return terms;
}

int ThreadsSettle(int before, util::Duration timeout) {
  util::TimePoint deadline = util::Now() + timeout;
  for (;;) {
    util::ReleaseIdleThreads();
    int threads = util::CountThreads();
    if (threads <= before || util::Now() > deadline) return threads;
    util::SleepFor(util::milliseconds(10));
  }
}

int ThreadsNow() {
  std::thread([] {}).join();
  // Idle pool workers of earlier work are told to end; count once their number stops falling.
  int n = util::CountThreads();
  for (int polls = 0; polls < 50; ++polls) {
    util::ReleaseIdleThreads();
    util::SleepFor(util::milliseconds(10));
    int now = util::CountThreads();
    if (now >= n) return now;
    n = now;
  }
  return n;
}

int64_t FoldDigest(int64_t digest, int64_t x) {
  return static_cast<int64_t>(static_cast<uint64_t>(digest) * 1000003u + static_cast<uint64_t>(x));
}

// ---- wiring ----

Wiring::Wiring(int n) : n_(n), net_(labrpc::MakeNetwork()) {
  util::MutexLock l(&mu_);
  endnames_.assign(n_, std::vector<std::string>(n_));
  connected_.assign(n_, false);
}

void Wiring::setEnabled(int i) {
  for (int j = 0; j < n_; ++j) {
    bool on = connected_[i] && connected_[j];
    if (!endnames_[i][j].empty()) net_->Enable(endnames_[i][j], on);
    if (!endnames_[j][i].empty()) net_->Enable(endnames_[j][i], on);
  }
}

raftapi::Peers Wiring::MakeEnds(int i) {
  util::MutexLock l(&mu_);
  raftapi::Peers ends(n_);
  for (int j = 0; j < n_; ++j) {
    if (!endnames_[i][j].empty()) net_->Enable(endnames_[i][j], false);
    endnames_[i][j] = RandName();
    ends[j] = net_->MakeEnd(endnames_[i][j]);
    net_->Connect(endnames_[i][j], tester::ServerName(0, j));
  }
  setEnabled(i);
  return ends;
}

void Wiring::AddServer(int i, std::shared_ptr<labrpc::Server> srv) {
  net_->AddServer(tester::ServerName(0, i), std::move(srv));
}

void Wiring::DeleteServer(int i) { net_->DeleteServer(tester::ServerName(0, i)); }

void Wiring::Connect(int i) {
  util::MutexLock l(&mu_);
  connected_[i] = true;
  setEnabled(i);
}

void Wiring::Disconnect(int i) {
  util::MutexLock l(&mu_);
  connected_[i] = false;
  setEnabled(i);
}

bool Wiring::Connected(int i) {
  util::MutexLock l(&mu_);
  return connected_[i];
}

int Wiring::RpcCount(int i) { return net_->GetCount(tester::ServerName(0, i)); }

void Wiring::Cleanup() {
  {
    util::MutexLock l(&mu_);
    for (int i = 0; i < n_; ++i) connected_[i] = false;
    for (int i = 0; i < n_; ++i) setEnabled(i);
  }
  net_->Cleanup();
}

// ---- the group ----

// One run of one peer: the peer, its apply channel, and what its service has seen.
struct Group::Incarnation {
  // Set before the reader starts, then constant.
  std::shared_ptr<raftapi::Raft> raft;
  std::shared_ptr<raftapi::Raft> watched;  // raft through the monitors (raft without them)
  std::shared_ptr<raftbench::SafetyMonitor::Incarnation> applies;  // null without monitors
  raftapi::ApplyCh ch;
  // Guarded by the group's mu_.
  int64_t lastDelivered = -1;             // -1: no command yet in this incarnation
  int64_t digest = 0;                     // of the commands applied, as the service's state
  bool current = true;                    // false once crashed: its messages no longer move applied_
  std::map<int64_t, util::TimePoint> at;  // when each index was applied
};

Group::Group(Factory make, Options opt, std::function<void(const std::string&)> fail)
    : make_(std::move(make)),
      opt_(opt),
      n_(opt.n),
      fail_(std::move(fail)),
      threadsBefore_(ThreadsNow()),
      wiring_(opt.n),
      monitor_(opt.monitors && raftbench::MonitorsEnabled() ? raftbench::SafetyMonitor::Make(
                                                                  [this](const raftbench::Violation& v) {
                                                                    util::MutexLock l(&mu_);
                                                                    reportLocked(v.message);
                                                                  },
                                                                  opt.layout)
                                                            : nullptr) {
  labgob::Register<Cmd>();
  if (monitor_ != nullptr) monitor_->StartPolling(kMonitorPoll);
  wiring_.net().Reliable(opt.reliable);
  util::MutexLock l(&mu_);
  incs_.resize(n_);
  saved_.resize(n_);
  applied_.assign(n_, 0);
  snapshots_.assign(n_, 0);
  l.Unlock();
  for (int i = 0; i < n_; ++i) Start1(i);
  for (int i = 0; i < n_; ++i) Connect(i);
}

Group::~Group() { Cleanup(); }

void Group::Cleanup() {
  std::vector<std::shared_ptr<Incarnation>> incs;
  {
    util::MutexLock l(&mu_);
    if (cleanedUp_) return;
    cleanedUp_ = true;
    for (int i = 0; i < n_; ++i) {
      if (incs_[i] != nullptr) incs_[i]->current = false;
      incs.push_back(std::move(incs_[i]));
    }
  }
  for (int i = 0; i < n_; ++i) wiring_.Disconnect(i);
  for (auto& inc : incs) {
    if (inc == nullptr) continue;
    inc->raft->Kill();
    // The reader ends at once instead of waiting for an implementation to close the channel;
    // a peer's send on it then fails.
    inc->ch->Close();
  }
  wiring_.Cleanup();
  incs.clear();
  {
    util::MutexLock l(&mu_);
    while (readers_ > 0) cv_.Wait(&mu_);
  }
  if (monitor_ != nullptr) monitor_->StopPolling();
  int threads = ThreadsSettle(threadsBefore_, kThreadsDrainTimeout);
  if (threads > threadsBefore_) {
    fail_(fmt::format("{} threads still run {} after the group was torn down (before: {})", threads,
                      util::FormatDuration(kThreadsDrainTimeout), threadsBefore_));
  }
}

void Group::Start1(int i) {
  util::MutexLock l(&mu_);
  if (incs_[i] != nullptr) return;
  raftapi::Peers ends = wiring_.MakeEnds(i);
  if (saved_[i] == nullptr) {
    saved_[i] = tester::MakePersister();
    if (opt_.seed) opt_.seed(i, saved_[i].get());
  } else {
    saved_[i] = saved_[i]->Copy();
  }
  auto inc = std::make_shared<Incarnation>();
  applied_[i] = 0;
  std::string snap = saved_[i]->ReadSnapshot();
  if (!snap.empty()) {
    Snap s;
    labgob::LabDecoder d(snap);
    if (d.Decode(&s)) reportLocked(fmt::format("peer {}: saved snapshot does not decode", i));
    applied_[i] = s.LastApplied;
    inc->digest = s.Digest;
  }
  inc->ch = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  auto persister = saved_[i];
  const int64_t restored = applied_[i];
  // Make may take the peer's own lock; it never calls back into the group. Neither do the
  // monitors, but for a report.
  l.Unlock();
  if (monitor_ != nullptr) {
    inc->applies = monitor_->NewIncarnation(i, raftbench::ViewOf(persister));
    inc->applies->Begin(restored);
  }
  inc->raft = make_(ends, i, persister, inc->ch);
  inc->watched = monitor_ != nullptr ? monitor_->WatchPeer(i, inc->raft) : inc->raft;
  auto srv = labrpc::MakeServer();
  srv->AddService(inc->raft->MakeRpcService());
  l.Lock();
  wiring_.AddServer(i, srv);
  incs_[i] = inc;
  if (std::find(opt_.unread.begin(), opt_.unread.end(), i) != opt_.unread.end()) return;
  ++readers_;
  util::Go([this, i, inc] { reader(i, inc); });
}

void Group::Crash1(int i) {
  std::shared_ptr<Incarnation> inc;
  {
    util::MutexLock l(&mu_);
    wiring_.Disconnect(i);
    wiring_.DeleteServer(i);
    // The killed peer may go on writing to the persister it has; the next incarnation starts
    // from what it had saved up to now.
    if (saved_[i] != nullptr) saved_[i] = saved_[i]->Copy();
    inc = std::move(incs_[i]);
    if (inc == nullptr) return;
    inc->current = false;
  }
  inc->raft->Kill();
  inc->ch->Close();
}

void Group::Connect(int i) { wiring_.Connect(i); }

void Group::Disconnect(int i) { wiring_.Disconnect(i); }

bool Group::Connected(int i) { return wiring_.Connected(i); }

std::shared_ptr<raftapi::Raft> Group::Peer(int i) {
  util::MutexLock l(&mu_);
  return incs_[i] == nullptr ? nullptr : incs_[i]->watched;
}

std::shared_ptr<raftapi::Raft> Group::Raw(int i) {
  util::MutexLock l(&mu_);
  return incs_[i] == nullptr ? nullptr : incs_[i]->raft;
}

raftapi::ApplyCh Group::ApplyCh(int i) {
  util::MutexLock l(&mu_);
  return incs_[i] == nullptr ? nullptr : incs_[i]->ch;
}

std::shared_ptr<tester::Persister> Group::Saved(int i) {
  util::MutexLock l(&mu_);
  return saved_[i];
}

// ---- the checking service ----

void Group::reader(int i, std::shared_ptr<Incarnation> inc) {
  for (;;) {
    std::optional<raftapi::ApplyMsg> m = inc->ch->Recv();
    if (!m) break;
    util::TimePoint received = util::Now();
    // The monitors see the message first, outside the group's lock: a report takes it.
    if (inc->applies != nullptr) inc->applies->Apply(*m);
    handle(i, *inc, *m, received);
  }
  util::MutexLock l(&mu_);
  --readers_;
  cv_.SignalAll();
}

void Group::reportLocked(const std::string& msg) {
  if (failure_.empty()) {
    failure_ = msg;
    fail_(msg);
  }
}

int64_t Group::digestUpTo(int64_t index) {
  int64_t d = 0;
  for (int64_t k = 1; k <= index; ++k) {
    auto it = committed_.find(k);
    if (it == committed_.end()) return -1;
    d = FoldDigest(d, it->second);
  }
  return d;
}

void Group::handle(int i, Incarnation& inc, const raftapi::ApplyMsg& m, util::TimePoint received) {
  util::MutexLock l(&mu_);
  if (m.CommandValid == m.SnapshotValid) {
    reportLocked(fmt::format("peer {}: apply message with CommandValid {} and SnapshotValid {}", i,
                             m.CommandValid, m.SnapshotValid));
    return;
  }
  if (m.SnapshotValid) {
    ++snapshots_[i];
    Snap s;
    labgob::LabDecoder d(m.Snapshot);
    if (d.Decode(&s) || s.LastApplied != m.SnapshotIndex) {
      reportLocked(fmt::format("peer {}: snapshot at index {} does not hold the service state for that index",
                               i, m.SnapshotIndex));
      return;
    }
    int64_t want = digestUpTo(m.SnapshotIndex);
    if (want != s.Digest) {
      reportLocked(fmt::format("peer {}: snapshot at index {} differs from the commands committed up to it",
                               i, m.SnapshotIndex));
      return;
    }
    if (!inc.current) return;
    if (m.SnapshotIndex < applied_[i]) {
      reportLocked(fmt::format("peer {}: snapshot at index {} moves it back from index {}", i,
                               m.SnapshotIndex, applied_[i]));
      return;
    }
    applied_[i] = m.SnapshotIndex;
    inc.digest = s.Digest;
    inc.lastDelivered = m.SnapshotIndex;
    inc.at[m.SnapshotIndex] = received;
    cv_.SignalAll();
    return;
  }

  const int64_t index = m.CommandIndex;
  const Cmd* cmd = m.Command.Get<Cmd>();
  if (cmd == nullptr) {
    reportLocked(
        fmt::format("peer {}: index {} carries {}, not a bench command", i, index, m.Command.TypeName()));
    return;
  }
  auto [it, fresh] = committed_.emplace(index, cmd->X);
  if (!fresh && it->second != cmd->X) {
    reportLocked(fmt::format("peer {} applied {} at index {}, another peer applied {} there", i, cmd->X,
                             index, it->second));
    return;
  }
  if (!inc.current) return;
  // The first command of an incarnation may replay what its restored state covers; after
  // that, indexes follow one another.
  if (inc.lastDelivered < 0 ? index > applied_[i] + 1 || index < 1 : index != inc.lastDelivered + 1) {
    reportLocked(fmt::format("peer {}: index {} applied after index {} (state at {}): {}", i, index,
                             inc.lastDelivered, applied_[i],
                             index > inc.lastDelivered ? "skipped" : "repeated"));
    return;
  }
  inc.lastDelivered = index;
  if (index <= applied_[i]) return;  // covered by the restored snapshot
  applied_[i] = index;
  inc.digest = FoldDigest(inc.digest, cmd->X);
  inc.at[index] = received;
  cv_.SignalAll();
  if (opt_.snapshotEvery > 0 && index % opt_.snapshotEvery == 0) {
    Snap s{index, inc.digest};
    std::string bytes;
    labgob::LabEncoder e(&bytes);
    e.Encode(s);
    // Lock order: the service before its peer, as in the replicated state machine. Through the
    // monitors, which compare the snapshots peers install with those their services took.
    inc.watched->Snapshot(index, std::move(bytes));
  }
}

// ---- checks ----

void Group::Fatalf(const std::string& msg) {
  {
    util::MutexLock l(&mu_);
    reportLocked(msg);
  }
  throw util::ScenarioStop{};
}

void Group::CheckFailure() {
  util::MutexLock l(&mu_);
  if (!failure_.empty()) throw util::ScenarioStop{};
}

int Group::CheckOneLeader() {
  for (int iters = 0; iters < 10; ++iters) {
    util::SleepFor(util::milliseconds(450 + util::RandIntn(100)));
    CheckFailure();
    std::map<int64_t, std::vector<int>> leaders;
    for (int i = 0; i < n_; ++i) {
      auto rf = Peer(i);
      if (rf == nullptr || !Connected(i)) continue;
      auto [term, leader] = rf->GetState();
      if (leader) leaders[term].push_back(i);
    }
    for (const auto& [term, ls] : leaders) {
      if (ls.size() > 1) Fatalf(fmt::format("term {} has {} (>1) leaders", term, ls.size()));
    }
    if (!leaders.empty()) return leaders.rbegin()->second[0];
  }
  Fatalf("expected one leader, got none");
}

void Group::CheckNoLeader() {
  for (int i = 0; i < n_; ++i) {
    auto rf = Peer(i);
    if (rf == nullptr || !Connected(i)) continue;
    if (rf->GetState().second)
      Fatalf(fmt::format("expected no leader among connected peers, but {} claims to be", i));
  }
}

int64_t Group::CheckTerms() {
  int64_t term = -1;
  for (int i = 0; i < n_; ++i) {
    auto rf = Peer(i);
    if (rf == nullptr || !Connected(i)) continue;
    int64_t t = rf->GetState().first;
    if (term == -1) {
      term = t;
    } else if (t != term) {
      Fatalf("peers disagree on term");
    }
  }
  return term;
}

int Group::NCommitted(int64_t index, int64_t* x) {
  util::MutexLock l(&mu_);
  if (!failure_.empty()) throw util::ScenarioStop{};
  int count = 0;
  for (int i = 0; i < n_; ++i) {
    if (applied_[i] >= index) ++count;
  }
  auto it = committed_.find(index);
  *x = it == committed_.end() ? -1 : it->second;
  return count;
}

int64_t Group::One(int64_t x, int expected, bool retry) {
  util::TimePoint t0 = util::Now();
  while (util::Now() - t0 < util::seconds(10)) {
    int64_t index = -1;
    for (int k = 0; k < n_; ++k) {
      int s;
      {
        util::MutexLock l(&mu_);
        nextStart_ = (nextStart_ + 1) % n_;
        s = nextStart_;
      }
      auto rf = Peer(s);
      if (rf == nullptr || !Connected(s)) continue;
      auto [i, term, ok] = rf->Start(Cmd{x});
      if (ok) {
        index = i;
        break;
      }
    }
    if (index != -1) {
      util::TimePoint t1 = util::Now();
      while (util::Now() - t1 < util::seconds(2)) {
        int64_t got;
        int nd = NCommitted(index, &got);
        if (nd > 0 && nd >= expected && got == x) return index;
        util::SleepFor(util::milliseconds(5));
      }
      if (!retry) Fatalf(fmt::format("one({}) failed to reach agreement", x));
    } else {
      util::SleepFor(util::milliseconds(50));
    }
  }
  Fatalf(fmt::format("one({}) failed to reach agreement", x));
}

int64_t Group::Batch(int count, int expected) {
  for (util::TimePoint t0 = util::Now(); util::Now() - t0 < util::seconds(10);) {
    std::shared_ptr<raftapi::Raft> leader;
    for (int i = 0; i < n_ && leader == nullptr; ++i) {
      auto rf = Peer(i);
      if (rf != nullptr && Connected(i) && rf->GetState().second) leader = rf;
    }
    if (leader == nullptr) {
      util::SleepFor(util::milliseconds(50));
      continue;
    }
    for (int k = 0; k < count; ++k) {
      if (!std::get<2>(leader->Start(Cmd{RandCmd()}))) break;
    }
    break;
  }
  return One(RandCmd(), expected, true);
}

int64_t Group::Wait(int64_t index, int n, int64_t startTerm) {
  auto to = util::milliseconds(10);
  for (int iters = 0; iters < 30; ++iters) {
    int64_t x;
    if (NCommitted(index, &x) >= n) break;
    util::SleepFor(to);
    if (to < util::seconds(1)) to *= 2;
    if (startTerm > -1) {
      for (int i = 0; i < n_; ++i) {
        auto rf = Peer(i);
        if (rf != nullptr && rf->GetState().first > startTerm) return -1;
      }
    }
  }
  int64_t x;
  int nd = NCommitted(index, &x);
  if (nd < n) Fatalf(fmt::format("only {} decided for index {}; wanted {}", nd, index, n));
  return x;
}

bool Group::WaitApplied(int i, int64_t index, util::TimePoint deadline, util::TimePoint* at) {
  util::MutexLock l(&mu_);
  for (;;) {
    if (incs_[i] != nullptr) {
      auto it = incs_[i]->at.find(index);
      if (it != incs_[i]->at.end()) {
        *at = it->second;
        return true;
      }
    }
    if (!failure_.empty() || !cv_.WaitUntil(&mu_, deadline)) return false;
  }
}

int64_t Group::Applied(int i) {
  util::MutexLock l(&mu_);
  return applied_[i];
}

int Group::Snapshots(int i) {
  util::MutexLock l(&mu_);
  return snapshots_[i];
}

bool Group::WaitReadersEnded(util::TimePoint deadline) {
  util::MutexLock l(&mu_);
  while (readers_ > 0) {
    if (!cv_.WaitUntil(&mu_, deadline)) return readers_ == 0;
  }
  return true;
}

int Group::RpcCount(int i) { return wiring_.RpcCount(i); }

// ---- one peer alone ----

namespace {
constexpr char kLoneServer[] = "lone";
}  // namespace

LonePeer::LonePeer(const Impl& impl, std::function<void(const std::string&)> fail, const State& s,
                   std::string snapshot)
    : impl_(impl), fail_(std::move(fail)), net_(labrpc::MakeNetwork()), persister_(tester::MakePersister()) {
  labgob::Register<Cmd>();
  persister_->Save(impl_.layout.encode(s), std::move(snapshot));
  end_ = net_->MakeEnd("tester");
  net_->Connect("tester", kLoneServer);
  net_->Enable("tester", true);
  start();
}

LonePeer::~LonePeer() {
  rf_->Kill();
  net_->Cleanup();
}

void LonePeer::start() {
  raftapi::Peers peers;
  for (int j = 0; j < 3; ++j) peers.push_back(net_->MakeEnd(fmt::format("lone{}-{}", incarnation_, j)));
  ++incarnation_;
  applyCh_ = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  rf_ = impl_.make(peers, 0, persister_, applyCh_);
  auto srv = labrpc::MakeServer();
  srv->AddService(rf_->MakeRpcService());
  net_->AddServer(kLoneServer, srv);
}

void LonePeer::Restart() {
  rf_->Kill();
  net_->DeleteServer(kLoneServer);
  persister_ = persister_->Copy();
  start();
}

raftapi::RequestVoteReply LonePeer::Vote(int64_t term, int64_t candidate, int64_t lastIndex,
                                         int64_t lastTerm) {
  raftapi::RequestVoteArgs args{term, candidate, lastIndex, lastTerm};
  raftapi::RequestVoteReply reply;
  if (!end_->Call(raftapi::kRequestVote, args, &reply)) fail_("RequestVote to a lone peer was lost");
  return reply;
}

raftapi::AppendEntriesReply LonePeer::Append(const raftapi::AppendEntriesArgs& args) {
  raftapi::AppendEntriesReply reply;
  if (!end_->Call(raftapi::kAppendEntries, args, &reply)) fail_("AppendEntries to a lone peer was lost");
  return reply;
}

raftapi::InstallSnapshotReply LonePeer::Install(const raftapi::InstallSnapshotArgs& args) {
  raftapi::InstallSnapshotReply reply;
  if (!end_->Call(raftapi::kInstallSnapshot, args, &reply)) fail_("InstallSnapshot to a lone peer was lost");
  return reply;
}

State LonePeer::Saved() {
  State s;
  if (!impl_.layout.decode(persister_->ReadRaftState(), &s))
    fail_("a lone peer's saved state does not decode");
  return s;
}

}  // namespace raftbench
