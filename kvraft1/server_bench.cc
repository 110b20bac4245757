// The replicated server's apply step on its own: DoOp of a Put and of a Get, for values of
// several sizes, each request as the log holds it (an immutable Any).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kvraft1/server.h"

namespace kvraft {
namespace {

constexpr int kKeys = 1000;

std::string Key(int i) { return "key-" + std::to_string(i); }

// Puts of a value of state.range(0) bytes, each against its key's current version: rounds over
// a few keys, the requests made beforehand (a fresh store after every pass over them).
void BM_DoOpPut(benchmark::State& state) {
  constexpr int kPutKeys = 16;
  constexpr int kRounds = 64;
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  std::vector<labgob::Any> puts;
  for (int r = 0; r < kRounds; r++) {
    for (int k = 0; k < kPutKeys; k++)
      puts.emplace_back(rpc::PutArgs{Key(k), value, static_cast<rpc::Tversion>(r)});
  }
  auto kv = std::make_unique<KVServer>(0);
  size_t i = 0;
  for (auto _ : state) {
    if (i == puts.size()) {
      state.PauseTiming();
      kv = std::make_unique<KVServer>(0);
      i = 0;
      state.ResumeTiming();
    }
    labgob::Any reply = kv->DoOp(puts[i++]);
    if (reply.As<rpc::PutReply>().Err != rpc::OK) {
      state.SkipWithError("Put refused");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DoOpPut)->Arg(16)->Arg(1024)->Arg(16 * 1024);

// Gets the keys in turn from a store whose values have state.range(0) bytes.
void BM_DoOpGet(benchmark::State& state) {
  KVServer kv(0);
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  std::vector<labgob::Any> gets;
  for (int k = 0; k < kKeys; k++) {
    kv.DoOp(rpc::PutArgs{Key(k), value, 0});
    gets.emplace_back(rpc::GetArgs{Key(k)});
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kv.DoOp(gets[i]));
    i = (i + 1) % kKeys;
  }
}
BENCHMARK(BM_DoOpGet)->Arg(16)->Arg(1024)->Arg(16 * 1024);

}  // namespace
}  // namespace kvraft

BENCHMARK_MAIN();
