#include "raft-state-machine1/api.h"
#include "raftapi/registry.h"

RAFTAPI_REGISTER_IMPLEMENTATION("event-driven", "one event-loop thread owns the protocol state",
                                raftsm::Make);
