// The versioned key/value store: one in-memory map from key to value and version. Every write
// names the version it expects to overwrite, so a write succeeds only against the state its
// writer last saw. It is the state machine inside each replicated key/value server, which calls
// Get and Put in log order and snapshots the map through State and Restore.
#ifndef KVSRV1_SERVER_H_
#define KVSRV1_SERVER_H_

#include <boost/describe.hpp>
#include <map>
#include <memory>
#include <string>

#include "kvsrv1/rpc/rpc.h"
#include "util/mutex.h"

namespace kvsrv {

// One stored entry. Its Version only grows, by exactly 1 per applied Put, starting at 1.
struct KV {
  std::string Value;
  rpc::Tversion Version = 0;
};
BOOST_DESCRIBE_STRUCT(KV, (), (Value, Version))

// Key -> entry. Entries are held by reference: Put updates them in place, and State and Restore
// hand the whole map over without copying it.
using Tkvmap = std::map<std::string, std::shared_ptr<KV>>;

// The store. Thread-safe: every operation holds the store's mutex for its whole duration.
class KVServer {
 public:
  KVServer();
  KVServer(const KVServer&) = delete;
  KVServer& operator=(const KVServer&) = delete;

  // Present key: fills Value, Version and Err = OK. Absent key: only Err = ErrNoKey; Value and
  // Version keep what the caller put there.
  void Get(const rpc::GetArgs* args, rpc::GetReply* reply) EXCLUDES(mu_);
  // Writes Value if the key's version equals args->Version (0 creates an absent key at version
  // 1) and increments the version: OK. Otherwise nothing changes: ErrVersion for a present key,
  // ErrNoKey for an absent one.
  void Put(const rpc::PutArgs* args, rpc::PutReply* reply) EXCLUDES(mu_);

  // The live map, not a copy. Whoever encodes it must make sure no Put runs meanwhile.
  std::shared_ptr<Tkvmap> State() EXCLUDES(mu_);
  // Replaces the live map by kvm, which the store owns from then on. REQUIRES: kvm != nullptr.
  void Restore(std::shared_ptr<Tkvmap> kvm) EXCLUDES(mu_);

  // The store has no threads; there is nothing to stop.
  void Kill() {}

 private:
  util::Mutex mu_;
  std::shared_ptr<Tkvmap> keyvalue_ GUARDED_BY(mu_);
};

std::shared_ptr<KVServer> MakeKVServer();

}  // namespace kvsrv

#endif  // KVSRV1_SERVER_H_
