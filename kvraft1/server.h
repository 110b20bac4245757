// The replicated key/value server: one versioned store per server of a replica group, with
// every Get and Put ordered through the replicated state machine so that all servers apply
// the same requests in the same order. Only the server whose Raft peer leads can complete a
// request; the others answer ErrWrongLeader.
#ifndef KVRAFT1_SERVER_H_
#define KVRAFT1_SERVER_H_

#include <atomic>
#include <boost/describe.hpp>
#include <memory>
#include <string>

#include "kvraft1/rsm/rsm.h"
#include "kvsrv1/rpc/rpc.h"
#include "kvsrv1/server.h"
#include "labgob/any.h"
#include "tester1/persister.h"
#include "tester1/srv.h"

namespace kvraft {

// Ownership: the harness holds the server (as a service) and its Raft peer; the server owns
// its store and its replicated state machine, which holds the server as its state machine
// until its peer is killed. The handlers run on the network's threads, many at once; DoOp,
// Snapshot and Restore run on the replicated state machine's apply thread only.
class KVServer : public tester::IService,
                 public rsm::StateMachine,
                 public std::enable_shared_from_this<KVServer> {
 public:
  explicit KVServer(int me);
  KVServer(const KVServer&) = delete;
  KVServer& operator=(const KVServer&) = delete;

  // The RPC handlers ("KVServer.Get", "KVServer.Put"). They block until the request was
  // executed through the replicated state machine or cannot be; then reply->Err is the
  // store's answer, or ErrWrongLeader.
  void Get(const rpc::GetArgs* args, rpc::GetReply* reply);
  void Put(const rpc::PutArgs* args, rpc::PutReply* reply);

  // Called by the replicated state machine's apply thread only.
  labgob::Any DoOp(const labgob::Any& req) override;
  std::string Snapshot() override;
  void Restore(const std::string& data) override;

  // Marks the server dead; stops nothing (the Raft peer is killed as a service of its own).
  void Kill() override;
  std::shared_ptr<labrpc::Service> MakeRpcService() override;

 private:
  friend tester::ServiceList StartKVServer(const tester::EndList&, tester::Tgid, int,
                                           std::shared_ptr<tester::Persister>, int, rsm::Watch);

  // Constant after construction.
  const int me_;
  const std::shared_ptr<kvsrv::KVServer> kvsrv_;

  // Set by StartKVServer before the server is visible to any other thread.
  std::shared_ptr<rsm::RSM> rsm_;

  std::atomic<int32_t> dead_{0};  // 1 once Kill was called

  BOOST_DESCRIBE_CLASS(KVServer, (), (Get, Put), (), ())
};

// Builds and starts one server of a replica group: registers the request records with the
// message encoder, creates the store and then the replicated state machine (which may restore
// a saved snapshot into the store at once), and returns the server and its Raft peer, in that
// order. gid is not used. maxraftstate: the Raft-state size in bytes above which the
// replicated state machine snapshots, -1 for never. watch: what the harness watches the
// replicated state machine through.
tester::ServiceList StartKVServer(const tester::EndList& servers, tester::Tgid gid, int me,
                                  std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                  rsm::Watch watch = {});

}  // namespace kvraft

#endif  // KVRAFT1_SERVER_H_
