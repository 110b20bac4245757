/*
 * Keeps one integer counter as the state a replicated log drives, with a single mutex guarding
 * both the counter and the pointer to its RSM. makeRsmSrv creates the service, then the RSM around
 * it, and stores the pointer last; DoOp changes the counter, while Snapshot and Restore carry it
 * across restarts.
 */
#include "kvraft1/rsm/server.h"

#include <utility>

#include "labgob/labgob.h"
#include "util/fatal.h"

namespace rsm {

labgob::Any rsmSrv::DoOp(const labgob::Any& req) {
  if (req.Is<Inc>()) {
    util::MutexLock l(&mu_);
    counter_ += 1;
    // Built under the same lock as the increment, so the reply is this Inc's own value: from 4, it
    // answers 5.
    return labgob::Any(IncRep{counter_});
  }
  if (req.Is<Null>()) return labgob::Any(NullRep{});
  util::Fatal("DoOp should execute only Inc and not {}", req.TypeName());
}

std::string rsmSrv::Snapshot() {
  util::MutexLock l(&mu_);
  std::string out;
  labgob::LabEncoder enc(&out);
  if (labgob::Error err = enc.Encode(counter_))
    util::Fatal("{} couldn't encode counter: {}", me_, err.message());
  return out;
}

void rsmSrv::Restore(const std::string& data) {
  // Must stay the type of counter_, which Snapshot encodes.
  int counter = 0;
  labgob::LabDecoder dec(data);
  if (dec.Decode(&counter)) util::Fatal("{} couldn't decode counter", me_);
  util::MutexLock l(&mu_);
  counter_ = counter;
}

void rsmSrv::Kill() {
  util::MutexLock l(&mu_);
  // Drops only this reference; pointers already returned by rsm() stay valid.
  rsm_ = nullptr;
}

std::shared_ptr<raftapi::Raft> rsmSrv::Raft() {
  util::MutexLock l(&mu_);
  return rsm_ != nullptr ? rsm_->Raft() : nullptr;
}

std::shared_ptr<RSM> rsmSrv::rsm() {
  util::MutexLock l(&mu_);
  return rsm_;
}

int rsmSrv::counter() {
  util::MutexLock l(&mu_);
  return counter_;
}

std::shared_ptr<rsmSrv> makeRsmSrv(int srv, const tester::EndList& ends,
                                   std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                   bool /*snapshot*/, Watch watch, const MakePeer& make) {
  labgob::Register<Op>();
  labgob::Register<Inc>();
  labgob::Register<IncRep>();
  labgob::Register<Null>();
  labgob::Register<NullRep>();
  // Dec is registered although DoOp ends the process on it, because scenarios still submit it.
  labgob::Register<Dec>();
  auto s = std::make_shared<rsmSrv>(srv);
  // Not under mu_: MakeRSM restores the saved snapshot through Restore.
  std::shared_ptr<RSM> r =
      make ? RSM::MakeRSMWith(ends, srv, std::move(persister), maxraftstate, s, make, std::move(watch))
           : RSM::MakeRSM(ends, srv, std::move(persister), maxraftstate, s, std::move(watch));
  util::MutexLock l(&s->mu_);
  s->rsm_ = std::move(r);
  return s;
}

}  // namespace rsm
