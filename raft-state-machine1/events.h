// The events of the event-driven peer: every input (service calls, incoming RPCs, replies to
// the peer's own RPCs, clock ticks) becomes one event on the peer's queue, and every output a
// handler wants (persist the state, send an RPC) is recorded as one event for the loop to
// perform when the handler returns.
#ifndef RAFT_STATE_MACHINE1_EVENTS_H_
#define RAFT_STATE_MACHINE1_EVENTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "labgob/labgob.h"
#include "raft-state-machine1/snapshotstate.h"
#include "raftapi/raftapi.h"
#include "util/chan.h"

namespace raftsm {

enum eventET : int {
  ETICK = 1,
  EGETSTATE = 2,
  ESTART = 3,
  ESNAPSHOT = 4,
  EVOTEREQ = 5,
  EVOTEREP = 6,
  EAPPENDREQ = 7,
  EAPPENDREP = 8,
  ESNAPSHOTREQ = 9,
  ESNAPSHOTREP = 10,
  EPERSIST = 11,
  ERPC = 12,
};

// The name of t ("ETICK", ...); any other value is an internal error that ends the process
// with "Unknown event %d".
std::string String(eventET t);

// What the queue carries.
class eventI {
 public:
  virtual ~eventI() = default;
  virtual eventET event() const = 0;
};

// The argument and reply records of one RPC exchange. For an incoming RPC they point at the
// handler's own records, which outlive the exchange because the handler waits until the loop
// releases it; for an outbound RPC they own the records.
using rpcArgs = std::variant<std::shared_ptr<const raftapi::RequestVoteArgs>,
                             std::shared_ptr<const raftapi::AppendEntriesArgs>,
                             std::shared_ptr<const raftapi::InstallSnapshotArgs>>;
using rpcReply =
    std::variant<std::shared_ptr<raftapi::RequestVoteReply>, std::shared_ptr<raftapi::AppendEntriesReply>,
                 std::shared_ptr<raftapi::InstallSnapshotReply>>;

// One RPC exchange. The arguments are never changed after they are built. An outbound
// exchange is used by its sending thread during the call and by the loop after the reply
// event arrives, never by both at once.
struct rpcT {
  // Incoming RPCs only: closed by the loop to release the waiting handler.
  std::shared_ptr<util::Chan<bool>> rpcCh;
  int peer = 0;        // destination of an outbound RPC; 0 for incoming ones
  std::string method;  // outbound RPCs only
  rpcArgs args;
  rpcReply reply;

  // "{rpc to %d: %v}": the peer, then the arguments' textual form.
  std::string String() const;
};

struct rpcEventT : eventI {
  rpcEventT(eventET kind, std::shared_ptr<rpcT> exchange) : t(kind), rpc(std::move(exchange)) {}
  eventET event() const override { return t; }
  // "{%v %v}": the kind's name, then the exchange.
  std::string String() const;

  eventET t;
  std::shared_ptr<rpcT> rpc;
};

struct startReply {
  int64_t index = 0;
  int64_t term = 0;
  bool ok = false;
};

// A call of the service (or a tick). The answer channel (EGETSTATE and ESTART only) holds one
// value, so the loop hands its answer to the waiting caller without waiting itself.
struct appEventT : eventI {
  appEventT(eventET kind, labgob::Any serviceCommand)
      : t(kind),
        appCh(kind == EGETSTATE || kind == ESTART ? std::make_shared<util::Chan<startReply>>(1) : nullptr),
        command(std::move(serviceCommand)) {}
  eventET event() const override { return t; }
  // "{%d %v}": the kind's number (also for kinds without a name), then the command.
  std::string String() const;

  eventET t;
  std::shared_ptr<util::Chan<startReply>> appCh;
  labgob::Any command;  // ESTART's command
  snapshot snap;        // ESNAPSHOT's snapshot record
};

struct persistEventT : eventI {
  eventET event() const override { return EPERSIST; }
};

using eventsT = std::vector<std::shared_ptr<eventI>>;

// The outputs recorded while one event is handled, by kind (EPERSIST and ERPC).
struct outEventsT {
  outEventsT() {
    out[EPERSIST];
    out[ERPC];
  }
  void add(eventET t, std::shared_ptr<eventI> e) { out[t].push_back(std::move(e)); }

  std::map<eventET, eventsT> out;
};

// Record constructors.
std::shared_ptr<rpcT> newRPC(int peer, std::string method, rpcArgs args, rpcReply reply);
std::shared_ptr<rpcEventT> newRPCEvent(eventET t, std::shared_ptr<rpcT> rpc);
std::shared_ptr<appEventT> newAppEvent(eventET t, labgob::Any command);

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_EVENTS_H_
