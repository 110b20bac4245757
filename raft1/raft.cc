// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#include "raft1/raft.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "raft1/server.h"
#include "util/fatal.h"
#include "util/rand.h"
#include "util/threads.h"

namespace raft {

namespace {

// Election deadline: kElectionBaseMs plus 0 to kElectionSpreadMs - 1 ms ahead.
constexpr int64_t kElectionBaseMs = 1000;
constexpr int64_t kElectionSpreadMs = 200;
// Ticker period (election check and heartbeat): kTickBaseMs plus 0 to kTickSpreadMs - 1 ms.
constexpr int64_t kTickBaseMs = 50;
constexpr int64_t kTickSpreadMs = 300;
// How long one attempt to hand a message to the reader waits before it looks at Kill again.
constexpr auto kDeliverPoll = util::milliseconds(100);

int64_t min2(int64_t a, int64_t b) { return std::min(a, b); }
int64_t min4(int64_t a, int64_t b, int64_t c, int64_t d) { return std::min({a, b, c, d}); }

}  // namespace

Raft::Raft(const raftapi::Peers& peers, int me, std::shared_ptr<tester::Persister> persister,
           raftapi::ApplyCh applyCh)
    : peers_(peers), persister_(std::move(persister)), me_(me), applyCh_(std::move(applyCh)) {
  util::MutexLock l(&mu_);
  state_ = kFollower;
  currentTerm_ = 0;
  votedFor_ = -1;
  lastApplied_ = 0;
  restartElectionTimeout();
  log_.push_back(raftapi::MakeEntry(0, labgob::Any()));
  index0_ = 0;
  nextIndex_.assign(peers_.size(), 0);
  matchIndex_.assign(peers_.size(), 0);
  busy_.assign(peers_.size(), false);
  snapshot_ = std::make_shared<const std::string>(persister_->ReadSnapshot());
  readPersist(persister_->ReadRaftState());
}

std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh) {
  // The call ties the flag's definition to every program that can make a peer, so the flag
  // is defined at start-up; its value is not used.
  UseRaftStateMachineFlag();
  auto rf = std::make_shared<Raft>(peers, me, std::move(persister), std::move(applyCh));
  rf->startThreads();
  return rf;
}

void Raft::startThreads() {
  auto self = shared_from_this();
  util::Go([self] { self->ticker(); });
  util::Go([self] { self->applyThread(); });
}

std::shared_ptr<labrpc::Service> Raft::MakeRpcService() { return labrpc::MakeService(shared_from_this()); }

std::pair<int64_t, bool> Raft::GetState() {
  util::MutexLock l(&mu_);
  return {currentTerm_, state_ == kLeader};
}

void Raft::Kill() {
  dead_.store(1);
  // Wake the apply thread and the ticker under mu_, so neither can miss the kill between its
  // test of killed() and its wait.
  auto self = shared_from_this();
  util::Go([self] {
    util::MutexLock l(&self->mu_);
    self->applyCond_.SignalAll();
    self->tickerCond_.SignalAll();
  });
}

// ---- elections and timers ----

void Raft::restartElectionTimeout() {
  int64_t r = util::Rand63() % kElectionSpreadMs;
  electionTimer_ = util::Now() + util::milliseconds(kElectionBaseMs + r);
}

void Raft::ticker() {
  util::MutexLock l(&mu_);
  while (!killed()) {
    tick();
    util::TimePoint wake = util::Now() + util::milliseconds(kTickBaseMs + util::Rand63() % kTickSpreadMs);
    while (!killed() && util::Now() < wake) tickerCond_.WaitUntil(&mu_, wake);
  }
}

void Raft::tick() {
  if (state_ == kLeader) {
    restartElectionTimeout();
    sendAll(true);
  }
  if (util::Now() > electionTimer_) startElection();
}

