// labrpc: the simulated RPC network that carries every call of the system inside one process,
// deciding for each call whether and when its request and its reply arrive.
#ifndef LABRPC_LABRPC_H_
#define LABRPC_LABRPC_H_

#include <atomic>
#include <boost/describe.hpp>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/internal/service.h"
#include "util/clock.h"
#include "util/fatal.h"
#include "util/mutex.h"
#include "util/textform.h"
#include "util/thread_annotations.h"

namespace labrpc {

struct ReqMsg {
  std::string endname;
  std::string svcMeth;  // "Service.Method"
  std::type_index argsType = std::type_index(typeid(void));
  std::string args;  // encoded by a fresh encoder
};

struct ReplyMsg {
  bool ok = false;
  std::string reply;  // encoded reply record; empty when !ok
};

// Encoded bytes that several holders share without copying them (a reply, which the caller
// decodes and an observer may keep). Immutable.
using SharedBytes = std::shared_ptr<const std::string>;

// One receiver object whose handlers can be called by name. A handler is a public, described
// member function whose name begins with a capital letter, of the form
// `void Name(const Args* args, Reply* reply)` (or with a non-const Args*), with any qualifiers.
class Service {
 public:
  using Handler = internal::Handler;

  Service(std::string name, std::shared_ptr<void> rcvr, std::map<std::string, Handler> methods)
      : name_(std::move(name)), rcvr_(std::move(rcvr)), methods_(std::move(methods)) {}

  const std::string& name() const { return name_; }
  std::vector<std::string> MethodNames() const;

  // Decodes the arguments into a fresh record, runs the handler with a fresh zero reply, and
  // returns the encoded reply. An unknown method ends the process.
  ReplyMsg dispatch(const std::string& methname, const ReqMsg& req) const;

 private:
  const std::string name_;
  const std::shared_ptr<void> rcvr_;  // keeps the receiver alive while registered
  const std::map<std::string, Handler> methods_;
};

// Wraps a receiver: its name is T's unqualified type name ("Raft", "KVServer"); its handlers
// are the handler-shaped public member functions described with BOOST_DESCRIBE_CLASS, whatever
// their qualifiers (const, noexcept, ...). Other described functions (Kill, GetState, ...) are
// skipped silently. A receiver with a handler-shaped function that may only run on an expiring
// object (`&&`) is refused at compile time: the service's shared receiver never is one.
template <class T>
std::shared_ptr<Service> MakeService(std::shared_ptr<T> rcvr) {
  static_assert(internal::EveryHandlerCallable<T>(),
                "a handler-shaped member function qualified && can never run on a service's receiver");
  auto methods = internal::CollectHandlers(rcvr.get());
  return std::make_shared<Service>(internal::ShortTypeName(util::TypeName<T>()), std::shared_ptr<void>(rcvr),
                                   std::move(methods));
}

// The RPC server object of one simulated server: a set of services.
class Server {
 public:
  void AddService(std::shared_ptr<Service> svc) EXCLUDES(mu_);
  // Called by the network on a handler thread of its own, possibly many at once.
  ReplyMsg dispatch(const ReqMsg& req) EXCLUDES(mu_);
  int GetCount() EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::map<std::string, std::shared_ptr<Service>> services_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
};

std::shared_ptr<Server> MakeServer();

class Network;

// What the network did with one call.
enum class Fate {
  kReplied,      // the reply reached the caller
  kCut,          // the end was disabled or wired to no server: failed after a wait
  kDown,         // no server was registered under the end's server name: failed after a wait
  kRequestLost,  // lost on the way to the server
  kServerDied,   // the server went away while its handler ran: the reply was dropped
  kReplyLost,    // the handler ran; its reply was lost on the way back
  kRepliesCut,   // the handler ran; the end carries requests only (CutReplies), so no reply came
  kReplayed,     // a duplicate of an earlier request, delivered again; its reply goes nowhere
  kShutDown,     // the network was shut down before or while the call ran
};
// "replied", "cut", "down", ...
const char* FateName(Fate f);
std::ostream& operator<<(std::ostream& os, Fate f);

// How one call ended, as an observer is told.
struct CallEnd {
  Fate fate = Fate::kReplied;
  util::Duration delayed{0};   // spent on the way to the server, or waiting before a failure
  util::Duration heldBack{0};  // the reply was held back this long before it was delivered
  SharedBytes reply;           // the encoded reply when fate is kReplied; else null
};

// Sees every call that enters a network, and how it ends. Both calls run on the caller's
// thread (Ended for a duplicate on the thread that delivered the original), without any lock
// of the network held: they must be thread-safe and cheap, since every request makes them. An
// observer may keep the request and the reply it is handed: neither changes afterwards.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // A call enters the network on req->endname, which is wired to servername ("" if to none).
  // Returns a token for Ended, or 0 to hear nothing more of this call.
  virtual uint64_t Sent(const std::shared_ptr<const ReqMsg>& req, const std::string& servername) = 0;
  virtual void Ended(uint64_t token, const CallEnd& end) = 0;
};

