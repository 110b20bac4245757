#include "raft-example/example.h"
#include "raftapi/registry.h"

// It saves what the lock-based peer it wraps saves, and fails as that peer fails on saved state
// that does not decode.
RAFTAPI_REGISTER_IMPLEMENTATION({
    .name = "example",
    .description = "tests only: the lock-based peer behind a forwarding wrapper",
    .make = raftexample::Make,
    .decodeFailure = "Raft readPersist() Decode() failed",
    .layout = raftapi::kLockBasedLayout,
});
