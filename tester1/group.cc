/*
 * Runs groups of servers on a simulated network and controls which server reaches which. Each
 * server record holds one client end per server of its group, and a link from one server to
 * another is open when the caller's end is enabled, so each direction is set separately. A restart
 * puts a new record in the server's slot, with new ends and a copy of the saved state, while a
 * shutdown cuts, unregisters, copies and kills, in that order. Layout changes happen under the
 * group's mutex; notes and the change callback follow once it is released. Where mutexes nest, the
 * order is Groups, then group, then server.
 */
#include "tester1/group.h"

#include <fmt/format.h>

#include <algorithm>

#include "tester1/annotation.h"
#include "tester1/clnts.h"
#include "util/threads.h"

namespace tester {
namespace {

// Background colours of the notes the groups leave on the visualization's time line, one per
// kind of event.
constexpr char kPartitionColor[] = "#FFD59E";
constexpr char kHealColor[] = "#B9F6CA";
constexpr char kDownColor[] = "#FF8A80";
constexpr char kRestartColor[] = "#80D8FF";
constexpr char kLinkColor[] = "#E1BEE7";

// "[0 1 3]".
std::string ServerList(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t k = 0; k < v.size(); k++) {
    if (k > 0) out += ' ';
    out += std::to_string(v[k]);
  }
  return out + "]";
}

// The tag of a group-wide note: the kind alone for group 0 (the only group of most scenarios),
// with the group otherwise, so that the open notes of two groups never share a tag.
std::string GroupTag(Tgid gid, const std::string& kind) {
  return gid == 0 ? kind : fmt::format("{} (group {})", kind, gid);
}

// Details for a partition note. Servers listed in neither side are named apart: with n = 5 and
// sides {0, 1} and {2, 3}, that is server 4, whose ends Partition does not touch.
std::string PartitionDetails(Tgid gid, int n, const std::vector<int>& p1, const std::vector<int>& p2) {
  std::string out;
  if (p1.empty() || p2.empty()) {
    out = fmt::format("group {}: servers {} reach each other; the other side is empty, so nothing is split",
                      gid, ServerList(p1.empty() ? p2 : p1));
  } else {
    out = fmt::format(
        "group {}: servers {} reach only each other, servers {} reach only each other; no message "
        "crosses between the sides",
        gid, ServerList(p1), ServerList(p2));
  }
  std::vector<int> untouched;
  for (int i = 0; i < n; i++) {
    if (std::find(p1.begin(), p1.end(), i) == p1.end() && std::find(p2.begin(), p2.end(), i) == p2.end()) {
      untouched.push_back(i);
    }
  }
  if (!untouched.empty())
    out += fmt::format("; servers {} are in neither side and keep their ends", ServerList(untouched));
  return out;
}

}  // namespace

// ---- Server record ----

Server::Server(std::shared_ptr<labrpc::Network> net, Tgid gid, int n) : net_(std::move(net)), n_(n) {
  endNames_.reserve(n);
  clntEnds_.reserve(n);
  for (int j = 0; j < n; j++) {
    // Each record gets new random names, so enabling the ends of a restarted server does not open
    // those its earlier instance may still hold. Index j in both vectors leads to server j, the
    // server itself included. An end is tied to the server's name and not to an instance, so it
    // still fits after server j restarts.
    endNames_.push_back(Randstring(20));
    clntEnds_.push_back(net_->MakeEnd(endNames_[j]));
    net_->Connect(endNames_[j], ServerName(gid, j));
  }
}

ServiceList Server::Services() {
  util::MutexLock l(&mu_);
  return svcs_;
}

std::shared_ptr<Persister> Server::Saved() {
  util::MutexLock l(&mu_);
  return saved_;
}

// Makes the record for the slot's next instance and leaves this one as it is. The persister is
// copied, so a late write by the old instance does not reach the new one; a slot that never ran
// gets an empty one from MakePersister. The old record's mutex is released before the new one's is
// taken.
std::shared_ptr<Server> Server::startServer(Tgid gid) {
  auto srv = std::make_shared<Server>(net_, gid, n_);
  std::shared_ptr<Persister> saved;
  {
    util::MutexLock l(&mu_);
    saved = saved_ ? saved_->Copy() : MakePersister();
  }
  util::MutexLock l(&srv->mu_);
  srv->saved_ = std::move(saved);
  return srv;
}