// A caller's end of the network. Shared by its users; thread-safe.
class ClientEnd {
 public:
  ClientEnd(std::string endname, std::shared_ptr<Network> net)
      : endname_(std::move(endname)), net_(std::move(net)) {}

  // Sends one request and waits for its outcome. On true, *reply holds the decoded reply; on
  // false it is left untouched (callers pass a freshly zeroed record).
  template <class A, class R>
  bool Call(std::string_view svcMeth, const A& args, R* reply) {
    std::string bytes;
    bytes.reserve(internal::kEncodedReserve);
    labgob::LabEncoder enc(&bytes);
    if (labgob::Error err = enc.Encode(args)) util::Fatal("ClientEnd.Call(): encode args: {}", err);
    SharedBytes rep = CallBytes(std::string(svcMeth), std::type_index(typeid(A)), std::move(bytes));
    if (rep == nullptr) return false;
    labgob::LabDecoder dec(*rep);
    if (labgob::Error err = dec.Decode(reply)) util::Fatal("ClientEnd.Call(): decode reply: {}\n", err);
    return true;
  }

  const std::string& endname() const { return endname_; }

 private:
  // The encoded reply; null when the call failed.
  SharedBytes CallBytes(std::string svcMeth, std::type_index argsType, std::string args);

  const std::string endname_;
  const std::shared_ptr<Network> net_;
};

// The network of one scenario. All operations are thread-safe.
//
// A caller holds a ClientEnd; the Network maps each end to the name of the server it is wired
// to, and each server name to the RPC Server currently registered under it. For every call the
// network decides whether the request reaches the server, how long it takes, whether the reply
// comes back and whether it comes back late, and it answers calls on unusable ends and to
// removed servers with a failure. Call returns true with the handler's reply decoded into the
// caller's record, or false: the call was lost and may or may not have executed.
//
// The calling thread carries its own request through the network (it waits for the outcome in
// any case), and the handler runs on a pool thread of its own, so no request ever waits for
// another and many handlers of one server run at once.
class Network : public std::enable_shared_from_this<Network> {
 public:
  // Shuts the network down: calls that have not yet entered it return false at once.
  void Cleanup() EXCLUDES(mu_);

  void Reliable(bool yes) EXCLUDES(mu_);
  bool IsReliable() EXCLUDES(mu_);
  void LongReordering(bool yes) EXCLUDES(mu_);
  bool IsLongReordering() EXCLUDES(mu_);
  void LongDelays(bool yes) EXCLUDES(mu_);
  bool IsLongDelays() EXCLUDES(mu_);
  // Off by default. When on, now and then a request that reached a server is followed there
  // by a duplicate of one of the few requests that server received before it, as a network
  // that delivers an old packet late: its handler runs again, on the server now registered
  // under that name, and its reply goes nowhere. A duplicate travels only while the end that
  // sent the original is enabled, so partitions still hold.
  void Replay(bool yes) EXCLUDES(mu_);
  // Duplicates delivered so far.
  int GetReplayCount() const { return replays_.load(); }

