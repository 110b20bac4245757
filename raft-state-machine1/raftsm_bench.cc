// Benchmarks of the event-driven peer on a reliable simulated network: commit latency (Start
// on the leader until the leader's service receives the entry), election time after the
// leader is cut off, and the processor time an idle group of five uses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "raft-state-machine1/testgroup.h"

namespace raftsm {
namespace {

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Micros(util::Duration d) { return static_cast<double>(d.count()) / 1e3; }

// One command at a time on a 3-peer group; reports the median and the 90th percentile.
void BM_CommitLatency(benchmark::State& state) {
  TestGroup g(3);
  int leader = g.Leader(util::Now() + util::seconds(10));
  if (leader < 0) {
    state.SkipWithError("no leader");
    return;
  }
  std::vector<double> us;
  int64_t x = 0;
  for (auto _ : state) {
    util::TimePoint t0 = util::Now();
    auto [index, term, ok] = g.rf(leader).Start(TestCmd{++x});
    util::TimePoint at;
    if (!ok || !g.WaitApplied(leader, index, util::Now() + util::seconds(5), &at)) {
      state.SkipWithError("lost leadership or commit timed out");
      return;
    }
    us.push_back(Micros(at - t0));
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}
BENCHMARK(BM_CommitLatency)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A 3-peer group: cut the leader off and time until one of the others leads.
void BM_ElectionAfterLeaderCutOff(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    TestGroup g(3);
    int leader = g.Leader(util::Now() + util::seconds(10));
    if (leader < 0) {
      state.SkipWithError("no leader");
      return;
    }
    util::SleepFor(util::milliseconds(200));
    std::vector<int> others;
    for (int i = 0; i < 3; ++i)
      if (i != leader) others.push_back(i);
    util::TimePoint t0 = util::Now();
    g.SetConnected(leader, false);
    int next = g.Leader(util::Now() + util::seconds(10), others);
    if (next < 0) {
      state.SkipWithError("no new leader");
      return;
    }
    ms.push_back(Micros(util::Now() - t0) / 1e3);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_ElectionAfterLeaderCutOff)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 5-peer group with a leader and no commands: processor time per second of wall time.
void BM_IdleCpu5(benchmark::State& state) {
  TestGroup g(5);
  if (g.Leader(util::Now() + util::seconds(10)) < 0) {
    state.SkipWithError("no leader");
    return;
  }
  util::SleepFor(util::milliseconds(500));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    util::TimePoint t0 = util::Now();
    util::SleepFor(util::seconds(2));
    cpu += CpuSeconds() - c0;
    wall += Micros(util::Now() - t0) / 1e6;
  }
  state.counters["cpu_percent"] = 100 * cpu / wall;
}
BENCHMARK(BM_IdleCpu5)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace raftsm

BENCHMARK_MAIN();
