// The Raft implementations a program can run, by name: each registers itself once
// (RAFTAPI_REGISTER_IMPLEMENTATION), and --raft=NAME chooses the one every replicated state
// machine (and every bench that asks for the selected one) runs.
#ifndef RAFTAPI_REGISTRY_H_
#define RAFTAPI_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "raftapi/raftapi.h"

namespace raftapi {

// Builds one peer: the shape of every implementation's Make.
using MakeFn = std::function<std::shared_ptr<Raft>(
    const Peers& peers, int me, std::shared_ptr<tester::Persister> persister, ApplyCh applyCh)>;

// One implementation as it registers. Every field is required.
struct Implementation {
  std::string name;         // what --raft takes: letters, digits, '-' and '_'
  std::string description;  // one line for the flag's help
  MakeFn make;
  // The line Make writes before it ends the process with status 1, when the Raft-state slot it
  // is given does not decode.
  std::string decodeFailure;
  // How the Raft-state slot reads and writes, for the programs that check saved state.
  StateLayout layout;
};

// The implementation every program uses unless told otherwise.
inline constexpr std::string_view kDefaultImplementation = "lock-based";

// Adds an implementation. A second registration of one name, a name of other characters, or a
// field left empty ends the process. Returns true, so that it can initialise a static.
bool RegisterImplementation(Implementation impl);

// Every registered implementation, ordered by name.
std::vector<Implementation> Implementations();

// The implementation of that name; null if none is registered.
const Implementation* FindImplementation(std::string_view name);

// The name --raft selected (kDefaultImplementation when absent), and whether the command line
// gave --raft at all.
std::string SelectedName();
bool SelectionGiven();

// The implementation --raft selected. Ends the process if the name is unknown (possible only
// when the flags were never parsed).
const Implementation& Selected();

// "lock-based, event-driven, ...": the known names, for messages.
std::string KnownNames();

}  // namespace raftapi

#define RAFTAPI_CONCAT_INNER_(a, b) a##b
#define RAFTAPI_CONCAT_(a, b) RAFTAPI_CONCAT_INNER_(a, b)
// Registers an implementation at start-up: the argument is a braced raftapi::Implementation
// (designated initialisers read best). Use once, at namespace scope, in a source file of the
// implementation's folder that lab_raft_implementation() lists as its REGISTRATION, which
// links it into every program that links the implementation's library:
//
//   RAFTAPI_REGISTER_IMPLEMENTATION({
//       .name = "lock-based",
//       .description = "locks and a ticker thread",
//       .make = raft::Make,
//       .decodeFailure = "Raft readPersist() Decode() failed",
//       .layout = raftapi::kLockBasedLayout,
//   });
//
// An unknown --raft name is refused when the flags are parsed, with the list of known ones.
#define RAFTAPI_REGISTER_IMPLEMENTATION(...)                                         \
  [[maybe_unused]] static const bool RAFTAPI_CONCAT_(raftapiRegistered_, __LINE__) = \
      ::raftapi::RegisterImplementation(::raftapi::Implementation __VA_ARGS__)

#endif  // RAFTAPI_REGISTRY_H_