void Raft::startElection() {
  restartElectionTimeout();
  currentTerm_ += 1;
  state_ = kCandidate;
  votedFor_ = me_;
  persist();
  auto votes = std::make_shared<int>(1);  // changed only under mu_
  auto args = std::make_shared<raftapi::RequestVoteArgs>();
  args->Term = currentTerm_;
  args->CandidateId = me_;
  args->LastLogIndex = lastindex();
  args->LastLogTerm = log_.back().Term;
  std::shared_ptr<const raftapi::RequestVoteArgs> shared = std::move(args);
  auto self = shared_from_this();
  for (int i = 0; i < npeers(); ++i) {
    if (i == me_) continue;
    util::Go([self, i, shared, votes] { self->requestVote(i, shared, votes); });
  }
}

void Raft::requestVote(int server, std::shared_ptr<const raftapi::RequestVoteArgs> args,
                       std::shared_ptr<int> votes) {
  raftapi::RequestVoteReply reply;
  bool ok = peers_[server]->Call(raftapi::kRequestVote, *args, &reply);
  util::MutexLock l(&mu_);
  if (!ok) return;
  if (reply.Term > currentTerm_) newTerm(reply.Term);
  if (reply.VoteGranted) {
    *votes += 1;
    if (*votes > npeers() / 2 && currentTerm_ == args->Term && state_ == kCandidate) becomeLeader();
  }
}

void Raft::becomeLeader() {
  state_ = kLeader;
  for (int p = 0; p < npeers(); ++p) {
    nextIndex_[p] = lastindex() + 1;
    matchIndex_[p] = 0;
  }
  sendAll(true);
}

void Raft::newTerm(int64_t term) {
  currentTerm_ = term;
  votedFor_ = -1;
  state_ = kFollower;
  persist();
}

void Raft::RequestVote(const raftapi::RequestVoteArgs* args, raftapi::RequestVoteReply* reply) {
  util::MutexLock l(&mu_);
  if (args->Term > currentTerm_) newTerm(args->Term);
  int64_t ourLastIndex = lastindex();
  int64_t ourLastTerm = log_.back().Term;
  bool dominates = (args->LastLogTerm == ourLastTerm && args->LastLogIndex >= ourLastIndex) ||
                   args->LastLogTerm > ourLastTerm;
  if (args->Term >= currentTerm_ && (votedFor_ == -1 || votedFor_ == args->CandidateId) && dominates) {
    reply->VoteGranted = true;
    votedFor_ = args->CandidateId;
    persist();
    restartElectionTimeout();
  } else {
    reply->VoteGranted = false;
  }
  reply->Term = currentTerm_;
}

// ---- replication ----

std::tuple<int64_t, int64_t, bool> Raft::Start(labgob::Any command) {
  util::MutexLock l(&mu_);
  if (state_ != kLeader) return {-1, currentTerm_, false};
  log_.push_back(raftapi::MakeEntry(currentTerm_, std::move(command)));
  // The calls leave first and the entry is saved while they travel: nothing can count this
  // peer's copy of the entry before mu_ is released, and by then it is saved.
  sendAll(false);
  persist();
  return {lastindex(), currentTerm_, true};
}

void Raft::sendAll(bool heartbeat) {
  for (int p = 0; p < npeers(); ++p) {
    if (p == me_) continue;
    if (lastindex() >= nextIndex_[p] || heartbeat) sendOne(p, heartbeat);
  }
}

