#include "raft1/raft.h"
#include "raftapi/registry.h"

RAFTAPI_REGISTER_IMPLEMENTATION("lock-based", "one mutex, a ticker thread and an apply thread", raft::Make);
