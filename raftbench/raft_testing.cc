/*
 * Runs a group of Raft peers on a labrpc network and checks what they apply. The constructor
 * builds the network, the servers and the optional monitors, then starts and connects the peers. A
 * reader thread takes each message off a peer's apply channel and passes it to handle, which
 * records commands, digests and times under mu_. The checks poll the peers or that record. Only
 * the first failure is reported; later checks throw util::ScenarioStop on the test's thread.
 * Cleanup, which the destructor also calls, shuts the peers down, waits for the readers and looks
 * for threads left behind.
 */
#include "raftbench/raft_testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "labgob/labgob.h"
#include "tester1/annotation.h"
#include "tester1/failure.h"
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
  // The command tells its place in the log: term 3 at index 2 carries 2003. Index 0 carries no
  // command.
  return raftapi::MakeEntry(term, index == 0 ? labgob::Any() : labgob::Any(Cmd{index * 1000 + term}));
}

// The terms are those of consecutive entries from index0 on: index0 5 with terms {2, 3} gives
// commands 5002 and 6003.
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
    // Past the deadline the count is returned even if it is still above before, so the caller has
    // to compare the two.
    if (threads <= before || util::Now() > deadline) return threads;
    util::SleepFor(util::milliseconds(10));
  }
}

int ThreadsNow() {
  std::thread([] {}).join();
  // Idle pool workers of earlier work are told to end; count once their number stops falling.
  int n = util::CountThreads();
  // Ends at the first poll that shows no fall: 9 threads, then 6, 4 and 4, returns 4. The limit of
  // 50 polls bounds the sleeping to about half a second.
  for (int polls = 0; polls < 50; ++polls) {
    util::ReleaseIdleThreads();
    util::SleepFor(util::milliseconds(10));
    int now = util::CountThreads();
    if (now >= n) return now;
    n = now;
  }
  return n;
}

// The order of the commands matters: from 0, folding 1 then 2 gives 1000005, but 2 then 1 gives
// 2000007. The arithmetic is unsigned because signed overflow would be undefined, while this
// wraps.
int64_t FoldDigest(int64_t digest, int64_t x) {
  return static_cast<int64_t>(static_cast<uint64_t>(digest) * 1000003u + static_cast<uint64_t>(x));
}

// The failure is non-fatal and the test's body runs on; stopping it is left to the caller, as
// Group does by throwing.
void FailAt(const std::string& message, const SourceLocation& at) {
  ADD_FAILURE_AT(at.file, at.line) << message;
}

void RunUntilStopped(const std::function<void()>& body) { tester::RunScenario(body); }

// ---- the group ----

// One run of one peer: the peer, its apply channel, and what its service has seen.
struct Group::Incarnation {
  // Set before the reader starts, then constant.
  std::shared_ptr<raftapi::Raft> raft;
  std::shared_ptr<raftapi::Raft> watched;  // raft through the monitors (raft without them)
  std::shared_ptr<raftbench::SafetyMonitor::Incarnation> applies;  // null without monitors
  raftapi::ApplyCh ch;
  // Guarded by the group's mu_.
  int64_t digest = 0;                     // of the commands applied, as the service's state
  bool current = true;                    // false once crashed: its messages no longer move applied_
  std::map<int64_t, util::TimePoint> at;  // when each index was applied
};

// Adapts a handler that takes the message alone by dropping the source location.
Group::Group(Factory make, Options opt, std::function<void(const std::string&)> fail, SourceLocation at)
    : Group(
          std::move(make), std::move(opt),
          [fail = std::move(fail)](const std::string& msg, const SourceLocation&) { fail(msg); }, at) {}

