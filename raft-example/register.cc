#include "raft-example/example.h"
#include "raftapi/registry.h"

RAFTAPI_REGISTER_IMPLEMENTATION("example", "tests only: the lock-based peer behind a forwarding wrapper",
                                raftexample::Make);