void Raft::sendOne(int p, bool heartbeat) {
  if (busy_[p] && !heartbeat) return;
  busy_[p] = true;
  int64_t nx = nextIndex_[p];
  if (nx <= index0_) nx = index0_ + 1;
  if (lastindex() < nx - 1) {
    fmt::print("{}: nextIndex[{}]={}, index0={}, lastindex={}\n", me_, p, nextIndex_[p], index0_,
               lastindex());
    std::fflush(stdout);
    nx = lastindex() + 1;
  }
  auto args = std::make_shared<raftapi::AppendEntriesArgs>();
  args->Term = currentTerm_;
  args->LeaderId = me_;
  args->PrevLogIndex = nx - 1;
  args->PrevLogTerm = termAt(nx - 1);
  args->LeaderCommit = commitIndex_;
  args->Entries.assign(log_.begin() + (nx - index0_), log_.end());
  std::shared_ptr<const raftapi::AppendEntriesArgs> shared = std::move(args);
  auto self = shared_from_this();
  util::Go([self, p, shared, nx] { self->appendSender(p, shared, nx); });
}

void Raft::appendSender(int p, std::shared_ptr<const raftapi::AppendEntriesArgs> args, int64_t nx) {
  raftapi::AppendEntriesReply reply;
  bool ok = peers_[p]->Call(raftapi::kAppendEntries, *args, &reply);
  util::MutexLock l(&mu_);
  busy_[p] = false;
  if (!ok) return;
  if (reply.Term > currentTerm_) {
    newTerm(reply.Term);
  } else if (currentTerm_ == args->Term) {
    if (reply.Success) {
      int64_t newnext = nx + static_cast<int64_t>(args->Entries.size());
      nextIndex_[p] = std::max(nextIndex_[p], newnext);
      matchIndex_[p] = std::max(matchIndex_[p], newnext - 1);
    } else if (!reply.ConflictValid) {
      if (nextIndex_[p] > 1) {
        nextIndex_[p] -= 1;
        if (nextIndex_[p] <= index0_) sendSnapshot(p);
      }
    } else {
      if (reply.ConflictTerm > currentTerm_) {
        // The follower's log does not reach PrevLogIndex: resume at its end.
        nextIndex_[p] = reply.ConflictFirst;
      } else {
        // Back up to this log's last entry of the follower's last term.
        nextIndex_[p] = std::min(nextIndex_[p], lastindex());
        while (nextIndex_[p] >= index0_ + 1 && termAt(nextIndex_[p]) != reply.ConflictTerm)
          nextIndex_[p] -= 1;
      }
      if (nextIndex_[p] <= index0_) sendSnapshot(p);
    }
  }
  if (reply.Term > currentTerm_) newTerm(reply.Term);
  advanceCommit();
}

void Raft::AppendEntries(const raftapi::AppendEntriesArgs* args, raftapi::AppendEntriesReply* reply) {
  util::MutexLock l(&mu_);
  if (args->Term > currentTerm_) newTerm(args->Term);
  if (args->Term < currentTerm_) {
    reply->Success = false;
    reply->Term = currentTerm_;
    return;
  }
  restartElectionTimeout();
  reply->Success = false;
  if (args->PrevLogIndex > lastindex() || args->PrevLogIndex < index0_) {
    // The prefix lies outside this log: a term above the leader's marks "resume at
    // ConflictFirst": just past the log's end, or, for a prefix inside the snapshot, just past
    // the snapshot, whose last entry is committed and so matches the leader's. (Resuming at
    // the end there could loop forever: the leader's search for the last term of this log can
    // land inside the snapshot again.)
    reply->ConflictTerm = args->Term + 1;
    reply->ConflictFirst = args->PrevLogIndex < index0_ ? index0_ + 1 : lastindex() + 1;
    reply->ConflictValid = true;
  } else if (termAt(args->PrevLogIndex) != args->PrevLogTerm) {
    // Mismatch: report the term of the last entry and the first index of its final run.
    reply->ConflictTerm = log_.back().Term;
    reply->ConflictFirst = lastindex();
    for (int64_t i = lastindex(); i > index0_ + 1; --i) {
      if (termAt(i) != reply->ConflictTerm) break;
      reply->ConflictFirst = i;
    }
    reply->ConflictValid = true;
  } else {
    if (state_ == kCandidate) state_ = kFollower;
    const int64_t n = static_cast<int64_t>(args->Entries.size());
    // Cut at the first entry whose term differs; matching entries (and what follows them)
    // stay, so a late or repeated request never removes entries.
    for (int64_t e = 0; e < n; ++e) {
      int64_t i = args->PrevLogIndex + 1 + e;
      if (i > lastindex()) break;
      if (termAt(i) != args->Entries[e].Term) {
        log_.truncate(static_cast<size_t>(i - index0_));
        break;
      }
    }
    for (int64_t e = 0; e < n; ++e) {
      int64_t i = args->PrevLogIndex + 1 + e;
      if (i == lastindex() + 1) log_.push_back(args->Entries[e]);
      const raftapi::Entry& have = entryAt(i);
      if (!(have.Command == args->Entries[e].Command)) {
        util::Fatal("{} from={} index={} old={} new={}\n", me_, args->LeaderId, i, have.String(),
                    args->Entries[e].String());
      }
    }
    if (args->LeaderCommit > commitIndex_) {
      // Never lowered: commitIndex is the highest index known to be committed.
      commitIndex_ = std::max(commitIndex_, min2(args->LeaderCommit, args->PrevLogIndex + n));
    }
    reply->Success = true;
    persist();
  }
  pokeApply();
  reply->Term = currentTerm_;
}

