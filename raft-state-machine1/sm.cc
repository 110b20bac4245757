// The event loop: takes one event at a time, dispatches it to its handler, then performs the
// outputs the handler recorded and tells the applier how far it may deliver.
#include "raft-state-machine1/raft.h"
#include "util/fatal.h"
#include "util/threads.h"

namespace raftsm {

void Raft::stateMachine() {
  util::MutexLock l(&qmu_);
  for (;;) {
    while (!(!queue_.empty() && !running_) && !(closed_ && queue_.empty())) qcv_.Wait(&qmu_);
    if (queue_.empty()) break;  // killed, and everything queued before has run
    running_ = true;
    while (!queue_.empty()) {
      std::shared_ptr<eventI> e = std::move(queue_.front());
      queue_.pop_front();
      l.Unlock();
      handle(e.get());
      l.Lock();
    }
    running_ = false;
  }
}

void Raft::handle(eventI* e) {
  for (auto& [t, list] : out_.out) list.clear();
  dispatch(e);
  output();
  signalApplier();
  publishedTerm_.store(currentTerm_);
  publishedLeader_.store(state_ == Leader);
}

void Raft::dispatch(eventI* e) {
  if (auto* r = dynamic_cast<rpcEventT*>(e)) {
    dispatchRPC(r);
  } else if (auto* a = dynamic_cast<appEventT*>(e)) {
    dispatchApp(a);
  }
  // Any other record is ignored.
}

namespace {
// The argument and reply records of e as A and R, or null when e carries others.
template <class A, class R>
bool records(const rpcEventT* e, const A** args, R** reply) {
  auto* a = std::get_if<std::shared_ptr<const A>>(&e->rpc->args);
  auto* r = std::get_if<std::shared_ptr<R>>(&e->rpc->reply);
  if (a == nullptr || r == nullptr || *a == nullptr || *r == nullptr) return false;
  *args = a->get();
  *reply = r->get();
  return true;
}
}  // namespace

void Raft::dispatchRPC(rpcEventT* e) {
  using namespace raftapi;
  switch (e->t) {
    case EVOTEREQ:
    case EVOTEREP: {
      const RequestVoteArgs* args;
      RequestVoteReply* reply;
      if (!records(e, &args, &reply)) break;
      if (e->t == EVOTEREQ) {
        processVoteReq(*args, reply);
        release_ = e->rpc;
      } else {
        processVoteRep(e->rpc->peer, *args, *reply);
      }
      return;
    }
    case EAPPENDREQ:
    case EAPPENDREP: {
      const AppendEntriesArgs* args;
      AppendEntriesReply* reply;
      if (!records(e, &args, &reply)) break;
      if (e->t == EAPPENDREQ) {
        processAppendReq(*args, reply);
        release_ = e->rpc;
      } else {
        appendReplied(e->rpc->peer, *args, *reply);
      }
      return;
    }
    case ESNAPSHOTREQ:
    case ESNAPSHOTREP: {
      const InstallSnapshotArgs* args;
      InstallSnapshotReply* reply;
      if (!records(e, &args, &reply)) break;
      if (e->t == ESNAPSHOTREQ) {
        processSnapshot(*args, reply);
        release_ = e->rpc;
      } else {
        processSnapshotReply(e->rpc->peer, *reply);
      }
      return;
    }
    default:
      break;
  }
  util::Fatal("Unknown rpcevent {}\n", e->String());
}

void Raft::dispatchApp(appEventT* e) {
  switch (e->t) {
    case ETICK:
      tick();
      return;
    case EGETSTATE:
      e->appCh->Send(startReply{0, currentTerm_, state_ == Leader});
      return;
    case ESTART:
      e->appCh->Send(start(e->command));
      return;
    case ESNAPSHOT:
      takeSnapshot(std::move(e->snap));
      return;
    default:
      break;
  }
  util::Fatal("Unknown appevent {}\n", e->String());
}

void Raft::output() {
  // The sends leave first, so that saving the state overlaps their trip. No reply can be
  // handled before the state is saved: this thread holds the loop until output ends.
  eventsT& sends = out_.out[ERPC];
  if (!killed()) {  // a killed peer sends nothing of its own accord
    for (auto& ev : sends) {
      auto re = std::static_pointer_cast<rpcEventT>(ev);
      util::Go([self = shared_from_this(), re = std::move(re)] { self->sendRPC(re); });
    }
  }
  sends.clear();
  // Persist before the waiting handler is released, so that no reply reports a vote or an
  // entry that a crash right after it could lose.
  if (!out_.out[EPERSIST].empty()) persist();
  if (release_) {
    release_->rpcCh->Close();
    release_.reset();
  }
}

void Raft::sendRPC(std::shared_ptr<rpcEventT> e) {
  using namespace raftapi;
  rpcT& rpc = *e->rpc;
  const auto& end = peers_[rpc.peer];
  bool ok = false;
  if (auto* vote = std::get_if<std::shared_ptr<const RequestVoteArgs>>(&rpc.args)) {
    ok = end->Call(rpc.method, **vote, std::get<std::shared_ptr<RequestVoteReply>>(rpc.reply).get());
  } else if (auto* append = std::get_if<std::shared_ptr<const AppendEntriesArgs>>(&rpc.args)) {
    ok = end->Call(rpc.method, **append, std::get<std::shared_ptr<AppendEntriesReply>>(rpc.reply).get());
  } else if (auto* install = std::get_if<std::shared_ptr<const InstallSnapshotArgs>>(&rpc.args)) {
    ok = end->Call(rpc.method, **install, std::get<std::shared_ptr<InstallSnapshotReply>>(rpc.reply).get());
  }
  if (!ok) return;  // lost: the next heartbeat or Start makes new ones
  post(newRPCEvent(e->t, e->rpc));
}

void Raft::signalApplier() {
  if (commitIndex_ <= signalledCommit_ && !snapshotAccepted_) return;  // nothing new to deliver
  signalledCommit_ = std::max(signalledCommit_, commitIndex_);
  snapshotAccepted_ = false;
  applier_->signal(commitIndex_);
}

}  // namespace raftsm
