// raft_benchmarks: the Raft benchmarks (commit latency, re-election time, idle processor time;
// see raft_benchmarks.cc), registered for one implementation. The program raft_bench
// (raft_bench.cc) registers them for every implementation in the registry, or for the one
// --raft names, so a new implementation needs nothing here.
#ifndef RAFTAPI_RAFT_BENCHMARKS_H_
#define RAFTAPI_RAFT_BENCHMARKS_H_

#include "raftapi/raft_testing.h"

namespace raftapi::test {

// Registers every benchmark for impl, named "<benchmark>/<impl.name>". impl must outlive the run.
void RegisterRaftBenchmarks(const Impl& impl);

}  // namespace raftapi::test

#endif  // RAFTAPI_RAFT_BENCHMARKS_H_
