// The clerk: the client library of the replicated key/value service. It finds the leader by
// trying the group's servers in turn, retries through lost messages and leader changes, and
// reports a Put whose outcome it cannot know as ErrMaybe.
//
// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#ifndef KVRAFT1_CLIENT_H_
#define KVRAFT1_CLIENT_H_

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kvsrv1/rpc/rpc.h"
#include "tester1/clnts.h"
#include "util/clock.h"
#include "util/stop.h"

namespace kvraft {

// Client is the network identity the clerk calls through: anything with
// `template <class A, class R> bool Call(const std::string& server, std::string_view method,
// const A& args, R* reply)`, where false means the call was lost and may or may not have run.
//
// A clerk has no lock: one thread uses it at a time. It never gives up on its own; its
// owner may pass a stop test, which the clerk consults after each sweep that found no final
// answer, and which ends the calling thread (util::ScenarioStop) once it holds, so that a
// clerk still retrying when its scenario is torn down does not outlive it.
template <class Client>
class BasicClerk {
 public:
  using StopTest = std::function<bool()>;

  // servers: the group's server names in group order. The clerk tries servers[0] first.
  BasicClerk(std::shared_ptr<Client> clnt, std::vector<std::string> servers, StopTest stopped = nullptr)
      : clnt_(std::move(clnt)), servers_(std::move(servers)), stopped_(std::move(stopped)) {}

  // (value, version, err). err is OK, ErrNoKey or ErrWrongGroup; never ErrMaybe.
  std::tuple<std::string, rpc::Tversion, rpc::Err> Get(const std::string& key) {
    rpc::GetArgs args{key};
    for (;;) {
      for (size_t i = 0; i < servers_.size(); ++i) {
        size_t s = (i + leader_) % servers_.size();
        rpc::GetReply reply;
        if (!clnt_->Call(servers_[s], "KVServer.Get", args, &reply)) continue;
        if (reply.Err == rpc::OK || reply.Err == rpc::ErrNoKey || reply.Err == rpc::ErrWrongGroup) {
          leader_ = s;
          return {std::move(reply.Value), reply.Version, std::move(reply.Err)};
        }
      }
      PauseAfterSweep();
    }
  }

  // The server's answer, except that ErrVersion becomes ErrMaybe once any call of this Put
  // was lost or answered ErrWrongLeader: a lost call may have been the one that applied the
  // write, and so may a call whose server proposed it and then lost its leadership (the
  // proposal can still commit under the next leader), which the server also reports as
  // ErrWrongLeader.
  rpc::Err Put(const std::string& key, const std::string& value, rpc::Tversion version) {
    rpc::PutArgs args{key, value, version};
    bool retried = false;
    for (;;) {
      for (size_t i = 0; i < servers_.size(); ++i) {
        size_t s = (i + leader_) % servers_.size();
        rpc::PutReply reply;
        if (!clnt_->Call(servers_[s], "KVServer.Put", args, &reply)) {
          retried = true;
          continue;
        }
        if (reply.Err == rpc::ErrWrongLeader) {
          retried = true;
          continue;
        }
        leader_ = s;
        if (retried && reply.Err == rpc::ErrVersion) return rpc::ErrMaybe;
        return std::move(reply.Err);
      }
      PauseAfterSweep();
    }
  }

  const std::shared_ptr<Client>& clnt() const { return clnt_; }

 private:
  void PauseAfterSweep() {
    if (stopped_ && stopped_()) throw util::ScenarioStop{};
    util::SleepFor(util::milliseconds(100));
    if (stopped_ && stopped_()) throw util::ScenarioStop{};
  }

  const std::shared_ptr<Client> clnt_;
  const std::vector<std::string> servers_;
  const StopTest stopped_;
  size_t leader_ = 0;  // the server that gave the last final answer
};

using Clerk = BasicClerk<tester::Clnt>;

inline std::shared_ptr<Clerk> MakeClerk(std::shared_ptr<tester::Clnt> clnt, std::vector<std::string> servers,
                                        Clerk::StopTest stopped = nullptr) {
  return std::make_shared<Clerk>(std::move(clnt), std::move(servers), std::move(stopped));
}

}  // namespace kvraft

#endif  // KVRAFT1_CLIENT_H_
