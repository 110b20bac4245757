// The real-time backstop (SimSetBackstop): a thread outside the scheduler that ends a run which
// makes no progress for a while of real time, with the stall report.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "util/fatal.h"
#include "util/sim/report.h"
#include "util/sim/scheduler.h"
#include "util/sim/sim.h"

namespace util {
namespace sim_internal {
namespace {

// The backstop's settings and its thread (started by the first SimSetBackstop).
struct Backstop {
  std::mutex mu;
  std::condition_variable cv;  // never signalled: the thread sleeps between looks
  Duration after{0};
  SimStallHandler handler;
  bool started = false;
};

Backstop& TheBackstop() {
  static auto* b = new Backstop;  // never destroyed: its thread lives until the process ends
  return *b;
}

[[noreturn]] void Stalled(Duration after, const SimStallHandler& handler) {
  bool stopped = SimFreeze(seconds(1));
  SimStall stall;
  stall.report = StallReport(after, stopped);
  stall.os_tid = TheScheduler().osTid();
  if (handler) handler(stall);
  FatalMessage(stall.report);
}

void WatchProgress() {
  Backstop& b = TheBackstop();
  uint64_t seen = progress_count.load(std::memory_order_acquire);
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    Duration after;
    SimStallHandler handler;
    {
      std::unique_lock<std::mutex> l(b.mu);
      // Looks a few times within the limit, and sleeps in between.
      Duration look = std::clamp<Duration>(b.after / 4, milliseconds(10), seconds(1));
      b.cv.wait_for(l, look);
      after = b.after;
      handler = b.handler;
    }
    auto now = std::chrono::steady_clock::now();
    uint64_t p = progress_count.load(std::memory_order_acquire);
    if (p != seen || !SimOn() || frozen.load()) {
      seen = p;
      last = now;
      continue;
    }
    if (now - last >= after) Stalled(after, handler);
  }
}

}  // namespace
}  // namespace sim_internal

void SimSetBackstop(Duration after, SimStallHandler handler) {
  sim_internal::Backstop& b = sim_internal::TheBackstop();
  std::lock_guard<std::mutex> l(b.mu);
  b.after = after;
  b.handler = std::move(handler);
  if (!b.started) {
    b.started = true;
    std::thread(sim_internal::WatchProgress).detach();
  }
}

}  // namespace util
