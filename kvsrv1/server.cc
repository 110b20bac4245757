/*
 * Guards one versioned map with a mutex and makes each write a compare-and-set on the key's
 * version; a refused write changes only the reply's Err.
 */
#include "kvsrv1/server.h"

#include <utility>

#include "util/fatal.h"

namespace kvsrv {

KVServer::KVServer() : keyvalue_(std::make_shared<Tkvmap>()) {}

void KVServer::Get(const rpc::GetArgs* args, rpc::GetReply* reply) {
  util::MutexLock l(&mu_);
  auto it = keyvalue_->find(args->Key);
  if (it == keyvalue_->end()) {
    reply->Err = rpc::ErrNoKey;
    return;
  }
  reply->Value = it->second->Value;
  reply->Version = it->second->Version;
  reply->Err = rpc::OK;
}

void KVServer::Put(const rpc::PutArgs* args, rpc::PutReply* reply) {
  util::MutexLock l(&mu_);
  auto it = keyvalue_->find(args->Key);
  if (it == keyvalue_->end()) {
    if (args->Version != 0) {
      reply->Err = rpc::ErrNoKey;
      return;
    }
    // Version is 0 here, so the new entry starts at 1.
    keyvalue_->emplace(args->Key, std::make_shared<KV>(KV{args->Value, args->Version + 1}));
    reply->Err = rpc::OK;
    return;
  }
  KV& kv = *it->second;
  // A repeated Put stops here: Version 1 matched once and left 2, so the second copy gets
  // ErrVersion.
  if (kv.Version != args->Version) {
    reply->Err = rpc::ErrVersion;
    return;
  }
  kv.Value = args->Value;
  kv.Version++;
  reply->Err = rpc::OK;
}

std::shared_ptr<Tkvmap> KVServer::State() {
  util::MutexLock l(&mu_);
  // The mutex covers only the copying of the pointer, not the caller's later reads of the map.
  return keyvalue_;
}

void KVServer::Restore(std::shared_ptr<Tkvmap> kvm) {
  // A null map would otherwise be dereferenced by the next Get or Put.
  if (kvm == nullptr) util::Fatal("KVServer.Restore: no map");
  util::MutexLock l(&mu_);
  keyvalue_ = std::move(kvm);
}

std::shared_ptr<KVServer> MakeKVServer() { return std::make_shared<KVServer>(); }

}  // namespace kvsrv
