// The command-line flag of the lock-based peer's package.
#ifndef RAFT1_SERVER_H_
#define RAFT1_SERVER_H_

#include <atomic>

namespace raft {

// "use-raft-state-machine" (default true, usage "raft-state-machine"): defined at start-up in
// every program that links the peer, so that command lines carrying it parse; nothing reads
// it. The implementation is chosen by the replicated state machine's own flag. Returns the
// flag, defining it on the first call.
std::atomic<bool>* UseRaftStateMachineFlag();

}  // namespace raft

#endif  // RAFT1_SERVER_H_
