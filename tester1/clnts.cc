/*
 * Gives each test client its own named ends on the network and switches them on and off to control
 * which servers it reaches. Clnts makes and tracks the clients; a Clnt makes an end at the first
 * call to a server and reuses it for later ones. The allowed list and the state of the existing
 * ends change together under the client's mutex, so an end made later follows the same rule as the
 * earlier ones.
 */
#include "tester1/clnts.h"

#include <algorithm>

#include "util/rand.h"

namespace tester {

std::string Randstring(int n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (n <= 0) return "";
  // 2n random bytes encode to well over n characters; only the first n are kept.
  std::string raw(2 * static_cast<size_t>(n), '\0');
  util::SecureRandomBytes(raw.data(), raw.size());
  std::string out;
  out.reserve(raw.size() * 4 / 3 + 4);
  // Three bytes give four characters. For n = 20, 40 bytes are drawn and five groups fill the
  // name; for n = 5, two groups give 8 characters, cut to 5 below.
  for (size_t i = 0; i + 2 < raw.size() && out.size() < static_cast<size_t>(n); i += 3) {
    uint32_t v = (static_cast<uint8_t>(raw[i]) << 16) | (static_cast<uint8_t>(raw[i + 1]) << 8) |
                 static_cast<uint8_t>(raw[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // For n < 2 the loop above sees fewer than three bytes; draw from whole bytes instead.
  while (out.size() < static_cast<size_t>(n)) {
    uint8_t b;
    util::SecureRandomBytes(&b, 1);
    out.push_back(kAlphabet[b & 63]);
  }
  out.resize(n);
  return out;
}

Clnt::Clnt(std::shared_ptr<labrpc::Network> net, std::optional<std::vector<std::string>> srvs)
    : net_(std::move(net)), srvs_(std::move(srvs)) {}

std::shared_ptr<labrpc::ClientEnd> Clnt::makeEnd(const std::string& server, CallWatch* watch) {
  util::MutexLock l(&mu_);
  // Copied under the lock so that Call can run the watch without holding it.
  if (watch != nullptr) *watch = watch_;
  auto it = ends_.find(server);
  if (it != ends_.end()) return it->second.end;
  std::string name = Randstring(20);
  auto end = net_->MakeEnd(name);
  net_->Connect(name, server);
  // The list is read and the end stored under one lock, so a concurrent ConnectAll or
  // DisconnectAll either finds this end in ends_ or has already changed the list.
  net_->Enable(name, allowedL(server));
  ends_.emplace(server, End{name, end});
  return end;
}

bool Clnt::allowedL(const std::string& server) {
  if (!srvs_) return true;
  return std::find(srvs_->begin(), srvs_->end(), server) != srvs_->end();
}

void Clnt::WatchCalls(CallWatch watch) {
  util::MutexLock l(&mu_);
  watch_ = std::move(watch);
}

bool Clnt::Allows(const std::string& server) {
  util::MutexLock l(&mu_);
  return !removed_ && allowedL(server);
}

void Clnt::ConnectAll() {
  util::MutexLock l(&mu_);
  for (const auto& [server, e] : ends_) net_->Enable(e.name, true);
  srvs_.reset();
}

void Clnt::DisconnectAll() {
  util::MutexLock l(&mu_);
  for (const auto& [server, e] : ends_) net_->Enable(e.name, false);
  // An empty list allows no server, whereas the reset() in ConnectAll leaves nullopt, which allows
  // every one.
  srvs_.emplace();
}

void Clnt::remove() {
  util::MutexLock l(&mu_);
  if (removed_) return;
  removed_ = true;
  for (const auto& [server, e] : ends_) net_->DeleteEnd(e.name);
}

Clnts::Clnts(std::shared_ptr<labrpc::Network> net) : net_(std::move(net)) {}

std::shared_ptr<Clnt> Clnts::MakeClient() { return makeClient(std::nullopt); }

std::shared_ptr<Clnt> Clnts::MakeClientTo(const std::vector<std::string>& srvs) { return makeClient(srvs); }

std::shared_ptr<Clnt> Clnts::makeClient(std::optional<std::vector<std::string>> srvs) {
  auto clnt = std::make_shared<Clnt>(net_, std::move(srvs));
  util::MutexLock l(&mu_);
  // After cleanup the client is not tracked: its calls go to a network that is shut down.
  if (!closed_) clerks_.insert(clnt);
  return clnt;
}

void Clnts::DeleteClient(const std::shared_ptr<Clnt>& clnt) {
  util::MutexLock l(&mu_);
  auto it = clerks_.find(clnt);
  if (it == clerks_.end()) return;
  clnt->remove();
  clerks_.erase(it);
}

void Clnts::cleanup() {
  util::MutexLock l(&mu_);
  for (const auto& c : clerks_) c->remove();
  clerks_.clear();
  // Set under the same lock as the clearing: a concurrent makeClient either inserted its client in
  // time to be removed here, or sees closed_ and does not insert it.
  closed_ = true;
}

}  // namespace tester
