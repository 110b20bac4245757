// The process's real clock reads and sleeps, interposed (clock_gettime, gettimeofday,
// nanosleep, clock_nanosleep, usleep, sleep): in a simulated run a simulated thread that makes
// one ends the run (SimSetRealTimeHandler); everywhere else each call passes straight through.
#ifndef UTIL_SIM_REAL_TIME_CALLS_H_
#define UTIL_SIM_REAL_TIME_CALLS_H_

#include <time.h>

namespace util {
namespace sim_internal {

// The C library's clock_gettime, which no catch sees: for util's own reads of real time
// (waits for other operating-system threads while a report is written).
int RealClockGettime(clockid_t clock, struct timespec* ts);

// Finds what the interposed calls pass on to, and so makes them part of every program that
// starts the mode (a program takes an object of a library only if it refers to it). Called by
// SimStart.
void CatchRealTimeCalls();

}  // namespace sim_internal
}  // namespace util

#endif  // UTIL_SIM_REAL_TIME_CALLS_H_
