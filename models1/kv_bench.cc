// Checking time of realistic histories, each with the one-second limit the suites use,
// which must not be reached.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "models1/kv.h"
#include "models1/kv_testing.h"

namespace models {
namespace {

using linearizability::CheckResult;

// The fixed seed is meant to give the same arguments the same history, so that timings of
// different runs can be compared. A fraction of 0.0005 comes to about 10 stuck operations in
// 20'000.
HistoryOptions Options(int clients, int keys, int ops) {
  HistoryOptions o;
  o.clients = clients;
  o.keys = keys;
  o.ops = ops;
  o.maybe_fraction = 0.02;
  o.stuck_fraction = 0.0005;  // some operations overlap thousands of others
  o.stuck_ns = 2'000'000'000;
  o.seed = 42;
  return o;
}

// Each iteration is one whole check, including the destruction of info. The caller builds the
// history beforehand, so its cost stays outside the timed loop.
void RunCheck(benchmark::State& state, const std::vector<KvOperation>& history, CheckResult want) {
  for (auto _ : state) {
    auto [result, info] =
        linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(1));
    if (result != want) {
      state.SkipWithError(result == CheckResult::kUnknown ? "time limit reached" : "wrong verdict");
      // SkipWithError only marks the run as failed; a range-for loop has to be left by hand.
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  state.counters["ops"] = static_cast<double>(history.size());
}

void BM_OneKeyFiveClients(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; being
  // static, the history is generated on the first call only.
  static const auto history = MakeKvHistory(Options(5, 1, 20'000));
  RunCheck(state, history, CheckResult::kOk);
}
// Wall time is measured, so work done on threads other than the calling one would count too.
BENCHMARK(BM_OneKeyFiveClients)->Unit(benchmark::kMillisecond)->UseRealTime();

// Partition splits this history by key, about 1'000 operations each on average, so many small
// searches are timed here instead of one long one.
void BM_HundredKeysFifteenClients(benchmark::State& state) {
  static const auto history = MakeKvHistory(Options(15, 100, 100'000));
  RunCheck(state, history, CheckResult::kOk);
}
BENCHMARK(BM_HundredKeysFifteenClients)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneKeyStaleRead(benchmark::State& state) {
  // The lambda sets the extra option before the static is initialized, so this too happens once.
  static const auto history = [] {
    HistoryOptions o = Options(5, 1, 20'000);
    o.stale_read_at = 0.5;
    return MakeKvHistory(o);
  }();
  RunCheck(state, history, CheckResult::kIllegal);
}
BENCHMARK(BM_OneKeyStaleRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// One key, five clients, as many operations as the argument: the cost per operation of an easy
// history must not grow with its length. Verdict alone, and with everything the page needs.
const std::vector<KvOperation>& OneKeyHistory(int ops) {
  // Map nodes stay put on insertion, so a reference returned for one length remains valid when
  // another length is added.
  static std::map<int, std::vector<KvOperation>> histories;
  auto it = histories.find(ops);
  if (it == histories.end()) it = histories.emplace(ops, MakeKvHistory(Options(5, 1, ops))).first;
  return it->second;
}

void BM_OneKeyVerdict(benchmark::State& state) {
  const auto& history = OneKeyHistory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CheckResult result = linearizability::CheckOperations(GetKvModel(), history, std::chrono::seconds(0));
    if (result != CheckResult::kOk) {
      state.SkipWithError("wrong verdict");
      break;
    }
  }
  // The rate is operations times iterations over elapsed time, and kInvert turns it into seconds
  // per operation: 1'000'000 operations checked 10 times in 5 s give 2'000'000 per second, shown
  // as 5e-7.
  state.counters["s/op"] =
      benchmark::Counter(static_cast<double>(history.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneKeyVerdict)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OneKeyVerbose(benchmark::State& state) {
  // The same cached history as in BM_OneKeyVerdict, so the difference in "s/op" is what the
  // verbose result costs.
  const auto& history = OneKeyHistory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto [result, info] =
        linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(0));
    if (result != CheckResult::kOk) {
      state.SkipWithError("wrong verdict");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  state.counters["s/op"] =
      benchmark::Counter(static_cast<double>(history.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneKeyVerbose)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Writing the page for the history of BM_HundredKeysFifteenClients; "bytes" is its size.
void BM_PageHundredKeys(benchmark::State& state) {
  static const auto history = MakeKvHistory(Options(15, 100, 100'000));
  // Checked ahead of the loop, so that only the writing of the page is timed.
  auto [result, info] =
      linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(1));
  size_t bytes = 0;
  for (auto _ : state) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    std::string error;
    if (!linearizability::Visualize(info, f, &error)) state.SkipWithError(error.c_str());
    // Closing flushes the stream and makes buf and size final, so size is read and buf freed only
    // afterwards.
    std::fclose(f);
    bytes = size;
    std::free(buf);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PageHundredKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace models

BENCHMARK_MAIN();
