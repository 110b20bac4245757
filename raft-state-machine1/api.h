// The event-driven Raft peer's entry point. Make is interchangeable with the lock-based
// peer's: the same arguments, the same interface, the same RPC service name ("Raft").
#ifndef RAFT_STATE_MACHINE1_API_H_
#define RAFT_STATE_MACHINE1_API_H_

#include "raft-state-machine1/raft.h"

#endif  // RAFT_STATE_MACHINE1_API_H_
