/*
 * Registers the lock-based peer with its factory, decode-failure message and state layout under
 * one name.
 */
#include "raft1/raft.h"
#include "raftapi/registry.h"

RAFTAPI_REGISTER_IMPLEMENTATION({
    .name = "lock-based",
    .description = "one mutex, a ticker thread and an apply thread",
    .make = raft::Make,
    .decodeFailure = "Raft readPersist() Decode() failed",
    .layout = raftapi::kLockBasedLayout,
});
