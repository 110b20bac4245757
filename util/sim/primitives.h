// The scheduler's side of util's primitives: the wait queues and mutex state they embed, and the
// entry points they call while the mode is on. Only the primitives themselves (mutex.h,
// clock.cc, threads.cc) include this; everything above them uses util/sim/sim.h.
#ifndef UTIL_SIM_PRIMITIVES_H_
#define UTIL_SIM_PRIMITIVES_H_

#include <functional>

#include "util/clock.h"
#include "util/sim/sim.h"

namespace util {

namespace sim_internal {

struct Thread;

// The simulated threads waiting on one object, first come first out.
struct WaitQueue {
  Thread* head = nullptr;
  Thread* tail = nullptr;
};

// The simulated side of a util::Mutex.
struct MutexState {
  Thread* owner = nullptr;
  WaitQueue waiters;
};

// The primitives' entry points in simulated mode. `what` is a literal naming the wait;
// `obj` is the object waited on (for the report only).
void Lock(MutexState* m, const void* obj);
void Unlock(MutexState* m);
// Releases m, waits on q until woken or the deadline (null: none) passes, then takes m again.
// Returns false if the deadline passed.
bool Wait(WaitQueue* q, MutexState* m, const void* obj, const char* what, const TimePoint* deadline);
void WakeOne(WaitQueue* q);
void WakeAll(WaitQueue* q);
void SleepUntil(TimePoint t);
TimePoint Now();
int64_t WallNanos();

// Starts fn on a new simulated thread (runnable at once; the caller passes a scheduling
// point). The thread's end is one too. `join` non-null: the caller may wait for the end with
// Join(*join), which frees *join. `stopped` non-null: called (on a simulated thread) if a later
// run stops the thread for good before its end (SimBegin), as if it had ended.
struct Joinable;
void Start(std::function<void()> fn, const char* name, Joinable** join, void (*stopped)() = nullptr);
void Join(Joinable* j);

// The simulated threads that have a stack of their own (every one but the thread that started
// the mode, those an earlier run left behind included): threads of the process that the
// operating system does not count. 0 when the mode is off.
int FiberCount();

// What the scheduler needs of the thread pool (util/threads.cc), which registers it when the
// program holds a pool; without one both are no-ops. releaseIdle makes idle pool threads end
// now; drainForModeChange waits (real time) until none is left, before the mode changes
// under them.
struct PoolHooks {
  void (*releaseIdle)() = nullptr;
  void (*drainForModeChange)() = nullptr;
};
void SetPoolHooks(PoolHooks hooks);

}  // namespace sim_internal

}  // namespace util

#endif  // UTIL_SIM_PRIMITIVES_H_
