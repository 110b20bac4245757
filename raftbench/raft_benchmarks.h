// raft_benchmarks: the Raft benchmarks (commit latency, re-election time, idle processor time;
// see raft_benchmarks.cc), registered for one implementation. The program raft_bench
// (raft_bench.cc) registers them for every implementation in the registry, or for the one
// --raft names, so a new implementation needs nothing here.
#ifndef RAFTBENCH_RAFT_BENCHMARKS_H_
#define RAFTBENCH_RAFT_BENCHMARKS_H_

#include "raftbench/raft_testing.h"

namespace raftbench {

// Registers every benchmark for impl, named "<benchmark>/<impl.name>". impl must outlive the run.
void RegisterRaftBenchmarks(const Impl& impl);

// Takes --sim and --seed=N out of the command line (call it after benchmark::Initialize and
// before the program's own flags are parsed). With --sim the benchmarks run under the simulated
// scheduler, each a simulated run of its own from the seed (printed as "info: seed N"; a fresh
// one without --seed), so their latencies are simulated time; the idle-CPU benchmark, which
// measures real processor time, is skipped there.
void TakeSimulationFlags(int* argc, char** argv);

}  // namespace raftbench

#endif  // RAFTBENCH_RAFT_BENCHMARKS_H_
