/*
 * Builds the event and RPC records that pass through the peer's queue and output lists, and
 * renders them as text. An outbound RPC is made with newRPC and then wrapped by newRPCEvent under
 * its kind; the event's text nests the exchange's text, which nests that of the arguments.
 */
#include "raft-state-machine1/events.h"

#include <fmt/format.h>

#include "util/fatal.h"

namespace raftsm {

std::string String(eventET t) {
  // There is no default case: a value outside the enum falls out of the switch to the Fatal below.
  switch (t) {
    case ETICK:
      return "ETICK";
    case EGETSTATE:
      return "EGETSTATE";
    case ESTART:
      return "ESTART";
    case ESNAPSHOT:
      return "ESNAPSHOT";
    case EVOTEREQ:
      return "EVOTEREQ";
    case EVOTEREP:
      return "EVOTEREP";
    case EAPPENDREQ:
      return "EAPPENDREQ";
    case EAPPENDREP:
      return "EAPPENDREP";
    case ESNAPSHOTREQ:
      return "ESNAPSHOTREQ";
    case ESNAPSHOTREP:
      return "ESNAPSHOTREP";
    case EPERSIST:
      return "EPERSIST";
    case ERPC:
      return "ERPC";
  }
  util::Fatal("Unknown event {}\n", static_cast<int>(t));
}

std::string rpcT::String() const {
  // Each alternative of the variant is a shared_ptr that may be null, in which case there is no
  // object to ask for its text.
  std::string a = std::visit([](const auto& p) { return p ? p->String() : std::string("<nil>"); }, args);
  return fmt::format("{{rpc to {}: {}}}", peer, a);
}

std::string rpcEventT::String() const {
  // The raftsm:: qualifier is needed because the member String hides the free function of that
  // name.
  return fmt::format("{{{} {}}}", raftsm::String(t), rpc ? rpc->String() : std::string("<nil>"));
}

std::string appEventT::String() const {
  // Prints the number because the free String would end the process for a kind it does not know.
  return fmt::format("{{{} {}}}", static_cast<int>(t), command.String());
}

std::shared_ptr<rpcT> newRPC(int peer, std::string method, rpcArgs args, rpcReply reply) {
  // rpcCh stays null here, as nobody waits on an outbound exchange to be released.
  auto r = std::make_shared<rpcT>();
  r->peer = peer;
  r->method = std::move(method);
  r->args = std::move(args);
  r->reply = std::move(reply);
  return r;
}

std::shared_ptr<rpcEventT> newRPCEvent(eventET t, std::shared_ptr<rpcT> rpc) {
  return std::make_shared<rpcEventT>(t, std::move(rpc));
}

std::shared_ptr<appEventT> newAppEvent(eventET t, labgob::Any command) {
  return std::make_shared<appEventT>(t, std::move(command));
}

}  // namespace raftsm
