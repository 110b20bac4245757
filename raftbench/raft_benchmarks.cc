// The Raft benchmarks of one implementation (raft_benchmarks.h): commit latency, re-election
// time and the processor time of an idle group.
#include "raftbench/raft_benchmarks.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "raftbench/raft_testing.h"
#include "util/clock.h"
#include "util/rand.h"
#include "util/sim/sim.h"

namespace raftbench {

namespace {

// The seed of every benchmark under --sim.
uint64_t sim_seed = 0;

// Each benchmark's group; under --sim it starts a simulated run of its own with the seed, so a
// benchmark gives the same figures whichever others ran before it.
// Without the safety monitors, which the conformance suite runs: the figures are the peers'.
std::unique_ptr<Group> MakeGroup(const Impl& impl, Options opt) {
  if (util::SimOn()) util::SimBegin(sim_seed);
  opt.monitors = false;
  return std::make_unique<Group>(impl.make, opt, [](const std::string& msg) {
    fmt::print(stderr, "raft_bench: {}\n", msg);
    std::abort();
  });
}

double Micros(util::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Median and 90th percentile, in the counters' unit.
void Report(benchmark::State& state, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_" + unit] = samples[samples.size() / 2];
  state.counters["p90_" + unit] = samples[samples.size() * 9 / 10];
}

// One Start on the leader of a reliable 3-peer group until the leader's apply channel delivers
// it (median and 90th percentile of single commands, one at a time), with a service that
// snapshots every snapshotEvery entries (0: never).
void CommitLatency(benchmark::State& state, const Impl& impl, int snapshotEvery) {
  auto g = MakeGroup(impl, {.n = 3, .snapshotEvery = snapshotEvery});
  int leader = g->CheckOneLeader();
  auto rf = g->Peer(leader);
  g->Batch(10, 3);  // warm up the pool threads and the encoder
  std::vector<double> us;
  for (auto _ : state) {
    util::TimePoint t0 = util::Now();
    auto [index, term, ok] = rf->Start(Cmd{static_cast<int64_t>(us.size())});
    util::TimePoint at;
    if (!ok || !g->WaitApplied(leader, index, t0 + util::seconds(2), &at)) {
      state.SkipWithError("leadership lost or command not applied within 2 s");
      break;
    }
    us.push_back(Micros(at - t0));
    state.SetIterationTime(us.back() / 1e6);
  }
  Report(state, us, "us");
}

// From cutting a 3-peer group's leader off until another peer leads a newer term.
void ReElection(benchmark::State& state, const Impl& impl) {
  auto g = MakeGroup(impl, {.n = 3});
  std::vector<double> ms;
  for (auto _ : state) {
    int old = g->CheckOneLeader();
    int64_t oldTerm = g->Peer(old)->GetState().first;
    util::TimePoint t0 = util::Now();
    g->Disconnect(old);
    bool elected = false;
    while (!elected && util::Now() - t0 < util::seconds(10)) {
      for (int i = 0; i < g->n(); ++i) {
        if (i == old) continue;
        auto [term, leader] = g->Peer(i)->GetState();
        if (leader && term > oldTerm) elected = true;
      }
      if (!elected) util::SleepFor(util::milliseconds(1));
    }
    util::Duration d = util::Now() - t0;
    if (!elected) {
      state.SkipWithError("no new leader within 10 s");
      break;
    }
    ms.push_back(Micros(d) / 1000);
    state.SetIterationTime(ms.back() / 1000);
    g->Connect(old);
  }
  Report(state, ms, "ms");
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Processor time of an idle 5-peer group (heartbeats only) per second of real time; skipped
// under --sim.
void IdleCpu(benchmark::State& state, const Impl& impl) {
  if (util::SimOn()) {
    state.SkipWithError("measures real processor time; not under --sim");
    return;
  }
  auto g = MakeGroup(impl, {.n = 5});
  g->CheckOneLeader();
  std::vector<double> msPerS;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    util::TimePoint t0 = util::Now();
    util::SleepFor(util::seconds(2));
    double wall = Micros(util::Now() - t0) / 1e6;
    msPerS.push_back((CpuSeconds() - c0) * 1000 / wall);
    state.SetIterationTime(wall);
  }
  Report(state, msPerS, "cpu_ms_per_s");
}

}  // namespace

void RegisterRaftBenchmarks(const Impl& impl) {
  // The whole log is saved on every change, so without snapshots the cost grows with the
  // log; the services snapshot by size, which the second form imitates.
  benchmark::RegisterBenchmark(("CommitLatency/" + impl.name).c_str(), CommitLatency, impl, 0)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1000);
  benchmark::RegisterBenchmark(("CommitLatencySnapshotEvery100/" + impl.name).c_str(), CommitLatency, impl,
                               100)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1000);
  benchmark::RegisterBenchmark(("ReElection/" + impl.name).c_str(), ReElection, impl)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::RegisterBenchmark(("IdleCpu/" + impl.name).c_str(), IdleCpu, impl)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

void TakeSimulationFlags(int* argc, char** argv) {
  bool sim = false;
  uint64_t seed = util::OsRandomUint64();
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--sim") {
      sim = true;
    } else if (a.starts_with("--seed=")) {
      std::string_view digits = a.substr(7);
      char* end = nullptr;
      errno = 0;
      seed = std::strtoull(argv[i] + 7, &end, 10);
      if (digits.empty() || digits[0] == '-' || *end != '\0' || errno != 0) {
        fmt::print(stderr, "invalid value \"{}\" for flag -seed: not a seed\n", digits);
        std::exit(2);
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  if (sim) {
    fmt::print(stderr, "info: seed {}\n", seed);
    sim_seed = seed;
    util::SimStart(seed);
  }
}

}  // namespace raftbench