void Server::enableEnds(const std::vector<int>& to, bool enabled) {
  util::MutexLock l(&mu_);
  for (int k : to) net_->Enable(endNames_[k], enabled);
}

void Server::enableEnd(int j, bool enabled) {
  util::MutexLock l(&mu_);
  net_->Enable(endNames_[j], enabled);
}

void Server::cutReplies(int j) {
  util::MutexLock l(&mu_);
  net_->CutReplies(endNames_[j], true);
}

void Server::setServices(ServiceList svcs) {
  util::MutexLock l(&mu_);
  svcs_ = std::move(svcs);
}

void Server::shutdownServer() {
  util::MutexLock l(&mu_);
  // The old services may still write to the persister they were given. Swapping in a copy here
  // fixes what the next start will see.
  if (saved_) saved_ = saved_->Copy();
  for (auto& svc : svcs_) {
    // Kill runs on its own thread because the caller holds the group's mutex as well as this one,
    // and a slow Kill would hold up both. The lambda has its own copy of svc, so clearing the list
    // below does not take it away.
    if (svc) util::Go([svc] { svc->Kill(); });
  }
  // An empty list is how ShutdownServer and Links recognize a server that is not running.
  svcs_.clear();
}

// Final teardown: unlike shutdownServer it keeps no copy of the state, and it returns only after
// each Kill has returned. The list is swapped out first, so the kills run without the mutex and a
// second call finds nothing to do.
void Server::killServices() {
  ServiceList svcs;
  {
    util::MutexLock l(&mu_);
    svcs.swap(svcs_);
  }
  for (auto& svc : svcs) {
    if (svc) svc->Kill();
  }
}

// ---- ServerGrp ----

ServerGrp::ServerGrp(std::shared_ptr<labrpc::Network> net, Tgid gid, int n, FstartServer mks,
                     std::shared_ptr<Timeline> timeline)
    : net_(std::move(net)),
      gid_(gid),
      n_(n),
      mks_(std::move(mks)),
      timeline_(std::move(timeline)),
      connected_(n, false) {
  for (int i = 0; i < n; i++) {
    // These first records have ends but no persister and no services. StartServer replaces them,
    // and tells a first start from a restart by the missing persister.
    srvs_.push_back(std::make_shared<Server>(net_, gid, n));
    if (timeline_ != nullptr) timeline_->NameEnds(gid, i, srvs_.back()->EndNames());
    servernames_.push_back(ServerName(gid, i));
  }
}

// Index -1 stands for the group as a whole, as ConnectAll and Partition use it.
void ServerGrp::note(int i, std::string text) {
  if (timeline_ != nullptr) timeline_->Note(gid_, i, std::move(text));
}

std::vector<std::string> ServerGrp::SrvNamesTo(const std::vector<int>& to) const {
  std::vector<std::string> names;
  names.reserve(to.size());
  for (int i : to) names.push_back(servernames_[i]);
  return names;
}

std::vector<ServiceList> ServerGrp::Services() {
  util::MutexLock l(&mu_);
  std::vector<ServiceList> out;
  out.reserve(srvs_.size());
  for (auto& s : srvs_) out.push_back(s->Services());
  return out;
}

bool ServerGrp::IsConnected(int i) {
  util::MutexLock l(&mu_);
  // Tells how the layout was last set, not whether the server runs: ConnectAll marks a stopped
  // server as connected too.
  return connected_[i];
}

std::vector<bool> ServerGrp::GetConnected() {
  util::MutexLock l(&mu_);
  return connected_;
}

std::shared_ptr<Server> ServerGrp::Srv(int i) {
  util::MutexLock l(&mu_);
  return srvs_[i];
}

std::vector<int> ServerGrp::all() const {
  std::vector<int> v(n_);
  for (int i = 0; i < n_; i++) v[i] = i;
  return v;
}

