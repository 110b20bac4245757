// The Raft benchmarks (raftapi/raft_benchmarks.h) on the lock-based peer.
#include "raft1/raft.h"
#include "raftapi/raft_benchmarks.h"
#include "raftapi/raft_testing.h"

namespace {
const raftapi::test::Impl kLockBased{"LockBased", raft::Make, "Raft readPersist() Decode() failed",
                                     raftapi::test::kLockBasedLayout};
}  // namespace

int main(int argc, char** argv) {
  raftapi::test::RegisterRaftBenchmarks(kLockBased);
  return raftapi::test::RunBenchmarks(argc, argv);
}
