/*
 * Serves Get and Put by submitting them to the replicated state machine and returning what the
 * store answered when the request was applied. A handler hands its arguments to rsm_->Submit; the
 * apply thread passes them to DoOp, which runs them on kvsrv_ and returns the reply that Submit
 * gives back. Snapshot and Restore carry the whole store as one encoded map.
 */
#include "kvraft1/server.h"

#include <utility>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "util/fatal.h"
#include "util/textform.h"

namespace kvraft {

KVServer::KVServer(int me) : me_(me), kvsrv_(kvsrv::MakeKVServer()) {}

labgob::Any KVServer::DoOp(const labgob::Any& req) {
  // The store reads the request where the log keeps it: no copy of its key or value.
  if (const auto* args = req.Get<rpc::GetArgs>()) {
    rpc::GetReply reply;
    kvsrv_->Get(args, &reply);
    return labgob::Any(std::move(reply));
  }
  if (const auto* args = req.Get<rpc::PutArgs>()) {
    rpc::PutReply reply;
    kvsrv_->Put(args, &reply);
    return labgob::Any(std::move(reply));
  }
  // A request of any other type ends the process, since skipping it would leave Submit without a
  // reply to return.
  util::Fatal("Opcode error {} {}", util::Quote(req.String()), req.TypeName());
}

std::string KVServer::Snapshot() {
  std::shared_ptr<kvsrv::Tkvmap> kvm = kvsrv_->State();
  std::string data;
  labgob::LabEncoder enc(&data);
  enc.Encode(*kvm);  // an in-memory map of strings always encodes
  return data;
}

void KVServer::Restore(const std::string& data) {
  auto kvm = std::make_shared<kvsrv::Tkvmap>();
  labgob::LabDecoder dec(data);
  // Decode returns true on failure. The map is decoded in full before the store is touched.
  if (dec.Decode(kvm.get())) util::Fatal("{} couldn't decode kvmap\n", me_);
  kvsrv_->Restore(std::move(kvm));
}

void KVServer::Get(const rpc::GetArgs* args, rpc::GetReply* reply) {
  auto [err, result] = rsm_->Submit(labgob::Any(*args));
  // On an error there is no result to read, so only Err is set.
  if (err != rpc::OK) {
    reply->Err = err;
    return;
  }
  *reply = result.As<rpc::GetReply>();
}

void KVServer::Put(const rpc::PutArgs* args, rpc::PutReply* reply) {
  auto [err, result] = rsm_->Submit(labgob::Any(*args));
  if (err != rpc::OK) {
    reply->Err = err;
    return;
  }
  reply->Err = result.As<rpc::PutReply>().Err;
}

void KVServer::Kill() { dead_.store(1); }

std::shared_ptr<labrpc::Service> KVServer::MakeRpcService() {
  return labrpc::MakeService(shared_from_this());
}

tester::ServiceList StartKVServer(const tester::EndList& servers, tester::Tgid /*gid*/, int me,
                                  std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                  rsm::Watch watch) {
  // The types are registered before MakeRSM, which may start decoding saved entries.
  labgob::Register<rsm::Op>();
  labgob::Register<rpc::PutArgs>();
  labgob::Register<rpc::GetArgs>();

  auto kv = std::make_shared<KVServer>(me);
  // The state machine may call kv before rsm_ is assigned, so DoOp, Snapshot and Restore must not
  // use rsm_.
  kv->rsm_ = rsm::RSM::MakeRSM(servers, me, std::move(persister), maxraftstate, kv, std::move(watch));
  return tester::ServiceList{kv, kv->rsm_->Raft()};
}

}  // namespace kvraft