// Starts or restarts slot i but does not connect it: the new record's ends wait for one of the
// connect calls. Until setServices runs, the server has no services and Links reports it as down.
void ServerGrp::StartServer(int i) {
  std::shared_ptr<Server> srv;
  bool restart;  // the slot ran before; its first start is the bring-up, not an event
  {
    util::MutexLock l(&mu_);
    // Must be read before the slot is replaced, since the new record has a persister from the
    // outset.
    restart = srvs_[i]->Saved() != nullptr;
    srv = srvs_[i]->startServer(gid_);
    srvs_[i] = srv;
  }
  if (timeline_ != nullptr) {
    timeline_->NameEnds(gid_, i, srv->EndNames());
    timeline_->Started(gid_, i);
  }
  // The start function builds a whole service stack; it runs without the group's mutex.
  std::shared_ptr<Persister> saved = srv->Saved();
  // The services get the very persister the record holds, so what they save through it shows in
  // LogSize and is what the next shutdown copies.
  ServiceList svcs = mks_(srv->clntEnds_, gid_, i, saved);
  auto rpcs = labrpc::MakeServer();
  for (auto& svc : svcs) rpcs->AddService(svc->MakeRpcService());
  srv->setServices(std::move(svcs));
  const std::string name = ServerName(gid_, i);
  // Registered under the same name as before, so the ends the other servers already have lead to
  // the new instance.
  net_->AddServer(name, rpcs);
  if (restart) {
    Annotation& store = TheAnnotation();
    store.annotateContinuousEnd(name + " down");
    store.annotatePoint(
        name + " restart", "restart " + name,
        fmt::format("{} restarted from the copy of its persister kept at shutdown ({} bytes of Raft "
                    "state, {} bytes of snapshot); its ends stay disabled until it is connected",
                    name, saved->RaftStateSize(), saved->SnapshotSize()),
        kRestartColor);
  }
  changed();
}

void ServerGrp::StartServers() {
  for (int i = 0; i < n_; i++) StartServer(i);
  // Connected as ConnectOne would, without a note per server: the starts above say enough.
  {
    util::MutexLock l(&mu_);
    for (int i = 0; i < n_; i++) connect(i, all());
  }
  changed();
}

// The caller holds mu_. The two directions differ: server i's ends to all of `to` open, but a
// server's end back to i opens only if that server counts as connected. Setting connected_[i]
// first makes i's own end pass that test.
void ServerGrp::connect(int i, const std::vector<int>& to) {
  connected_[i] = true;
  srvs_[i]->enableEnds(to, true);  // server i can reach them
  for (int k : to) {
    if (connected_[k]) srvs_[k]->enableEnd(i, true);  // they can reach server i
  }
}

// The caller holds mu_. Both directions close, whatever connected_ says of the others. Server i
// counts as disconnected afterwards even if `from` is only part of the group, so Partition calls
// connect right after.
void ServerGrp::disconnect(int i, const std::vector<int>& from) {
  connected_[i] = false;
  srvs_[i]->enableEnds(from, false);
  for (int k : from) srvs_[k]->enableEnd(i, false);
}

void ServerGrp::ConnectAll() {
  {
    util::MutexLock l(&mu_);
    // While the loop runs, servers not yet visited may not have their ends to i opened, but each
    // opens its own ends to everyone when its turn comes, so the mesh is complete at the end.
    for (int i = 0; i < n_; i++) connect(i, all());
  }
  note(-1, "connect all");
  Annotation& store = TheAnnotation();
  store.annotateContinuousEnd(GroupTag(gid_, "partition"));
  store.annotatePoint(
      GroupTag(gid_, "heal"), "connect all",
      fmt::format("group {}: every server connected to every server; any partition ends", gid_), kHealColor);
  changed();
}

void ServerGrp::ConnectOne(int i) {
  {
    util::MutexLock l(&mu_);
    connect(i, all());
  }
  note(i, "CONNECT");
  const std::string name = ServerName(gid_, i);
  TheAnnotation().annotatePoint(
      name + " connect", "connect " + name,
      fmt::format("{} reaches every server of group {}, and every connected server reaches it", name, gid_),
      kLinkColor);
  changed();
}

void ServerGrp::JoinConnected(int i) {
  {
    util::MutexLock l(&mu_);
    std::vector<int> to;
    // Server i is included even though it may not count as connected yet. With n = 4, servers 0
    // and 1 connected and i = 3, the list is {0, 1, 3}; ConnectOne would also open the end from 3
    // to the cut-off server 2.
    for (int k = 0; k < n_; k++) {
      if (k == i || connected_[k]) to.push_back(k);
    }
    connect(i, to);
  }
  note(i, "CONNECT to the connected");
  const std::string name = ServerName(gid_, i);
  TheAnnotation().annotatePoint(
      name + " connect", "connect " + name,
      fmt::format("{} and every connected server of group {} reach each other; servers cut off stay cut off",
                  name, gid_),
      kLinkColor);
  changed();
}

