// raft_benchmarks: the Raft benchmarks (commit latency, re-election time, idle processor time;
// see raft_benchmarks.cc), registered for one implementation. Each implementation's benchmark
// program is two lines:
//
//   int main(int argc, char** argv) {
//     raftapi::test::RegisterRaftBenchmarks(kMine);
//     return raftapi::test::RunBenchmarks(argc, argv);
//   }
#ifndef RAFTAPI_RAFT_BENCHMARKS_H_
#define RAFTAPI_RAFT_BENCHMARKS_H_

#include "raftapi/raft_testing.h"

namespace raftapi::test {

// Registers every benchmark for impl, named "<benchmark>/<impl.name>". impl must outlive the run.
void RegisterRaftBenchmarks(const Impl& impl);
// Runs the registered benchmarks with Google Benchmark's flags; the program's exit status.
int RunBenchmarks(int argc, char** argv);

}  // namespace raftapi::test

#endif  // RAFTAPI_RAFT_BENCHMARKS_H_
