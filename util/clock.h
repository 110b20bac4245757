// The one clock of the process. Every clock read, sleep and deadline wait goes through here,
// so tests can move time forward (AdvanceClockForTesting) without waiting for it.
#ifndef UTIL_CLOCK_H_
#define UTIL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace util {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Monotonic time (plus any test offset).
TimePoint Now();
// Wall-clock nanoseconds since the Unix epoch (plus any test offset).
int64_t WallNanos();

void SleepFor(Duration d);
void SleepUntil(TimePoint t);

// Converts a deadline on this clock to one on std::chrono::steady_clock, for waits on
// standard primitives.
std::chrono::steady_clock::time_point ToSteady(TimePoint t);

// Moves both clocks forward by d for everyone in the process. Sleeps already under way end at
// their original real time; later reads see the jump.
void AdvanceClockForTesting(Duration d);

}  // namespace util

#endif  // UTIL_CLOCK_H_