void Raft::advanceCommit() {
  if (state_ != kLeader) return;
  const int majority = npeers() / 2;
  for (int64_t index = std::max(commitIndex_ + 1, index0_); index <= lastindex(); ++index) {
    if (termAt(index) != currentTerm_) continue;
    int n_ge = 1;
    for (int p = 0; p < npeers(); ++p) {
      if (p != me_ && matchIndex_[p] >= index) ++n_ge;
    }
    if (n_ge > majority) commitIndex_ = index;
  }
  pokeApply();
}

// ---- snapshots, persistence, apply ----

labgob::Rope Raft::makePersist() {
  // The lock-based layout (raftapi::LockBasedState). The log keeps its entries' bytes since
  // they were added, so a save encodes only the five integers and the list's header.
  // Encoding errors are ignored: the state written then does not decode.
  labgob::RopeEncoder e;
  e.Encode(currentTerm_);
  e.Encode(votedFor_);
  e.Encode(index0_);
  e.Encode(snapshotIndex_);
  e.Encode(snapshotTerm_);
  e.Encode(log_);
  return e.Finish();
}

void Raft::persist() { persister_->Save(makePersist(), snapshot_); }

void Raft::readPersist(const std::string& data) {
  if (data.empty()) return;
  raftapi::LockBasedState s;
  if (!raftapi::DecodeLockBasedState(data, &s) || s.log.empty())
    util::Fatal("Raft readPersist() Decode() failed\n");
  currentTerm_ = s.currentTerm;
  votedFor_ = s.votedFor;
  index0_ = s.index0;
  snapshotIndex_ = s.snapshotIndex;
  snapshotTerm_ = s.snapshotTerm;
  log_.assign(std::move(s.log));
}

int64_t Raft::PersistBytes() {
  util::MutexLock l(&mu_);
  return persister_->RaftStateSize();
}

void Raft::Snapshot(int64_t index, std::string data) {
  util::MutexLock l(&mu_);
  if (index < index0_) return;
  if (index > lastindex()) {
    util::Fatal("Raft.Snapshot(): index {} is beyond the last log index {}\n", index, lastindex());
  }
  auto shared = std::make_shared<const std::string>(std::move(data));
  persister_->Save(makePersist(), shared);
  if (index > index0_) {
    snapshotIndex_ = index;
    snapshotTerm_ = termAt(index);
    snapshot_ = std::move(shared);
    int64_t newindex0 = std::max(index0_, min4(index, commitIndex_, lastindex(), lastApplied_));
    int64_t trim = newindex0 - index0_;
    if (trim > 0) {
      index0_ = newindex0;
      log_.erase_front(static_cast<size_t>(trim));
    }
    persist();
  }
}

