// The service side of the peer and its RPC handlers: each turns its call into an event for
// the loop and waits for the answer.
#include "raft-state-machine1/api.h"

#include <memory>

#include "util/threads.h"

namespace raftsm {
namespace {

// A reference to *p that does not own it, for records whose owner outlives every use (an
// RPC handler's own records, which it keeps until the loop releases it).
template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), p);
}

}  // namespace

Raft::Raft(const raftapi::Peers& peers, int me, std::shared_ptr<tester::Persister> persister)
    : peers_(peers),
      persister_(std::move(persister)),
      me_(me),
      log_(std::make_shared<Log>()),
      ss_(std::make_shared<snapshotState>(persister_->ReadSnapshot())),
      killCh_(std::make_shared<util::Chan<bool>>()),
      nextIndex_(peers.size(), 0),
      matchIndex_(peers.size(), 0),
      unanswered_(peers.size(), 0),
      heldBack_(peers.size(), false) {
  setElectionTime();
}

std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh) {
  std::shared_ptr<Raft> rf(new Raft(peers, me, std::move(persister)));
  rf->readPersist(rf->persister_->ReadRaftState());
  rf->publishedTerm_.store(rf->currentTerm_);
  rf->applier_ = applierState::newApplier(rf->log_, rf->ss_, std::move(applyCh));
  util::Go([rf] { rf->ticker(); });
  util::Go([rf] { rf->stateMachine(); });
  return rf;
}

bool Raft::post(std::shared_ptr<eventI> e) {
  {
    util::MutexLock l(&qmu_);
    if (closed_) return false;
    if (running_ || !queue_.empty()) {
      queue_.push_back(std::move(e));
      if (!running_) qcv_.Signal();
      return true;
    }
    running_ = true;
  }
  handle(e.get());
  util::MutexLock l(&qmu_);
  running_ = false;
  if (!queue_.empty() || closed_) qcv_.Signal();
  return true;
}

std::pair<int64_t, bool> Raft::GetState() {
  {
    // Idle, nothing queued: the last event published the state, and none can change it
    // before this lock is released.
    util::MutexLock l(&qmu_);
    if (!running_ && queue_.empty() && !closed_) return {publishedTerm_.load(), publishedLeader_.load()};
  }
  auto e = newAppEvent(EGETSTATE, labgob::Any());
  if (post(e)) {
    if (std::optional<startReply> r = e->appCh->Recv()) return {r->term, r->ok};
  }
  return {publishedTerm_.load(), publishedLeader_.load()};
}

std::tuple<int64_t, int64_t, bool> Raft::Start(labgob::Any command) {
  auto e = newAppEvent(ESTART, std::move(command));
  if (post(e)) {
    if (std::optional<startReply> r = e->appCh->Recv()) return {r->index, r->term, r->ok};
  }
  return {-1, publishedTerm_.load(), false};
}

void Raft::Snapshot(int64_t index, std::string data) {
  auto e = newAppEvent(ESNAPSHOT, labgob::Any());
  e->snap.index = index;
  e->snap.data = std::move(data);
  post(std::move(e));
}

int64_t Raft::PersistBytes() { return persister_->RaftStateSize(); }

void Raft::Kill() {
  dead_.store(1);
  {
    // Every later post fails at once; the loop thread ends once what is queued has run.
    util::MutexLock l(&qmu_);
    closed_ = true;
    qcv_.Signal();
  }
  killCh_->Close();
  applier_->kill();
}

std::shared_ptr<labrpc::Service> Raft::MakeRpcService() { return labrpc::MakeService(shared_from_this()); }

void Raft::handleRPC(eventET t, rpcArgs args, rpcReply reply) {
  auto rpc = newRPC(0, "", std::move(args), std::move(reply));
  rpc->rpcCh = std::make_shared<util::Chan<bool>>();
  auto ch = rpc->rpcCh;
  if (!post(newRPCEvent(t, std::move(rpc)))) return;
  ch->Recv();  // returns when the loop closes it
}

void Raft::RequestVote(const raftapi::RequestVoteArgs* args, raftapi::RequestVoteReply* reply) {
  handleRPC(EVOTEREQ, unowned(args), unowned(reply));
}

void Raft::AppendEntries(const raftapi::AppendEntriesArgs* args, raftapi::AppendEntriesReply* reply) {
  handleRPC(EAPPENDREQ, unowned(args), unowned(reply));
}

void Raft::InstallSnapshot(const raftapi::InstallSnapshotArgs* args, raftapi::InstallSnapshotReply* reply) {
  handleRPC(ESNAPSHOTREQ, unowned(args), unowned(reply));
}

}  // namespace raftsm