Group::Group(Factory make, Options opt, FailFn fail, SourceLocation at)
    : make_(std::move(make)),
      opt_(opt),
      n_(opt.n),
      fail_(std::move(fail)),
      made_(at),
      threadsBefore_(ThreadsNow()),
      net_(labrpc::MakeNetwork()),
      monitor_(opt.monitors && raftbench::MonitorsEnabled() ? raftbench::SafetyMonitor::Make(
                                                                  [this](const raftbench::Violation& v) {
                                                                    util::MutexLock l(&mu_);
                                                                    reportLocked(v.message);
                                                                  },
                                                                  opt.layout)
                                                            : nullptr),
      grp_(std::make_unique<tester::ServerGrp>(
          net_, 0, opt.n,
          [this](const tester::EndList& ends, tester::Tgid, int me, std::shared_ptr<tester::Persister> p) {
            return startPeer(ends, me, std::move(p));
          })) {
  labgob::Register<Cmd>();
  if (monitor_ != nullptr) monitor_->StartPolling(kMonitorPoll);
  net_->Reliable(opt.reliable);
  // The per-peer vectors must have their full size before the first Start1, which indexes them,
  // and the lock must be free again by then, because Start1 takes it.
  util::MutexLock l(&mu_);
  step_ = at;
  incs_.resize(n_);
  started_.assign(n_, false);
  applied_.assign(n_, 0);
  snapshots_.assign(n_, 0);
  l.Unlock();
  // Two passes, so that every peer has been started before the first one is connected.
  for (int i = 0; i < n_; ++i) Start1(i, at);
  for (int i = 0; i < n_; ++i) Connect(i, at);
}

// Does nothing more if Cleanup was already called; otherwise its failures point to where the group
// was made.
Group::~Group() { Cleanup(made_); }

// Notes the step under way, so that a failure found meanwhile on another thread is reported at
// that place in the test.
void Group::enter(const SourceLocation& at) {
  util::MutexLock l(&mu_);
  step_ = at;
}

void Group::Cleanup(SourceLocation at) {
  std::vector<std::shared_ptr<Incarnation>> incs;
  {
    util::MutexLock l(&mu_);
    step_ = at;
    if (cleanedUp_) return;
    cleanedUp_ = true;
    // Moving the runs out leaves null behind, so from here on Peer, Raw and ApplyCh return null
    // for every peer.
    for (int i = 0; i < n_; ++i) {
      if (incs_[i] != nullptr) incs_[i]->current = false;
      incs.push_back(std::move(incs_[i]));
    }
  }
  // Every peer cut off, unregistered and killed (each on a thread of its own); the readers end
  // at once instead of waiting for an implementation to close its channel, and a peer's send
  // on it then fails.
  grp_->Shutdown();
  for (auto& inc : incs) {
    if (inc != nullptr) inc->ch->Close();
  }
  net_->Cleanup();
  incs.clear();
  {
    // The readers use this group, so it must outlive them; the last one signals cv_ as it ends.
    util::MutexLock l(&mu_);
    while (readers_ > 0) cv_.Wait(&mu_);
  }
  // Comes after the readers have ended, because they hand messages to the monitors until then.
  if (monitor_ != nullptr) monitor_->StopPolling();
  // The group's starts, crashes and connections left notes in the harness's store; a bench
  // group runs outside any scenario, so nothing draws them.
  tester::TheAnnotation().clear();
  int threads = ThreadsSettle(threadsBefore_, kThreadsDrainTimeout);
  if (threads > threadsBefore_) {
    // Calls fail_ directly instead of reportLocked, so leftover threads are reported even when an
    // earlier failure was already recorded.
    fail_(fmt::format("{} threads still run {} after the group was torn down (before: {})", threads,
                      util::FormatDuration(kThreadsDrainTimeout), threadsBefore_),
          at);
  }
}

void Group::Start1(int i, SourceLocation at) {
  {
    util::MutexLock l(&mu_);
    step_ = at;
    // A peer that is already running is left alone; to restart it, call Crash1 first.
    if (incs_[i] != nullptr || cleanedUp_) return;
  }
  // Called without mu_, because it comes back into the group through startPeer, which takes that
  // lock.
  grp_->StartServer(i);
}

