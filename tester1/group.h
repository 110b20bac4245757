// Replica groups: numbered sets of simulated servers wired to each other through the network.
// The harness starts each server through the scenario's start function, registers its
// services as the server's RPC server, and can crash it (keeping a copy of its persister),
// restart it from that copy, cut it off, and split the group in two.
#ifndef TESTER1_GROUP_H_
#define TESTER1_GROUP_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "labrpc/labrpc.h"
#include "tester1/persister.h"
#include "tester1/srv.h"
#include "tester1/timeline.h"
#include "util/mutex.h"

namespace tester {

// The harness's record of one server slot (not the RPC server): the slot's ends to every
// server of the group, its persister and the services of the running instance. A restart
// replaces the record with a new one (fresh ends with new names); the old record's ends stay
// in the network, disabled, so a killed instance that keeps running reaches nobody. Owned by
// its ServerGrp; thread-safe.
class Server {
 public:
  // A record with n fresh, disabled ends (end j connected to ServerName(gid, j)), no persister
  // and no services.
  Server(std::shared_ptr<labrpc::Network> net, Tgid gid, int n);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The services of the running instance; empty when it is not running.
  ServiceList Services() EXCLUDES(mu_);
  // The slot's persister; null until the first start.
  std::shared_ptr<Persister> Saved() EXCLUDES(mu_);
  const std::vector<std::string>& EndNames() const { return endNames_; }
  const EndList& ClntEnds() const { return clntEnds_; }

 private:
  friend class ServerGrp;
  friend class Groups;

  // A new record for the same slot with fresh ends, holding a Copy of this record's persister
  // (or a new empty one if it never had one).
  std::shared_ptr<Server> startServer(Tgid gid) EXCLUDES(mu_);
  // Enables or disables this record's ends to the listed servers.
  void enableEnds(const std::vector<int>& to, bool enabled) EXCLUDES(mu_);
  void enableEnd(int j, bool enabled) EXCLUDES(mu_);
  // The end to server j carries requests only (it stays enabled).
  void cutReplies(int j) EXCLUDES(mu_);
  void setServices(ServiceList svcs) EXCLUDES(mu_);
  // Detaches the persister (the killed instance keeps writing to an object nobody reads
  // again), starts one thread per service that calls its Kill, and forgets the services.
  void shutdownServer() EXCLUDES(mu_);
  // Calls Kill on every service on the calling thread and forgets them.
  void killServices() EXCLUDES(mu_);

  util::Mutex mu_;
  // Constant after construction.
  const std::shared_ptr<labrpc::Network> net_;
  const int n_;
  std::vector<std::string> endNames_;  // endNames_[j] names this server's end to server j
  EndList clntEnds_;                   // clntEnds_[j] is the end named endNames_[j]
  // Guarded by mu_.
  std::shared_ptr<Persister> saved_ GUARDED_BY(mu_);
  ServiceList svcs_ GUARDED_BY(mu_);
};

// What one server's end to another carries (the network's Enable and CutReplies).
enum class Link {
  kCut,           // nothing
  kRequestsOnly,  // requests arrive and run; their replies are lost
  kBoth,
};

// The group as the harness has laid it out at one moment: which slots run, and what each
// running server's end to each other server carries.
struct GroupLinks {
  std::vector<bool> up;                 // per slot: running
  std::vector<std::vector<Link>> link;  // link[i][j]: i's end to j (kCut when i is down, or i == j)
};

// One replica group: n server slots, their names, which are connected, and the start function.
// Owned by the group set (and shared with callers of Config::Group). Its operations are meant
// to be called from one scenario thread at a time (a partitioner thread is stopped before
// servers crash or restart); its own state is nevertheless guarded, so queries from other
// threads are safe.
//
// Lock order: ServerGrp::mu_, then a Server record's mu_, then the network's mutex.
class ServerGrp {
 public:
  // timeline, when given, hears of the group's ends and of everything the group does to its
  // servers.
  ServerGrp(std::shared_ptr<labrpc::Network> net, Tgid gid, int n, FstartServer mks,
            std::shared_ptr<Timeline> timeline = nullptr);
  ServerGrp(const ServerGrp&) = delete;
  ServerGrp& operator=(const ServerGrp&) = delete;

  int N() const { return n_; }
  Tgid Gid() const { return gid_; }
  const std::vector<std::string>& SrvNames() const { return servernames_; }
  // The names of the listed servers, in the list's order.
  std::vector<std::string> SrvNamesTo(const std::vector<int>& to) const;
  // Each slot's running services, in server order (empty for a server that is not running).
  std::vector<ServiceList> Services() EXCLUDES(mu_);
  bool IsConnected(int i) EXCLUDES(mu_);
  std::vector<bool> GetConnected() EXCLUDES(mu_);
  // The current record of slot i.
  std::shared_ptr<Server> Srv(int i) EXCLUDES(mu_);

