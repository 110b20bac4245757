/*
 * Sends clock reads and sleeps to the simulated scheduler while SimOn() holds, and otherwise to
 * the standard clocks, where one shared atomic offset shifts both the monotonic and the wall
 * reading.
 */
#include "util/clock.h"

#include <atomic>
#include <thread>

#include "util/sim/primitives.h"

namespace util {
namespace {
std::atomic<int64_t> offset_ns{0};
Duration Offset() { return Duration(offset_ns.load(std::memory_order_relaxed)); }
}  // namespace

TimePoint Now() {
  if (SimOn()) return sim_internal::Now();
  return std::chrono::steady_clock::now() + Offset();
}

int64_t WallNanos() {
  if (SimOn()) return sim_internal::WallNanos();
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<Duration>(d).count() + offset_ns.load(std::memory_order_relaxed);
}

void SleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  if (SimOn()) return sim_internal::SleepUntil(sim_internal::Now() + d);
  std::this_thread::sleep_for(d);
}

void SleepUntil(TimePoint t) {
  if (SimOn()) return sim_internal::SleepUntil(t);
  std::this_thread::sleep_until(ToSteady(t));
}

// Now() already includes the offset, so it comes off again: with 5 s of offset, Now() + 1 s maps
// to real now + 1 s.
std::chrono::steady_clock::time_point ToSteady(TimePoint t) { return t - Offset(); }

void AdvanceClockForTesting(Duration d) {
  if (SimOn()) return SimAdvance(d);
  offset_ns.fetch_add(d.count());
}

}  // namespace util