tester::ServiceList Group::startPeer(const raftapi::Peers& ends, int i,
                                     std::shared_ptr<tester::Persister> persister) {
  util::MutexLock l(&mu_);
  // The seed is written on the peer's first start only; a restart must go on from what the peer
  // itself saved.
  if (!started_[i]) {
    started_[i] = true;
    if (opt_.seed) opt_.seed(i, persister.get());
  }
  auto inc = std::make_shared<Incarnation>();
  // A new run starts from its saved snapshot: applied_ and the digest go back to what that covers,
  // or to 0 without one, and the peer delivers the later commands again.
  applied_[i] = 0;
  std::string snap = persister->ReadSnapshot();
  if (!snap.empty()) {
    Snap s;
    labgob::LabDecoder d(snap);
    // Decode returns true when it fails.
    if (d.Decode(&s)) reportLocked(fmt::format("peer {}: saved snapshot does not decode", i));
    applied_[i] = s.LastApplied;
    inc->digest = s.Digest;
  }
  inc->ch = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  const int64_t restored = applied_[i];
  // Make may take the peer's own lock; it never calls back into the group. Neither do the
  // monitors, but for a report.
  l.Unlock();
  if (monitor_ != nullptr) {
    inc->applies = monitor_->NewIncarnation(i, raftbench::ViewOf(persister));
    // The monitors learn the restored index before the peer is made, and so before it can deliver
    // anything.
    inc->applies->Begin(restored);
  }
  inc->raft = make_(ends, i, persister, inc->ch);
  inc->watched = monitor_ != nullptr ? monitor_->WatchPeer(i, inc->raft) : inc->raft;
  l.Lock();
  incs_[i] = inc;
  // A peer listed in unread gets no reader: its messages stay in the channel that ApplyCh hands
  // out, and applied_ stays at the restored index.
  if (std::find(opt_.unread.begin(), opt_.unread.end(), i) == opt_.unread.end()) {
    // Counted under the lock before the thread starts, so Cleanup cannot find zero readers while
    // one is still about to run.
    ++readers_;
    util::Go([this, i, inc] { reader(i, inc); });
  }
  // The network serves the peer itself; the watched form is for calls made through Peer.
  return {inc->raft};
}

void Group::Crash1(int i, SourceLocation at) {
  std::shared_ptr<Incarnation> inc;
  {
    util::MutexLock l(&mu_);
    step_ = at;
    // From here Peer returns null and Start1 may start the peer again. Messages this run still
    // delivers are checked but no longer move applied_.
    inc = std::move(incs_[i]);
    if (inc != nullptr) inc->current = false;
  }
  // The killed peer may go on writing to the persister it has; the next incarnation starts
  // from a copy of what it had saved up to now.
  grp_->ShutdownServer(i);
  // Ends the reader. The peer is shut down first, so its channel is not closed while it is still
  // in service.
  if (inc != nullptr) inc->ch->Close();
}

void Group::Connect(int i, SourceLocation at) {
  enter(at);
  grp_->JoinConnected(i);
}

void Group::Disconnect(int i, SourceLocation at) {
  enter(at);
  grp_->DisconnectAll(i);
}

bool Group::Connected(int i) { return grp_->IsConnected(i); }

// Null while the peer is down. The shared pointer keeps the object alive for a caller still using
// it when the peer crashes.
std::shared_ptr<raftapi::Raft> Group::Peer(int i) {
  util::MutexLock l(&mu_);
  return incs_[i] == nullptr ? nullptr : incs_[i]->watched;
}

// The peer without the monitors around it, so they do not see calls made through this pointer.
std::shared_ptr<raftapi::Raft> Group::Raw(int i) {
  util::MutexLock l(&mu_);
  return incs_[i] == nullptr ? nullptr : incs_[i]->raft;
}

raftapi::ApplyCh Group::ApplyCh(int i) {
  util::MutexLock l(&mu_);
  return incs_[i] == nullptr ? nullptr : incs_[i]->ch;
}

std::shared_ptr<tester::Persister> Group::Saved(int i) { return grp_->Srv(i)->Saved(); }

// ---- the service ----

void Group::reader(int i, std::shared_ptr<Incarnation> inc) {
  for (;;) {
    std::optional<raftapi::ApplyMsg> m = inc->ch->Recv();
    // The channel was closed, by Crash1, by Cleanup or by the peer.
    if (!m) break;
    util::TimePoint received = util::Now();
    // The monitors see the message first, outside the group's lock: a report takes it.
    if (inc->applies != nullptr) inc->applies->Apply(*m);
    handle(i, *inc, *m, received);
  }
  util::MutexLock l(&mu_);
  // The reader's last use of the group: once the count is zero and the lock is free, Cleanup may
  // go on and the group may be destroyed.
  --readers_;
  cv_.SignalAll();
}