  // Creates a disabled, unconnected end. A name already in use ends the process.
  std::shared_ptr<ClientEnd> MakeEnd(const std::string& endname) EXCLUDES(mu_);
  void DeleteEnd(const std::string& endname) EXCLUDES(mu_);
  void AddServer(const std::string& servername, std::shared_ptr<Server> server) EXCLUDES(mu_);
  void DeleteServer(const std::string& servername) EXCLUDES(mu_);
  void Connect(const std::string& endname, const std::string& servername) EXCLUDES(mu_);
  // An enabled end carries requests and replies; a disabled one neither. Either way a cut of
  // its replies ends.
  void Enable(const std::string& endname, bool enabled) EXCLUDES(mu_);
  // A one-way cut: while on, a request on the enabled end still reaches its server and runs,
  // but its reply is lost, so the caller hears nothing back (Call returns false, as after a
  // lost reply). With the ends toward a server disabled, that server can send but not receive.
  void CutReplies(const std::string& endname, bool cut) EXCLUDES(mu_);
  // What each named end carries now (an unknown end: nothing).
  struct EndState {
    bool requests = false;
    bool replies = false;
  };
  std::vector<EndState> GetEndStates(const std::vector<std::string>& endnames) EXCLUDES(mu_);

  // The request count of the server registered under servername (0 if there is none).
  int GetCount(const std::string& servername) EXCLUDES(mu_);
  int GetTotalCount() const { return count_.load(); }
  int64_t GetTotalBytes() const { return bytes_.load(); }

 private:
  friend class ClientEnd;
  friend std::shared_ptr<Network> MakeNetwork(std::shared_ptr<CallObserver> observer);
  explicit Network(std::shared_ptr<CallObserver> observer) : observer_(std::move(observer)) {}

  // One call: its reply, or null when it failed. The request is shared with the handler's
  // thread, which may outlive the call, and with the observer.
  SharedBytes processReq(std::shared_ptr<const ReqMsg> req) EXCLUDES(mu_);
  // processReq's journey of one call, telling *end what befell it (but for its reply).
  SharedBytes carry(const std::shared_ptr<const ReqMsg>& shared, bool enabled, bool reliable,
                    bool longReordering, const std::optional<std::string>& servername,
                    const std::shared_ptr<Server>& server, CallEnd* end) EXCLUDES(mu_);
  bool isServerDead(const std::string& endname, const std::string& servername, const Server* server)
      EXCLUDES(mu_);
  bool repliesCut(const std::string& endname) EXCLUDES(mu_);
  // With replay on: remembers req, delivered to servername, and now and then delivers an
  // earlier request to that server again.
  void replayAfter(const std::shared_ptr<const ReqMsg>& req, const std::string& servername) EXCLUDES(mu_);

  util::Mutex mu_;
  bool reliable_ GUARDED_BY(mu_) = true;
  bool longDelays_ GUARDED_BY(mu_) = false;
  bool longReordering_ GUARDED_BY(mu_) = false;
  std::atomic<bool> replay_{false};               // read without mu_ on every request
  const std::shared_ptr<CallObserver> observer_;  // null: nobody
  // By end or server name: looked up on every request, never iterated.
  template <class V>
  using NameMap = std::unordered_map<std::string, V>;
  NameMap<std::deque<std::shared_ptr<const ReqMsg>>> recent_ GUARDED_BY(mu_);  // server -> its last requests
  NameMap<bool> ends_ GUARDED_BY(mu_);                                         // the names of live ends
  NameMap<bool> enabled_ GUARDED_BY(mu_);
  std::set<std::string> repliesCut_ GUARDED_BY(mu_);          // enabled ends whose replies are lost
  std::atomic<bool> anyRepliesCut_{false};                    // set by the first cut, never cleared
  NameMap<std::shared_ptr<Server>> servers_ GUARDED_BY(mu_);  // null: removed
  NameMap<std::optional<std::string>> connections_ GUARDED_BY(mu_);
  std::atomic<bool> done_{false};
  std::atomic<int32_t> count_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int> replays_{0};
};

// A network that tells observer (when not null) of every call.
std::shared_ptr<Network> MakeNetwork(std::shared_ptr<CallObserver> observer = nullptr);

}  // namespace labrpc

#endif  // LABRPC_LABRPC_H_
