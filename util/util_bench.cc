// The cost of util's primitives on the real clock: what every request of the system pays at
// each lock, hand-off and clock read.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/sim/sim.h"
#include "util/threads.h"

namespace {

void BM_MutexUncontended(benchmark::State& state) {
  util::Mutex mu;
  for (auto _ : state) {
    util::MutexLock l(&mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexUncontended);

void BM_Now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(util::Now());
}
BENCHMARK(BM_Now);

// One round trip of a turn passed between two threads through a condition variable.
void BM_CondVarPingPong(benchmark::State& state) {
  util::Mutex mu;
  util::CondVar cv;
  int turn = 0;  // guarded by mu: 0 the benchmark's thread, 1 the partner, 2 stop
  std::thread partner([&] {
    util::MutexLock l(&mu);
    for (;;) {
      while (turn == 0) cv.Wait(&mu);
      if (turn == 2) return;
      turn = 0;
      cv.SignalAll();
    }
  });
  for (auto _ : state) {
    util::MutexLock l(&mu);
    turn = 1;
    cv.SignalAll();
    while (turn == 1) cv.Wait(&mu);
  }
  {
    util::MutexLock l(&mu);
    turn = 2;
    cv.SignalAll();
  }
  partner.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

// One round trip over two unbuffered channels.
void BM_ChanPingPong(benchmark::State& state) {
  util::Chan<int> there, back;
  std::thread partner([&] {
    while (auto v = there.Recv()) back.Send(*v);
  });
  for (auto _ : state) {
    there.Send(1);
    benchmark::DoNotOptimize(back.Recv());
  }
  there.Close();
  partner.join();
}
BENCHMARK(BM_ChanPingPong)->UseRealTime();

// A function run on a pool thread and its completion seen by the caller.
void BM_GoRoundTrip(benchmark::State& state) {
  util::Chan<int> done(1);
  for (auto _ : state) {
    util::Go([&done] { done.Send(1); });
    benchmark::DoNotOptimize(done.Recv());
  }
}
BENCHMARK(BM_GoRoundTrip)->UseRealTime();

// One round trip over two unbuffered channels under the simulated scheduler: two hand-offs
// of the turn between threads (run it under taskset with one CPU and with two to compare).
void BM_SimChanPingPong(benchmark::State& state) {
  util::SimStart(1);
  {
    util::Chan<int> there, back;
    util::Thread partner([&] {
      while (auto v = there.Recv()) back.Send(*v);
    });
    for (auto _ : state) {
      there.Send(1);
      benchmark::DoNotOptimize(back.Recv());
    }
    there.Close();
    partner.Join();
  }
  util::SimStop();
}
BENCHMARK(BM_SimChanPingPong)->UseRealTime();

// The stacks of every simulated thread, as a deadlock or time-limit report takes them: a switch
// to each waiting thread and back, and its frames; per thread, for `range(0)` waiting threads.
void BM_SimThreadStacks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  util::SimStart(1);
  {
    util::Chan<int> release;
    std::vector<util::Thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { release.Recv(); });
    util::SleepFor(util::milliseconds(1));  // every one waits
    for (auto _ : state) benchmark::DoNotOptimize(util::SimThreadStacks());
    release.Close();
    for (util::Thread& t : threads) t.Join();
  }
  util::SimStop();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SimThreadStacks)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