// Needs mu_ held. Keeps the first failure only and does not throw, since it also runs on reader
// threads; the test's thread stops at its next CheckFailure or NCommitted. fail_ runs under mu_,
// so it must not call back into the group.
void Group::reportLocked(const std::string& msg) {
  if (failure_.empty()) {
    failure_ = msg;
    fail_(msg, step_);
  }
}

// Rebuilds the digest a service should have at index from the recorded commands; needs mu_ held.
// With 7 at index 1 and 9 at index 2, index 2 gives 7000030, while index 3 gives -1 because its
// command is not recorded yet.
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
  // Exactly one of the two flags must be set; both or neither is a failure.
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
    // A gap in the recorded commands gives -1 here, so a snapshot that runs ahead of them normally
    // fails the comparison too.
    int64_t want = digestUpTo(m.SnapshotIndex);
    if (want != s.Digest) {
      reportLocked(fmt::format("peer {}: snapshot at index {} differs from the commands committed up to it",
                               i, m.SnapshotIndex));
      return;
    }
    // Messages of a crashed run are still checked, but applied_ now belongs to the run that
    // follows it.
    if (!inc.current) return;
    applied_[i] = m.SnapshotIndex;
    inc.digest = s.Digest;
    // Only the snapshot's own index gets a time, so WaitApplied does not find the earlier indexes
    // it covers.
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
  // Whether every peer applies the same command at an index, and indexes in order, is the
  // monitors' to check.
  committed_.emplace(index, cmd->X);
  if (!inc.current) return;
  if (index <= applied_[i]) return;  // a replay of what the restored snapshot covers
  applied_[i] = index;
  inc.digest = FoldDigest(inc.digest, cmd->X);
  inc.at[index] = received;
  cv_.SignalAll();
  // With snapshotEvery 10, the service snapshots at indexes 10, 20, 30 and so on; the digest
  // already includes the command at that index.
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

void Group::Fatalf(const std::string& msg, SourceLocation at) {
  {
    // If a failure is already recorded, msg is not reported, but the scenario stops all the same.
    util::MutexLock l(&mu_);
    step_ = at;
    reportLocked(msg);
  }
  throw util::ScenarioStop{};
}

// Brings failures found on reader or monitor threads to the test's thread, where the throw can end
// the scenario.
void Group::CheckFailure(SourceLocation at) {
  util::MutexLock l(&mu_);
  step_ = at;
  if (!failure_.empty()) throw util::ScenarioStop{};
}

int Group::CheckOneLeader(SourceLocation at) {
  for (int iters = 0; iters < 10; ++iters) {
    // Each of the ten looks comes after about half a second, which leaves time for an election;
    // the whole check gives up after about 5 s.
    util::SleepFor(util::milliseconds(450 + util::RandIntn(100)));
    CheckFailure(at);
    std::map<int64_t, std::vector<int>> leaders;
    for (int i = 0; i < n_; ++i) {
      auto rf = Peer(i);
      if (rf == nullptr || !Connected(i)) continue;
      auto [term, leader] = rf->GetState();
      if (leader) leaders[term].push_back(i);
    }
    // Leaders of different terms are allowed, since a deposed leader may not know it yet. The map
    // is ordered by term, so with peer 0 leading term 3 and peer 2 leading term 4, the result is
    // 2.
    for (const auto& [term, ls] : leaders) {
      if (ls.size() > 1) Fatalf(fmt::format("term {} has {} (>1) leaders", term, ls.size()), at);
    }
    if (!leaders.empty()) return leaders.rbegin()->second[0];
  }
  Fatalf("expected one leader, got none", at);
}

// Looks once, without waiting, and skips peers that are down or cut off, so a stale leader behind
// a partition does not count.
void Group::CheckNoLeader(SourceLocation at) {
  enter(at);
  for (int i = 0; i < n_; ++i) {
    auto rf = Peer(i);
    if (rf == nullptr || !Connected(i)) continue;
    if (rf->GetState().second)
      Fatalf(fmt::format("expected no leader among connected peers, but {} claims to be", i), at);
  }
}

