#include "util/sim/real_time_calls.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "util/sim/scheduler.h"
#include "util/sim/sim.h"

// These definitions in a program take the place of the C library's for every caller, the C++
// runtime's clocks and sleeps among them (a program's own symbols come first). Each passes the
// call on unchanged to what the program would have called without it: a sanitizer's wrapper of
// the call where its runtime is linked, else the C library's function.

// The sanitizers' wrappers, where a runtime defines them (null otherwise).
extern "C" {
int __interceptor_clock_gettime(clockid_t, struct timespec*) __attribute__((weak));
int __interceptor_gettimeofday(struct timeval*, void*) __attribute__((weak));
int __interceptor_nanosleep(const struct timespec*, struct timespec*) __attribute__((weak));
int __interceptor_clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*)
    __attribute__((weak));
int __interceptor_usleep(useconds_t) __attribute__((weak));
unsigned int __interceptor_sleep(unsigned int) __attribute__((weak));
}

namespace util {
namespace sim_internal {
namespace {

// What a call passes on to: the sanitizer's wrapper, else the next definition after the
// program's (the C library's).
template <class F>
F Next(F wrapper, const char* name) {
  if (wrapper != nullptr) return wrapper;
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (f == nullptr) {
    static constexpr char kMessage[] = "simulated scheduler: no C library function for an interposed call\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(1);
  }
  return f;
}

// Whether a read of this clock reads the time the simulated clock stands for (a processor-time
// clock does not).
bool IsTimeOfDayOrMonotonic(clockid_t clock) {
  return clock != CLOCK_PROCESS_CPUTIME_ID && clock != CLOCK_THREAD_CPUTIME_ID && clock >= 0;
}

[[gnu::noinline]] void CatchInSimulation(const char* call, const char* what, const char* instead) {
  if (!on_scheduler_thread || is_freezer) return;
  Scheduler& s = TheScheduler();
  Thread* me = s.current();
  if (me == nullptr || me == s.main() || s.reporting()) return;
  s.RealTimeUsed(
      me, fmt::format("real time in a simulated run: thread {} ({}) called {} ({}); under --sim {}\n", me->id,
                      me->name, call, what, instead));
}

// The whole cost of the catch outside the simulated mode: one relaxed load.
inline void CatchRead(const char* call) {
  if (SimOn()) [[unlikely]]
    CatchInSimulation(call, "a read of the real clock, as std::chrono's clocks make",
                      "read util::Now() or util::WallNanos()");
}

inline void CatchSleep(const char* call) {
  if (SimOn()) [[unlikely]]
    CatchInSimulation(call, "a sleep in real time, as std::this_thread::sleep_for makes",
                      "sleep with util::SleepFor or wait in util's primitives");
}

}  // namespace

// What each interposed call passes on to, found once.
struct NextCalls {
  decltype(&__interceptor_clock_gettime) clock_gettime;
  decltype(&__interceptor_gettimeofday) gettimeofday;
  decltype(&__interceptor_nanosleep) nanosleep;
  decltype(&__interceptor_clock_nanosleep) clock_nanosleep;
  decltype(&__interceptor_usleep) usleep;
  decltype(&__interceptor_sleep) sleep;
};

const NextCalls& TheNextCalls() {
  static const NextCalls next = {
      Next(&__interceptor_clock_gettime, "clock_gettime"),
      Next(&__interceptor_gettimeofday, "gettimeofday"),
      Next(&__interceptor_nanosleep, "nanosleep"),
      Next(&__interceptor_clock_nanosleep, "clock_nanosleep"),
      Next(&__interceptor_usleep, "usleep"),
      Next(&__interceptor_sleep, "sleep"),
  };
  return next;
}

int RealClockGettime(clockid_t clock, struct timespec* ts) { return TheNextCalls().clock_gettime(clock, ts); }

void CatchRealTimeCalls() { TheNextCalls(); }

}  // namespace sim_internal
}  // namespace util

using util::sim_internal::CatchRead;
using util::sim_internal::CatchSleep;
using util::sim_internal::TheNextCalls;

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) __THROW {
  if (util::sim_internal::IsTimeOfDayOrMonotonic(clock)) CatchRead("clock_gettime");
  return TheNextCalls().clock_gettime(clock, ts);
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) __THROW {
  CatchRead("gettimeofday");
  return TheNextCalls().gettimeofday(tv, tz);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  CatchSleep("nanosleep");
  return TheNextCalls().nanosleep(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  CatchSleep("clock_nanosleep");
  return TheNextCalls().clock_nanosleep(clock, flags, req, rem);
}

int usleep(useconds_t usec) {
  CatchSleep("usleep");
  return TheNextCalls().usleep(usec);
}

unsigned int sleep(unsigned int sec) {
  CatchSleep("sleep");
  return TheNextCalls().sleep(sec);
}

}  // extern "C"
