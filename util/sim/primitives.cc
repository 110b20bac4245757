/*
 * Blocks and wakes simulated threads for util's primitives by moving them between wait queues and
 * the scheduler's runnable threads. A released mutex passes straight to its first waiter, so a
 * woken locker already owns it. When Enter() returns false, locking, unlocking and waking do
 * nothing, while the calls that may wait or start a thread go to FreezerMayNotWait.
 */
#include "util/sim/primitives.h"

#include <utility>

#include "util/fatal.h"
#include "util/sim/scheduler.h"

namespace util {
namespace sim_internal {
namespace {

// The mutex goes to its first waiter, if any, which becomes runnable.
void HandOver(MutexState* m) {
  // The owner is set before the heir runs, so a thread that runs first finds the mutex taken; with
  // no waiter it becomes null, which means free.
  Thread* heir = m->waiters.head;
  m->owner = heir;
  if (heir != nullptr) TheScheduler().MakeRunnable(heir, false);
}

}  // namespace

void Lock(MutexState* m, const void* obj) {
  if (!Enter()) return;
  Scheduler& s = TheScheduler();
  Thread* me = s.current();
  if (m->owner == nullptr) {
    m->owner = me;
    return;
  }
  if (m->owner == me) Fatal("util::Mutex locked again by its owner, thread {} ({})", me->id, me->name);
  PublishScope publish;
  s.Block(me, &m->waiters, obj, "Mutex.Lock", nullptr);
  // Unlock handed the mutex over.
}

void Unlock(MutexState* m) {
  if (!Enter()) return;
  PublishScope publish;
  HandOver(m);
  TheScheduler().ReleasePoint(TheScheduler().current(), "Mutex.Unlock");
}

bool Wait(WaitQueue* q, MutexState* m, const void* obj, const char* what, const TimePoint* deadline) {
  if (!Enter()) FreezerMayNotWait(what);
  PublishScope publish;
  Scheduler& s = TheScheduler();
  Thread* me = s.current();
  // Unlike Unlock, this passes no release point before the Block on q, so no other thread can
  // signal in between and have its wake lost.
  HandOver(m);
  bool timedOut = s.Block(me, q, obj, what, deadline);
  // Another thread may have taken m meanwhile. The second wait has no deadline, so Wait can return
  // well after its own, and the result tells only how the wait on q ended.
  if (m->owner == nullptr) {
    m->owner = me;
  } else {
    s.Block(me, &m->waiters, obj, "Mutex.Lock", nullptr);
  }
  return !timedOut;
}

void WakeOne(WaitQueue* q) {
  if (!Enter()) return;
  PublishScope publish;
  if (q->head == nullptr) return;
  Scheduler& s = TheScheduler();
  s.MakeRunnable(q->head, false);
  s.ReleasePoint(s.current(), "CondVar.Signal");
}

void WakeAll(WaitQueue* q) {
  if (!Enter()) return;
  PublishScope publish;
  // With nobody waiting, the wake is not remembered and no release point is passed.
  if (q->head == nullptr) return;
  Scheduler& s = TheScheduler();
  while (q->head != nullptr) s.MakeRunnable(q->head, false);
  s.ReleasePoint(s.current(), "CondVar.Signal");
}

void SleepUntil(TimePoint t) {
  if (!Enter()) FreezerMayNotWait("Sleep");
  Scheduler& s = TheScheduler();
  if (t <= s.now()) return;
  PublishScope publish;
  s.Block(s.current(), nullptr, nullptr, "Sleep", &t);
}

TimePoint Now() {
  // A thread that only reads the clock in a loop stops here once the scheduler is frozen.
  if (frozen.load(std::memory_order_relaxed) && on_scheduler_thread && !is_freezer) ParkForGood();
  return TheScheduler().now();
}

int64_t WallNanos() { return kWallOrigin + (TheScheduler().now() - kOrigin).count(); }

void Start(std::function<void()> fn, const char* name, Joinable** join, void (*stopped)()) {
  if (!Enter()) FreezerMayNotWait("Thread.Start");
  PublishScope publish;
  Scheduler& s = TheScheduler();
  Thread* me = s.current();
  s.NewThread(std::move(fn), name, join, stopped);
  s.Yield(me, "Thread.Start");
}

void Join(Joinable* j) {
  if (!Enter()) FreezerMayNotWait("Thread.Join");
  PublishScope publish;
  // If the thread has already ended, this does not block. j is freed below, so it can be joined
  // only once.
  Scheduler& s = TheScheduler();
  while (!j->done) s.Block(s.current(), &j->waiters, j, "Thread.Join", nullptr);
  delete j;
}

int FiberCount() { return SimOn() ? TheScheduler().fibers() : 0; }

}  // namespace sim_internal
}  // namespace util
