// Test clients: the network identity of one client of a service. A Clnt owns one end per
// server it has talked to and decides which servers it may reach; Clnts is the set of all
// clients of a scenario. Randstring names every end of the harness.
#ifndef TESTER1_CLNTS_H_
#define TESTER1_CLNTS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "labrpc/labrpc.h"
#include "util/mutex.h"

namespace tester {

// A random name of n characters from the URL-safe base64 alphabet.
std::string Randstring(int n);

// One client of a service: owns one network end per server it has talked to (made on first
// use, named by Randstring(20)) and decides which servers it may reach. Owned by the client set
// and by whoever holds the shared_ptr (a clerk). Thread-safe: many threads may Call through one
// client at once; Call itself runs without the client's mutex.
//
// Lock order: Clnts::mu_, then Clnt::mu_, then the network's mutex.
class Clnt {
 public:
  // srvs: the server names this client may reach; nullopt means every server.
  Clnt(std::shared_ptr<labrpc::Network> net, std::optional<std::vector<std::string>> srvs);

  template <class A, class R>
  bool Call(const std::string& server, std::string_view method, const A& args, R* reply) EXCLUDES(mu_) {
    CallWatch watch;
    std::shared_ptr<labrpc::ClientEnd> end = makeEnd(server, &watch);
    if (watch) watch(server, true);
    const bool ok = end->Call(method, args, reply);
    if (watch) watch(server, false);
    return ok;
  }
  // watch(server, true) before every call through this client and watch(server, false) after
  // it, on the calling thread, without the client's lock; replaces an earlier watch.
  using CallWatch = std::function<void(const std::string& server, bool begins)>;
  void WatchCalls(CallWatch watch) EXCLUDES(mu_);
  // Whether the client may reach the named server now.
  bool Allows(const std::string& server) EXCLUDES(mu_);
  // Enables every end and allows every server from now on.
  void ConnectAll() EXCLUDES(mu_);
  // Disables every end and allows no server from now on.
  void DisconnectAll() EXCLUDES(mu_);

 private:
  friend class Clnts;
  // The end to server (made on first use), and the call watch, if any, in *watch.
  std::shared_ptr<labrpc::ClientEnd> makeEnd(const std::string& server, CallWatch* watch = nullptr)
      EXCLUDES(mu_);
  bool allowedL(const std::string& server) REQUIRES(mu_);
  // Deletes the client's ends from the network. The map keeps its entries, so later calls go
  // through ends the network no longer knows and fail. Idempotent.
  void remove() EXCLUDES(mu_);

  util::Mutex mu_;
  const std::shared_ptr<labrpc::Network> net_;
  struct End {
    std::string name;
    std::shared_ptr<labrpc::ClientEnd> end;
  };
  std::map<std::string, End> ends_ GUARDED_BY(mu_);
  std::optional<std::vector<std::string>> srvs_ GUARDED_BY(mu_);  // nullopt: every server
  bool removed_ GUARDED_BY(mu_) = false;
  CallWatch watch_ GUARDED_BY(mu_);
};

// The clients of one scenario, owned by its configuration. Thread-safe.
class Clnts {
 public:
  explicit Clnts(std::shared_ptr<labrpc::Network> net);

  // A client allowed to reach every server.
  std::shared_ptr<Clnt> MakeClient() EXCLUDES(mu_);
  // A client allowed to reach only the named servers (none, for an empty list).
  std::shared_ptr<Clnt> MakeClientTo(const std::vector<std::string>& srvs) EXCLUDES(mu_);
  // Removes a client's ends and drops it; an unknown client is ignored.
  void DeleteClient(const std::shared_ptr<Clnt>& clnt) EXCLUDES(mu_);
  // Removes every client's ends; accepts no new clients afterwards (a client made later is not
  // tracked, and its calls fail on the shut-down network).
  void cleanup() EXCLUDES(mu_);

 private:
  std::shared_ptr<Clnt> makeClient(std::optional<std::vector<std::string>> srvs) EXCLUDES(mu_);

  util::Mutex mu_;
  const std::shared_ptr<labrpc::Network> net_;
  std::set<std::shared_ptr<Clnt>> clerks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tester

#endif  // TESTER1_CLNTS_H_