void Raft::sendSnapshot(int p) {
  auto args = std::make_shared<raftapi::InstallSnapshotArgs>();
  args->Term = currentTerm_;
  args->LeaderId = me_;
  args->LastIncludedIndex = snapshotIndex_;
  args->LastIncludedTerm = snapshotTerm_;
  args->Data = *snapshot_;
  std::shared_ptr<const raftapi::InstallSnapshotArgs> shared = std::move(args);
  auto self = shared_from_this();
  util::Go([self, p, shared] {
    raftapi::InstallSnapshotReply reply;
    if (!self->peers_[p]->Call(raftapi::kInstallSnapshot, *shared, &reply)) return;
    util::MutexLock l(&self->mu_);
    if (reply.Term > self->currentTerm_) self->newTerm(reply.Term);
  });
}

void Raft::InstallSnapshot(const raftapi::InstallSnapshotArgs* args, raftapi::InstallSnapshotReply* reply) {
  util::MutexLock l(&mu_);
  if (args->Term > currentTerm_) newTerm(args->Term);
  bool newer = waitingSnapshot_.empty() || args->LastIncludedTerm > waitingTerm_ ||
               (args->LastIncludedTerm == waitingTerm_ && args->LastIncludedIndex > waitingIndex_);
  if (args->Term >= currentTerm_ && newer) {
    waitingIndex_ = args->LastIncludedIndex;
    waitingTerm_ = args->LastIncludedTerm;
    waitingSnapshot_ = args->Data;
    pokeApply();
    restartElectionTimeout();
  }
  reply->Term = currentTerm_;
}

void Raft::pokeApply() { applyCond_.SignalAll(); }

void Raft::deliver(const raftapi::ApplyMsg& msg) {
  while (!applyCh_->SendFor(msg, kDeliverPoll)) {
    if (killed()) return;
  }
}

void Raft::applyThread() {
  util::MutexLock l(&mu_);
  lastApplied_ = index0_;
  while (!killed()) {
    if (!waitingSnapshot_.empty()) {
      if (waitingIndex_ < index0_ ||
          (waitingIndex_ <= lastindex() && termAt(waitingIndex_) == waitingTerm_)) {
        // The log holds the snapshot's last entry, or was compacted past it: the entries after
        // it stay, and AppendEntries reconciles the rest. A log that diverges there is replaced,
        // since a leader that compacted its own cannot mend it by AppendEntries.
        waitingSnapshot_.clear();
        continue;
      }
      log_.clear();
      log_.push_back(raftapi::MakeEntry(waitingTerm_, labgob::Any()));
      index0_ = waitingIndex_;
      lastApplied_ = waitingIndex_;
      commitIndex_ = waitingIndex_;
      snapshotIndex_ = waitingIndex_;
      snapshotTerm_ = waitingTerm_;
      snapshot_ = std::make_shared<const std::string>(waitingSnapshot_);
      persist();
      raftapi::ApplyMsg msg;
      msg.SnapshotValid = true;
      msg.Snapshot = std::move(waitingSnapshot_);
      msg.SnapshotIndex = waitingIndex_;
      msg.SnapshotTerm = waitingTerm_;
      waitingSnapshot_.clear();
      l.Unlock();
      deliver(msg);
      l.Lock();
      continue;
    }
    int64_t next = lastApplied_ + 1;
    if (commitIndex_ < next || lastindex() < next || index0_ >= next) {
      applyCond_.Wait(&mu_);
      continue;
    }
    lastApplied_ = next;
    raftapi::ApplyMsg msg;
    msg.CommandValid = true;
    msg.Command = entryAt(next).Command;
    msg.CommandIndex = next;
    l.Unlock();
    deliver(msg);
    l.Lock();
  }
  applyCh_->Close();
}

}  // namespace raft
