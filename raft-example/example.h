// A third Raft implementation, for tests only: the lock-based peer behind a forwarding
// wrapper. It exists to show, and to keep working, what adding an implementation takes: a
// folder with a library declared by lab_raft_implementation() in CMake, one registration
// line (register.cc), and one line instantiating the conformance bench (example_test.cc).
// Every suite, the stress runner and the Raft bench then run it with --raft=example.
#ifndef RAFT_EXAMPLE_EXAMPLE_H_
#define RAFT_EXAMPLE_EXAMPLE_H_

#include <memory>

#include "raftapi/raftapi.h"

namespace raftexample {

// Same arguments, interface and RPC service ("Raft") as every other implementation.
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);

}  // namespace raftexample

#endif  // RAFT_EXAMPLE_EXAMPLE_H_
