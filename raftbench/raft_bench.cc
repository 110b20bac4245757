// raft_bench: the Raft benchmarks (raft_benchmarks.h) on every registered implementation, or
// on the one --raft=NAME names; --sim [--seed=N] runs them on simulated time. Google
// Benchmark's own flags (--benchmark_filter and the rest) work as usual.
#include <benchmark/benchmark.h>

#include <deque>

#include "raftapi/registry.h"
#include "raftbench/raft_benchmarks.h"
#include "raftbench/raft_testing.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  raftbench::TakeSimulationFlags(&argc, argv);
  util::ParseFlags(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The benchmarks keep a reference to their Impl: a deque never moves what it holds.
  std::deque<raftbench::Impl> impls;
  for (const raftapi::Implementation& r : raftapi::Implementations()) {
    if (raftapi::SelectionGiven() && r.name != raftapi::SelectedName()) continue;
    impls.push_back(raftbench::ImplOf(r));
    raftbench::RegisterRaftBenchmarks(impls.back());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