  // Starts slot i (which never ran or was shut down) on a new record with fresh, disabled
  // ends and a copy of the slot's persister, and registers its RPC server under its name.
  // Whether i counts as connected is unchanged; ConnectOne makes it reachable.
  void StartServer(int i) EXCLUDES(mu_);
  // StartServer for every slot, then ConnectOne for every slot.
  void StartServers() EXCLUDES(mu_);
  // Disconnects slot i, unregisters its name, keeps a copy of its persister, and kills its
  // services, each Kill on a thread of its own (which may still run when this returns).
  void ShutdownServer(int i) EXCLUDES(mu_);
  void Shutdown() EXCLUDES(mu_);

  void ConnectAll() EXCLUDES(mu_);
  // Server i reaches every server, and every connected server reaches i.
  void ConnectOne(int i) EXCLUDES(mu_);
  // Server i and every connected server reach each other; a server that is cut off stays cut
  // off, from i too. (ConnectOne also opens i's ends toward servers that are cut off, so they
  // hear i and answer it.)
  void JoinConnected(int i) EXCLUDES(mu_);
  // Cuts server i off from every server in both directions.
  void DisconnectAll(int i) EXCLUDES(mu_);
  // For odd n: a majority p1 of the lowest-numbered servers other than l, and the minority p2
  // ending with l.
  std::pair<std::vector<int>, std::vector<int>> MakePartition(int l) const;
  // Enables every end within a side and disables every end across the sides; every listed
  // server counts as connected; servers in neither list are untouched.
  void Partition(const std::vector<int>& p1, const std::vector<int>& p2) EXCLUDES(mu_);
  // Server from's end to server to carries what link says; nothing else changes (whether
  // either server counts as connected included). With kRequestsOnly, `from` reaches `to`
  // without hearing back: the one-way faults. Every other operation that connects or cuts an
  // end undoes it.
  void SetLink(int from, int to, Link link) EXCLUDES(mu_);
  // The layout now.
  GroupLinks Links() EXCLUDES(mu_);
  // fn runs after every change of which servers run or what their ends carry, on the thread
  // that made the change, with none of the group's locks held; it replaces an earlier one.
  void WatchChanges(std::function<void()> fn) EXCLUDES(mu_);

  // The largest Raft state and snapshot sizes over the slots' persisters.
  int LogSize() EXCLUDES(mu_);
  int SnapshotSize() EXCLUDES(mu_);
  // The request count of server i's current RPC server.
  int RpcCount(int i);

 private:
  friend class Groups;

  // Runs the watch of WatchChanges, if any. Not under mu_.
  void changed() EXCLUDES(mu_);
  void connect(int i, const std::vector<int>& to) REQUIRES(mu_);
  void disconnect(int i, const std::vector<int>& from) REQUIRES(mu_);
  std::vector<int> all() const;
  // What the group did to server i (i < 0: to the whole group), for the timeline.
  void note(int i, std::string text);

  // Constant after construction.
  const std::shared_ptr<labrpc::Network> net_;
  const Tgid gid_;
  const int n_;
  const FstartServer mks_;
  const std::shared_ptr<Timeline> timeline_;  // null: none
  std::vector<std::string> servernames_;

  util::Mutex mu_;
  std::vector<std::shared_ptr<Server>> srvs_ GUARDED_BY(mu_);
  std::vector<bool> connected_ GUARDED_BY(mu_);
  std::function<void()> watch_ GUARDED_BY(mu_);
};

// The groups of one scenario, keyed by group identifier; owned by its configuration.
// Thread-safe.
class Groups {
 public:
  Groups(std::shared_ptr<labrpc::Network> net, std::shared_ptr<Timeline> timeline = nullptr);
  // Makes (or replaces) group gid; starts no server.
  void MakeGroup(Tgid gid, int nsrv, FstartServer mks) EXCLUDES(mu_);
  // Null if absent.
  std::shared_ptr<ServerGrp> lookupGroup(Tgid gid) EXCLUDES(mu_);
  void erase(Tgid gid) EXCLUDES(mu_);
  // Kills every running service of every group, in order, on the calling thread.
  void cleanup() EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  const std::shared_ptr<labrpc::Network> net_;
  const std::shared_ptr<Timeline> timeline_;
  std::map<Tgid, std::shared_ptr<ServerGrp>> grps_ GUARDED_BY(mu_);
};

}  // namespace tester

#endif  // TESTER1_GROUP_H_