int64_t Group::CheckTerms(SourceLocation at) {
  // A follower that the new leader's first heartbeat has not reached yet is a term behind for
  // a moment; only a disagreement that lasts fails.
  const util::TimePoint deadline = util::Now() + kTermsAgreeWithin;
  for (;;) {
    CheckFailure(at);
    // Stays -1, and is returned as such, when no peer is both up and connected.
    int64_t term = -1;
    bool agree = true;
    for (int i = 0; i < n_; ++i) {
      auto rf = Peer(i);
      if (rf == nullptr || !Connected(i)) continue;
      int64_t t = rf->GetState().first;
      if (term == -1) {
        term = t;
      } else if (t != term) {
        agree = false;
      }
    }
    if (agree) return term;
    if (util::Now() >= deadline) Fatalf("peers disagree on term", at);
    util::SleepFor(util::milliseconds(10));
  }
}

int Group::NCommitted(int64_t index, int64_t* x, SourceLocation at) {
  util::MutexLock l(&mu_);
  step_ = at;
  if (!failure_.empty()) throw util::ScenarioStop{};
  int count = 0;
  for (int i = 0; i < n_; ++i) {
    // A peer whose snapshot covers index counts as well, and a crashed peer keeps its old value
    // until it is started again.
    if (applied_[i] >= index) ++count;
  }
  // The first command recorded at index, as handle never overwrites one; -1 while there is none.
  auto it = committed_.find(index);
  *x = it == committed_.end() ? -1 : it->second;
  return count;
}

int64_t Group::One(int64_t x, int expected, bool retry, SourceLocation at) {
  enter(at);
  util::TimePoint t0 = util::Now();
  while (util::Now() - t0 < util::seconds(10)) {
    int64_t index = -1;
    for (int k = 0; k < n_; ++k) {
      int s;
      {
        util::MutexLock l(&mu_);
        // The turn carries over between calls, so successive commands are offered first to
        // different peers. Only a peer that accepts Start ends the round.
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
        int nd = NCommitted(index, &got, at);
        // Comparing the command matters because a new leader may have put another one at this
        // index. nd > 0 keeps an expected of 0 from passing before any peer has applied it.
        if (nd > 0 && nd >= expected && got == x) return index;
        util::SleepFor(util::milliseconds(5));
      }
      // With retry the same command is started again, so it may end up in the log at two indexes.
      if (!retry) Fatalf(fmt::format("one({}) failed to reach agreement", x), at);
    } else {
      util::SleepFor(util::milliseconds(50));
    }
  }
  Fatalf(fmt::format("one({}) failed to reach agreement", x), at);
}

int64_t Group::Batch(int count, int expected, SourceLocation at) {
  enter(at);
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
    // A refusal ends the batch early, so fewer than count commands may have been started.
    for (int k = 0; k < count; ++k) {
      if (!std::get<2>(leader->Start(Cmd{RandCmd()}))) break;
    }
    break;
  }
  // Waits for one further command only; its index is the result. Without a leader so far, One
  // searches for another 10 s.
  return One(RandCmd(), expected, true, at);
}

int64_t Group::Wait(int64_t index, int n, int64_t startTerm, SourceLocation at) {
  auto to = util::milliseconds(10);
  for (int iters = 0; iters < 30; ++iters) {
    int64_t x;
    if (NCommitted(index, &x, at) >= n) break;
    util::SleepFor(to);
    // The pause doubles from 10 ms to 1280 ms, so all 30 rounds together wait about 31 s.
    if (to < util::seconds(1)) to *= 2;
    if (startTerm > -1) {
      for (int i = 0; i < n_; ++i) {
        auto rf = Peer(i);
        // A newer term means the leader that took the command may have lost it, so the caller gets
        // -1 rather than a failure.
        if (rf != nullptr && rf->GetState().first > startTerm) return -1;
      }
    }
  }
  int64_t x;
  int nd = NCommitted(index, &x, at);
  if (nd < n) Fatalf(fmt::format("only {} decided for index {}; wanted {}", nd, index, n), at);
  return x;
}

bool Group::WaitApplied(int i, int64_t index, util::TimePoint deadline, util::TimePoint* at) {
  util::MutexLock l(&mu_);
  for (;;) {
    // Only the current run is searched: a restart begins with no times, even for indexes applied
    // before the crash.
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
    // Looks once more on timeout, since the last reader may have ended just at the deadline.
    if (!cv_.WaitUntil(&mu_, deadline)) return readers_ == 0;
  }
  return true;
}

int Group::RpcCount(int i) { return grp_->RpcCount(i); }

}  // namespace raftbench
