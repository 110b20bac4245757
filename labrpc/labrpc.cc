#include "labrpc/labrpc.h"

#include <ostream>

#include "util/clock.h"
#include "util/rand.h"
#include "util/threads.h"

namespace labrpc {

namespace {
// A call on an end that is disabled or leads nowhere fails after a random time below one of
// these bounds, in milliseconds: the first normally, the second with long delays on.
constexpr int64_t kDeadEndFailMs = 100;
constexpr int64_t kDeadEndFailLongMs = 7000;
// An unreliable network delays each request by a random time below this bound, in
// milliseconds, and loses requests and replies, each this often per thousand.
constexpr int64_t kUnreliableDelayMs = 27;
constexpr int64_t kUnreliableLossPerMille = 100;
// How often a caller waiting for a handler checks whether the handler's server died.
constexpr util::Duration kDeadServerPoll = util::milliseconds(100);
// With long reordering on: kHeldBackOf of every kHeldBackPer replies are held back, each for
// kHeldBackMinMs plus a random time below a random bound below kHeldBackSpreadMs.
constexpr int64_t kHeldBackOf = 600;
constexpr int64_t kHeldBackPer = 900;
constexpr int64_t kHeldBackMinMs = 200;
constexpr int64_t kHeldBackSpreadMs = 2000;
// With replay on: how many of a server's latest requests may come again, and how often (per
// thousand requests) one does.
constexpr size_t kReplayWindow = 8;
constexpr int64_t kReplayPerMille = 100;
}  // namespace

namespace internal {
std::string ShortTypeName(std::string qualified) {
  auto pos = qualified.rfind("::");
  return pos == std::string::npos ? qualified : qualified.substr(pos + 2);
}
}  // namespace internal

std::vector<std::string> Service::MethodNames() const {
  std::vector<std::string> names;
  for (const auto& [name, h] : methods_) names.push_back(name);
  return names;
}

ReplyMsg Service::dispatch(const std::string& methname, const ReqMsg& req) const {
  auto it = methods_.find(methname);
  if (it == methods_.end()) {
    util::Fatal("labrpc.Service.dispatch(): unknown method {} in {}; expecting one of {}\n", methname,
                req.svcMeth, util::GoV(MethodNames()));
  }
  return ReplyMsg{true, it->second(req.args)};
}

std::shared_ptr<Server> MakeServer() { return std::make_shared<Server>(); }

void Server::AddService(std::shared_ptr<Service> svc) {
  util::MutexLock l(&mu_);
  services_[svc->name()] = std::move(svc);
}

ReplyMsg Server::dispatch(const ReqMsg& req) {
  std::shared_ptr<Service> svc;
  std::string svcname, methname;
  {
    util::MutexLock l(&mu_);
    ++count_;
    auto dot = req.svcMeth.rfind('.');
    svcname = dot == std::string::npos ? req.svcMeth : req.svcMeth.substr(0, dot);
    methname = dot == std::string::npos ? "" : req.svcMeth.substr(dot + 1);
    auto it = services_.find(svcname);
    if (it != services_.end()) svc = it->second;
  }
  if (svc == nullptr) {
    std::vector<std::string> known;
    {
      util::MutexLock l(&mu_);
      for (const auto& [name, s] : services_) known.push_back(name);
    }
    util::Fatal("labrpc.Server.dispatch(): unknown service {} in {}.{}; expecting one of {}\n", svcname,
                svcname, methname, util::GoV(known));
  }
  return svc->dispatch(methname, req);
}

int Server::GetCount() {
  util::MutexLock l(&mu_);
  return count_;
}

std::shared_ptr<Network> MakeNetwork(std::shared_ptr<CallObserver> observer) {
  return std::shared_ptr<Network>(new Network(std::move(observer)));
}

SharedBytes ClientEnd::CallBytes(std::string svcMeth, std::type_index argsType, std::string args) {
  return net_->processReq(
      std::make_shared<const ReqMsg>(ReqMsg{endname_, std::move(svcMeth), argsType, std::move(args)}));
}

void Network::Cleanup() {
  done_.store(true);
  // Nothing can reach a server any more; dropping them ends the reference cycle between the
  // network, its servers' services and the ends those services hold.
  NameMap<std::shared_ptr<Server>> servers;
  {
    util::MutexLock l(&mu_);
    servers.swap(servers_);
  }
}

const char* FateName(Fate f) {
  switch (f) {
    case Fate::kReplied:
      return "replied";
    case Fate::kCut:
      return "cut";
    case Fate::kDown:
      return "down";
    case Fate::kRequestLost:
      return "request lost";
    case Fate::kServerDied:
      return "server died";
    case Fate::kReplyLost:
      return "reply lost";
    case Fate::kRepliesCut:
      return "replies cut";
    case Fate::kReplayed:
      return "replayed";
    case Fate::kShutDown:
      return "shut down";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, Fate f) { return os << FateName(f); }

void Network::Reliable(bool yes) {
  util::MutexLock l(&mu_);
  reliable_ = yes;
}
bool Network::IsReliable() {
  util::MutexLock l(&mu_);
  return reliable_;
}
void Network::LongReordering(bool yes) {
  util::MutexLock l(&mu_);
  longReordering_ = yes;
}
bool Network::IsLongReordering() {
  util::MutexLock l(&mu_);
  return longReordering_;
}
void Network::LongDelays(bool yes) {
  util::MutexLock l(&mu_);
  longDelays_ = yes;
}
bool Network::IsLongDelays() {
  util::MutexLock l(&mu_);
  return longDelays_;
}
void Network::Replay(bool yes) {
  util::MutexLock l(&mu_);
  replay_.store(yes);
  if (!yes) recent_.clear();
}

void Network::replayAfter(const std::shared_ptr<const ReqMsg>& req, const std::string& servername) {
  if (!replay_.load()) return;  // the default: nothing kept, no lock taken
  std::shared_ptr<const ReqMsg> old;
  std::shared_ptr<Server> server;
  {
    util::MutexLock l(&mu_);
    if (!replay_.load()) return;
    std::deque<std::shared_ptr<const ReqMsg>>& recent = recent_[servername];
    if (!recent.empty() && util::RandIntn(1000) < kReplayPerMille) {
      const std::shared_ptr<const ReqMsg>& pick =
          recent[static_cast<size_t>(util::RandIntn(static_cast<int64_t>(recent.size())))];
      auto e = enabled_.find(pick->endname);
      auto s = servers_.find(servername);
      if (e != enabled_.end() && e->second && s != servers_.end() && s->second != nullptr) {
        old = pick;
        server = s->second;
      }
    }
    recent.push_back(req);
    if (recent.size() > kReplayWindow) recent.pop_front();
  }
  if (!old || done_.load()) return;
  replays_.fetch_add(1);
  if (observer_ != nullptr) {
    if (uint64_t token = observer_->Sent(old, servername); token != 0) {
      observer_->Ended(token, CallEnd{Fate::kReplayed});
    }
  }
  util::Go([server = std::move(server), old = std::move(old)] { server->dispatch(*old); });
}

std::shared_ptr<ClientEnd> Network::MakeEnd(const std::string& endname) {
  util::MutexLock l(&mu_);
  if (ends_.count(endname)) util::Fatal("MakeEnd: {} already exists\n", endname);
  auto e = std::make_shared<ClientEnd>(endname, shared_from_this());
  ends_[endname] = true;
  enabled_[endname] = false;
  connections_[endname] = std::nullopt;
  return e;
}

void Network::DeleteEnd(const std::string& endname) {
  util::MutexLock l(&mu_);
  if (!ends_.count(endname)) util::Fatal("DeleteEnd: {} doesn't exist\n", endname);
  ends_.erase(endname);
  enabled_.erase(endname);
  repliesCut_.erase(endname);
  connections_.erase(endname);
}

void Network::AddServer(const std::string& servername, std::shared_ptr<Server> server) {
  util::MutexLock l(&mu_);
  if (done_.load()) return;  // shut down: nothing will be delivered again
  servers_[servername] = std::move(server);
}

void Network::DeleteServer(const std::string& servername) {
  std::shared_ptr<Server> old;
  util::MutexLock l(&mu_);
  auto it = servers_.find(servername);
  if (it != servers_.end()) old.swap(it->second);
  l.Unlock();  // the old server (and what it holds) is released outside mu_
}

void Network::Connect(const std::string& endname, const std::string& servername) {
  util::MutexLock l(&mu_);
  connections_[endname] = servername;
}

void Network::Enable(const std::string& endname, bool enabled) {
  util::MutexLock l(&mu_);
  enabled_[endname] = enabled;
  repliesCut_.erase(endname);
}

void Network::CutReplies(const std::string& endname, bool cut) {
  util::MutexLock l(&mu_);
  if (cut) {
    repliesCut_.insert(endname);
    anyRepliesCut_.store(true);
  } else {
    repliesCut_.erase(endname);
  }
}

std::vector<Network::EndState> Network::GetEndStates(const std::vector<std::string>& endnames) {
  util::MutexLock l(&mu_);
  std::vector<EndState> out;
  out.reserve(endnames.size());
  for (const std::string& name : endnames) {
    auto e = enabled_.find(name);
    const bool enabled = e != enabled_.end() && e->second;
    out.push_back({enabled, enabled && repliesCut_.count(name) == 0});
  }
  return out;
}

bool Network::repliesCut(const std::string& endname) {
  if (!anyRepliesCut_.load()) return false;  // the common case, without the lock
  util::MutexLock l(&mu_);
  return repliesCut_.count(endname) != 0;
}

int Network::GetCount(const std::string& servername) {
  util::MutexLock l(&mu_);
  auto it = servers_.find(servername);
  if (it == servers_.end() || it->second == nullptr) return 0;
  return it->second->GetCount();
}

bool Network::isServerDead(const std::string& endname, const std::string& servername, const Server* server) {
  util::MutexLock l(&mu_);
  auto e = enabled_.find(endname);
  if (e == enabled_.end() || !e->second) return true;
  auto s = servers_.find(servername);
  return s == servers_.end() || s->second.get() != server;
}

namespace {
// The meeting point of a caller and the handler thread of its request; shared by both, and
// once done by whoever holds its reply (the SharedBytes the call returns point into it).
struct PendingCall {
  util::Mutex mu;
  util::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  ReplyMsg reply GUARDED_BY(mu);
};
}  // namespace

SharedBytes Network::processReq(std::shared_ptr<const ReqMsg> shared) {
  const ReqMsg& req = *shared;
  if (done_.load()) return nullptr;
  count_.fetch_add(1);
  bytes_.fetch_add(static_cast<int64_t>(req.args.size()));

  bool enabled = false, reliable = true, longReordering = false;
  std::optional<std::string> servername;
  std::shared_ptr<Server> server;
  {
    util::MutexLock l(&mu_);
    auto e = enabled_.find(req.endname);
    enabled = e != enabled_.end() && e->second;
    auto c = connections_.find(req.endname);
    if (c != connections_.end()) servername = c->second;
    if (servername) {
      auto s = servers_.find(*servername);
      if (s != servers_.end()) server = s->second;
    }
    reliable = reliable_;
    longReordering = longReordering_;
  }
  CallObserver* const obs = observer_.get();
  if (obs == nullptr) {
    CallEnd end;
    return carry(shared, enabled, reliable, longReordering, servername, server, &end);
  }
  const uint64_t token = obs->Sent(shared, servername.value_or(""));
  CallEnd end;
  SharedBytes reply = carry(shared, enabled, reliable, longReordering, servername, server, &end);
  if (token != 0) {
    if (end.fate == Fate::kReplied) end.reply = reply;
    obs->Ended(token, end);
  }
  return reply;
}

SharedBytes Network::carry(const std::shared_ptr<const ReqMsg>& shared, bool enabled, bool reliable,
                           bool longReordering, const std::optional<std::string>& servername,
                           const std::shared_ptr<Server>& server, CallEnd* end) {
  const ReqMsg& req = *shared;
  if (!(enabled && servername && server)) {
    // Unusable end: fail after a short (or, with long delays, a long) random time.
    int64_t ms = IsLongDelays() ? util::RandIntn(kDeadEndFailLongMs) : util::RandIntn(kDeadEndFailMs);
    util::SleepFor(util::milliseconds(ms));
    end->fate = enabled && servername ? Fate::kDown : Fate::kCut;
    end->delayed = util::milliseconds(ms);
    return nullptr;
  }

  if (!reliable) {
    const int64_t ms = util::RandIntn(kUnreliableDelayMs);
    util::SleepFor(util::milliseconds(ms));
    end->delayed = util::milliseconds(ms);
    if (util::RandIntn(1000) < kUnreliableLossPerMille) {  // lost before reaching the server
      end->fate = Fate::kRequestLost;
      return nullptr;
    }
  }

  auto call = std::make_shared<PendingCall>();
  util::Go([call, server, shared] {
    ReplyMsg r = server->dispatch(*shared);
    util::MutexLock l(&call->mu);
    call->reply = std::move(r);
    call->done = true;
    call->cv.SignalAll();
  });

  // Wait for the handler, checking every kDeadServerPoll whether its server died meanwhile: a
  // handler that never returns must not keep the caller of a dead server waiting. Once done,
  // the reply stays in the call, unchanged, and is handed on from there.
  bool replyOK = false;
  const std::string* reply = nullptr;
  PendingCall* c = call.get();
  {
    util::MutexLock l(&c->mu);
    for (;;) {
      if (c->done) {
        replyOK = true;
        reply = &c->reply.reply;
        break;
      }
      auto deadline = util::Now() + kDeadServerPoll;
      while (!c->done && util::Now() < deadline) c->cv.WaitUntil(&c->mu, deadline);
      if (c->done) continue;
      l.Unlock();
      bool dead = isServerDead(req.endname, *servername, server.get());
      l.Lock();
      if (dead) break;  // the handler finishes on its own; its result is dropped
    }
  }

  if (replyOK) replayAfter(shared, *servername);
  if (!replyOK || isServerDead(req.endname, *servername, server.get())) {
    end->fate = done_.load() ? Fate::kShutDown : Fate::kServerDied;
    return nullptr;
  }
  if (repliesCut(req.endname)) {  // a one-way cut: executed, nothing comes back
    end->fate = Fate::kRepliesCut;
    return nullptr;
  }
  if (!reliable && util::RandIntn(1000) < kUnreliableLossPerMille) {  // executed, reply lost
    end->fate = Fate::kReplyLost;
    return nullptr;
  }
  if (longReordering && util::RandIntn(kHeldBackPer) < kHeldBackOf) {
    int64_t r1 = util::RandIntn(kHeldBackSpreadMs);
    int64_t r2 = util::RandIntn(r1 + 1);
    util::SleepFor(util::milliseconds(kHeldBackMinMs + r2));
    end->heldBack = util::milliseconds(kHeldBackMinMs + r2);
  }
  bytes_.fetch_add(static_cast<int64_t>(reply->size()));
  end->fate = Fate::kReplied;
  return SharedBytes(std::move(call), reply);
}

}  // namespace labrpc
