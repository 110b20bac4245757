/*
 * Registers this peer under the name "event-driven", by which the conformance tests look it up.
 */
#include "raft-state-machine1/api.h"
#include "raftapi/registry.h"

RAFTAPI_REGISTER_IMPLEMENTATION({
    .name = "event-driven",
    .description = "one event-loop thread owns the protocol state",
    .make = raftsm::Make,
    .decodeFailure = "readPersist: decode failed",
    .layout = raftapi::kEventDrivenLayout,
});