void ServerGrp::DisconnectAll(int i) {
  {
    util::MutexLock l(&mu_);
    disconnect(i, all());
  }
  note(i, "DISCONNECT");
  const std::string name = ServerName(gid_, i);
  TheAnnotation().annotatePoint(name + " disconnect", "disconnect " + name,
                                fmt::format("{} cut off from every server of group {} in both directions; it "
                                            "keeps running",
                                            name, gid_),
                                kLinkColor);
  changed();
}

void ServerGrp::ShutdownServer(int i) {
  bool running;
  {
    util::MutexLock l(&mu_);
    // Asked before shutdownServer empties the list. For a server already down the steps below
    // still run, and only the note is left out.
    running = !srvs_[i]->Services().empty();
    disconnect(i, all());
    // From here on no reply of the old instance reaches a caller.
    net_->DeleteServer(ServerName(gid_, i));
    // The state is copied after the server is unregistered. The other way round, the old instance
    // could save something after the copy and still confirm it to a caller, and the restarted
    // server would know nothing of it.
    srvs_[i]->shutdownServer();
  }
  // Open until the restart; a server that stays down is closed when the notes are retrieved.
  // Shutting down a server that is not running changes nothing worth a note.
  if (running) {
    note(i, "SHUTDOWN");
    const std::string name = ServerName(gid_, i);
    TheAnnotation().annotateContinuousStart(
        name + " down", "shutdown " + name,
        fmt::format(
            "{} shut down: cut off, unregistered from the network and its services killed; a copy of its "
            "persister is kept for a restart",
            name),
        kDownColor);
  }
  changed();
}

void ServerGrp::Shutdown() {
  for (int i = 0; i < n_; i++) ShutdownServer(i);
}

// Splits the servers so that l is on the smaller side. For n = 5 and l = 2 the sides have 3 and 2
// places: 0, 1 and 3 fill the first, 4 goes to the second, and l takes its last place, giving {0,
// 1, 3} and {4, 2}.
std::pair<std::vector<int>, std::vector<int>> ServerGrp::MakePartition(int l) const {
  std::vector<int> p1(n_ / 2 + 1), p2(n_ / 2);
  size_t j = 0;
  for (int i = 0; i < n_; i++) {
    if (i == l) continue;
    if (j < p1.size()) {
      p1[j] = i;
    } else if (j - p1.size() < p2.size()) {
      p2[j - p1.size()] = i;
    }
    j++;
  }
  if (!p2.empty()) p2.back() = l;
  return {p1, p2};
}

void ServerGrp::Partition(const std::vector<int>& p1, const std::vector<int>& p2) {
  {
    util::MutexLock l(&mu_);
    // For each server the ends across the split close first, in both directions, and then those
    // within its side open. The connect must come second, because disconnect clears connected_.
    // Servers that were cut off before come out connected to their side.
    for (int a : p1) {
      disconnect(a, p2);
      connect(a, p1);
    }
    for (int b : p2) {
      disconnect(b, p1);
      connect(b, p2);
    }
  }
  note(-1, fmt::format("partition {} | {}", ServerList(p1), ServerList(p2)));
  // One note per layout: the previous one (if still open) ends where this one begins.
  Annotation& store = TheAnnotation();
  const std::string tag = GroupTag(gid_, "partition");
  store.annotateContinuousEnd(tag);
  store.annotateContinuousStart(tag, fmt::format("partition {} | {}", ServerList(p1), ServerList(p2)),
                                PartitionDetails(gid_, n_, p1, p2), kPartitionColor);
  changed();
}

void ServerGrp::SetLink(int from, int to, Link link) {
  {
    util::MutexLock l(&mu_);
    // Changes only the end from `from` to `to`; the opposite direction is a link of its own.
    // connected_ stays as it was, so later calls such as JoinConnected do not take this link into
    // account.
    srvs_[from]->enableEnd(to, link != Link::kCut);
    if (link == Link::kRequestsOnly) srvs_[from]->cutReplies(to);
  }
  const std::string name = ServerName(gid_, from);
  const char* what = link == Link::kCut ? "cut" : link == Link::kBoth ? "open both ways" : "requests only";
  TheAnnotation().annotatePoint(
      name + " link", fmt::format("link {} -> {}: {}", from, to, what),
      fmt::format(
          "{}'s end to {} of group {}: {}{}", name, ServerName(gid_, to), gid_, what,
          link == Link::kRequestsOnly ? " (its requests arrive and run, their replies are lost)" : ""),
      kLinkColor);
  note(from, fmt::format("LINK to {}: {}", to, what));
  changed();
}

// Each row comes from the caller's own ends, and the target is not asked whether it runs, so a
// reader has to look at `up` as well. A stopped server's row and the diagonal keep the initial
// kCut.
GroupLinks ServerGrp::Links() {
  GroupLinks out;
  out.up.assign(n_, false);
  out.link.assign(n_, std::vector<Link>(n_, Link::kCut));
  util::MutexLock l(&mu_);
  for (int i = 0; i < n_; i++) {
    if (srvs_[i]->Services().empty()) continue;
    out.up[i] = true;
    std::vector<labrpc::Network::EndState> ends = net_->GetEndStates(srvs_[i]->EndNames());
    for (int j = 0; j < n_; j++) {
      if (j == i || !ends[j].requests) continue;
      out.link[i][j] = ends[j].replies ? Link::kBoth : Link::kRequestsOnly;
    }
  }
  return out;
}

// Holds a single callback: a later call replaces the earlier one, and an empty function ends the
// watching.
void ServerGrp::WatchChanges(std::function<void()> fn) {
  util::MutexLock l(&mu_);
  watch_ = std::move(fn);
}

// The callback is copied under the mutex and called without it, so it may itself call Links or
// other methods that lock mu_. Callers must have released mu_ before they get here.
void ServerGrp::changed() {
  std::function<void()> fn;
  {
    util::MutexLock l(&mu_);
    fn = watch_;
  }
  if (fn) fn();
}

// The largest state of one server, not the sum: sizes 100, 250 and 80 give 250. Stopped servers
// count with the copy kept at shutdown, and slots that never ran are skipped.
int ServerGrp::LogSize() {
  util::MutexLock l(&mu_);
  int n = 0;
  for (auto& s : srvs_) {
    if (auto p = s->Saved()) n = std::max(n, p->RaftStateSize());
  }
  return n;
}

int ServerGrp::SnapshotSize() {
  util::MutexLock l(&mu_);
  int n = 0;
  for (auto& s : srvs_) {
    if (auto p = s->Saved()) n = std::max(n, p->SnapshotSize());
  }
  return n;
}

int ServerGrp::RpcCount(int i) { return net_->GetCount(ServerName(gid_, i)); }

// ---- Groups ----

Groups::Groups(std::shared_ptr<labrpc::Network> net, std::shared_ptr<Timeline> timeline)
    : net_(std::move(net)), timeline_(std::move(timeline)) {}

// Creates the records without starting a server. A group already stored under this gid is replaced
// in the map, but lives on for as long as others hold a pointer to it.
void Groups::MakeGroup(Tgid gid, int nsrv, FstartServer mks) {
  auto grp = std::make_shared<ServerGrp>(net_, gid, nsrv, std::move(mks), timeline_);
  util::MutexLock l(&mu_);
  grps_[gid] = std::move(grp);
}

std::shared_ptr<ServerGrp> Groups::lookupGroup(Tgid gid) {
  util::MutexLock l(&mu_);
  auto it = grps_.find(gid);
  return it == grps_.end() ? nullptr : it->second;
}

// Drops only the map's reference; no service is killed here.
void Groups::erase(Tgid gid) {
  util::MutexLock l(&mu_);
  grps_.erase(gid);
}

void Groups::cleanup() {
  util::MutexLock l(&mu_);
  for (auto& [gid, grp] : grps_) {
    std::vector<std::shared_ptr<Server>> srvs;
    {
      // The slots are copied so that the kills below run without the group's mutex. The mutex of
      // Groups stays held throughout, so lookupGroup waits until all are done. The groups
      // themselves remain in the map.
      util::MutexLock gl(&grp->mu_);
      srvs = grp->srvs_;
    }
    for (auto& s : srvs) s->killServices();
  }
}

}  // namespace tester
