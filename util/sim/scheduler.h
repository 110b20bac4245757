// The simulated scheduler's core: the run's threads, the runnable ones, the timers, the
// simulated clock, and the digest of every scheduling decision. It belongs to the one
// operating-system thread that runs the simulated threads; others read it once they froze it.
#ifndef UTIL_SIM_SCHEDULER_H_
#define UTIL_SIM_SCHEDULER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/sanitizers.h"
#include "util/sim/fiber.h"
#include "util/sim/primitives.h"
#include "util/sim/sim.h"
#include "util/sim/strategy.h"

namespace util {
namespace sim_internal {

// The clock's origin, and the wall clock it stands for (2025-01-01T00:00:00Z): fixed, so that
// every run reads the same times.
constexpr TimePoint kOrigin = TimePoint(std::chrono::hours(24));
constexpr int64_t kWallOrigin = 1735689600LL * 1000000000LL;

enum class State { kRunning, kRunnable, kBlocked, kDone, kStopped };

// One simulated thread. Owned by the scheduler from its start to its end.
struct Thread {
  int id = 0;
  std::string name;
  State state = State::kRunnable;
  const char* wait = "start";  // the wait it is in (a literal), "running" while it runs
  const void* obj = nullptr;   // the object it waits on, for the reports

  // Its place in the wait queue it is blocked in, if any.
  WaitQueue* queue = nullptr;
  Thread* qnext = nullptr;
  Thread* qprev = nullptr;

  // Its timer while it is blocked with a deadline.
  bool timed = false;
  TimePoint deadline;
  size_t timerSlot = 0;    // its place in the scheduler's timer heap while timed
  bool liveTimer = false;  // the timer keeps the run alive: no watcher's, no poll's
  bool timedOut = false;   // its last wait ended by its deadline

  bool watcher = false;  // SimSetWatcher
  int polls = 0;         // SimPollScopes alive on it
  int memos = 0;         // SimMemoScopes alive on it
  int64_t priority = 0;  // its rank under the pct strategy: the highest runnable one runs
  TimePoint readyAt;     // when it last became runnable
  Joinable* join = nullptr;
  void (*stopped)() = nullptr;  // called if it is stopped for good (Start)

  Fiber fiber;  // its context and stack

  // A request for its stack (SimThreadStacks): who asked, and where the frames go.
  Thread* stackFor = nullptr;
  std::vector<uintptr_t>* stackOut = nullptr;
};

// The end of a joinable simulated thread.
struct Joinable {
  WaitQueue waiters;
  bool done = false;
};

// The scheduler. Never destroyed: simulated threads may still be parked while the process
// exits. The clock is an atomic so that the outside (a freezer, a test that moves the clock)
// may read it; everything else belongs to the scheduler's thread.
class Scheduler {
 public:
  TimePoint now() const { return TimePoint(Duration(now_ns_.load(std::memory_order_relaxed))); }
  // Moves the clock on by d without a scheduling point (SimAdvance).
  void Advance(Duration d) { now_ns_.fetch_add(d.count(), std::memory_order_relaxed); }

  // Also read by the overflow report's signal handler.
  UTIL_UNINSTRUMENTED Thread* current() const { return current_; }
  Thread* main() const { return main_; }
  const std::vector<Thread*>& threads() const { return threads_; }
  size_t stoppedCount() const { return stopped_.size(); }
  int fibers() const { return fibers_; }
  pid_t osTid() const { return os_tid_; }

  // The calling operating-system thread's thread t (on its own stack) becomes the first thread
  // of the mode, and runs (SimStart). Forgets it again, with every timer (SimStop).
  void AdoptMain(Thread* t);
  void ReleaseMain();

  // A new runnable thread that will run fn (Start).
  Thread* NewThread(std::function<void()> fn, const char* name, Joinable** join, void (*stopped)());

  // Blocks me on q (may be null) until woken or the deadline (may be null) passes; returns
  // whether it passed. A deadline already past makes this a plain scheduling point.
  bool Block(Thread* me, WaitQueue* q, const void* obj, const char* what, const TimePoint* deadline);
  // A scheduling point that leaves me runnable.
  void Yield(Thread* me, const char* what);
  // A scheduling point of strategies that stop where a lock is released or a thread woken
  // (pct): another thread may take its turn here. Free on the clock: it stands for no
  // hand-off of its own. None while a report ends the run (its writer runs alone).
  void ReleasePoint(Thread* me, const char* what);
  // t leaves its wait queue and timer and becomes runnable; timedOut says why.
  void MakeRunnable(Thread* t, bool timedOut);

  // The end of the running thread me: it leaves the scheduler for good; returns the next
  // thread to run.
  Thread* Exit(Thread* me);
  // Records that the thread switched to runs now (the fiber switch).
  void SetCurrent(Thread* t) { current_ = t; }

  // Takes every thread but me out of the run for good: out of the run's threads, wait queues
  // and timers, so that nothing of the run can wake it or see it. Returns their callbacks for
  // that (Start), to be called once the run is reset.
  std::vector<void (*)()> StopOthers(Thread* me);
  // Starts a new run. REQUIRES: the caller is the only thread of the run.
  void Reset(uint64_t seed);

  void SetStrategyForNewRuns(const SimStrategy& strategy) { strategy_for_new_runs_ = strategy; }
  uint64_t digest() const { return digest_; }
  uint64_t steps() const { return steps_; }
  void StartTrace();
  std::vector<SimStep> StopTrace();
  void SetDeadlockHandler(SimDeadlockHandler handler);
  void SetRealTimeHandler(SimRealTimeHandler handler);

  // The running thread me made a call in real time (real_time_calls.h): the run ends with the
  // report, through the real-time handler.
  [[noreturn]] void RealTimeUsed(Thread* me, const std::string& report);
  // Whether a thread that ended the run writes its report now (it runs alone; what it does is
  // no part of the run).
  bool reporting() const { return in_report_; }

 private:
  void Ready(Thread* t);
  void Enqueue(WaitQueue* q, Thread* t);
  void Dequeue(Thread* t);
  void CancelTimer(Thread* t);
  void EndPassedTimers();
  // The timer heap: the timed threads ordered by (deadline, id), a binary heap whose entries
  // know their slots, so that setting and cancelling a timer allocates nothing.
  static bool TimerBefore(const Thread* a, const Thread* b) {
    return a->deadline < b->deadline || (a->deadline == b->deadline && a->id < b->id);
  }
  void PushTimer(Thread* t);
  void RemoveTimer(Thread* t);
  void PlaceTimer(size_t slot, Thread* t) {
    timers_[slot] = t;
    t->timerSlot = slot;
  }
  void SiftTimerUp(size_t slot);
  void SiftTimerDown(size_t slot);
  // One scheduling decision: the next thread to run, counted in the steps and the digest.
  // `cost` is what it adds to the clock.
  Thread* Step(Thread* me, Duration cost = kStepCost);
  // The end of a step that picked `chosen`: counted in the steps and the digest; chosen runs.
  void Count(Thread* chosen);
  // The digest's hash of a wait's name, memoized by the literal's address: every step hashes
  // one, and a run names only a few dozen waits.
  uint64_t WaitHash(const char* what);
  Thread* Pick(Thread* me);
  // Hands the turn to the next thread and returns at me's next turn. me has already left the
  // running state (runnable or blocked).
  void Switch(Thread* me);
  // Switches from the running thread me to `to`, and returns once me runs again; serves the
  // requests for me's stack that arrive meanwhile.
  void Resume(Thread* me, Thread* to);
  [[noreturn]] void Deadlock(Thread* me);
  // me ends the run: it writes the report through handler, alone, while every other thread
  // stays where it is; then, or without a handler, the process ends with the report.
  [[noreturn]] void EndRun(Thread* me, const std::string& report, const SimDeadlockHandler& handler);

  // What one scheduling point costs on the simulated clock: about a hand-off between two
  // threads on one CPU. Without it, work that never waits for a time would take no time at
  // all, and a scenario that runs clients for some seconds would do unbounded work in them.
  static constexpr Duration kStepCost = microseconds(10);

  std::atomic<int64_t> now_ns_{kOrigin.time_since_epoch().count()};

  std::vector<Thread*> threads_;    // live, in thread order
  std::vector<Runnable> runnable_;  // in a deterministic order (the picks shuffle it)
  std::vector<Thread*> timers_;     // the timer heap: timers_[0] ends first
  int live_timers_ = 0;             // timers that keep the run alive
  Thread* current_ = nullptr;       // the thread that runs
  Thread* main_ = nullptr;          // the thread that started the mode, on its own stack
  std::vector<Thread*> stopped_;    // left behind by earlier runs, stopped for good (SimBegin)
  int fibers_ = 0;                  // threads with a stack of their own, stopped ones included
  int next_id_ = 0;
  pid_t os_tid_ = 0;  // the operating-system thread that runs them

  SimStrategy strategy_for_new_runs_;   // SimSetStrategy
  std::unique_ptr<Strategy> strategy_;  // of this run

  bool stops_at_releases_ = false;  // strategy_->StopsAtReleases(), constant in a run

  struct WaitHashSlot {
    const char* what = nullptr;
    uint64_t hash = 0;
  };
  WaitHashSlot wait_hashes_[64];

  uint64_t digest_ = 0;
  uint64_t steps_ = 0;
  bool tracing_ = false;
  std::vector<SimStep> trace_;

  SimDeadlockHandler deadlock_handler_;
  SimRealTimeHandler real_time_handler_;
  bool in_report_ = false;
};

// The scheduler, made at the first call. Inline: every primitive's call reads it.
extern std::atomic<Scheduler*> the_scheduler;
Scheduler& MakeScheduler();
inline Scheduler& TheScheduler() {
  Scheduler* s = the_scheduler.load(std::memory_order_acquire);
  return s != nullptr ? *s : MakeScheduler();
}

// What the thread pool registered (SetPoolHooks); constant once the program runs.
const PoolHooks& ThePoolHooks();

// Who may call into the scheduler. The scheduler's operating-system thread, while the mode is
// on; and a freezer (SimFreeze), whose calls do nothing. Once frozen (set once, for good), the
// scheduler's thread parks for good at its next call.
extern constinit thread_local bool on_scheduler_thread;
extern constinit thread_local bool is_freezer;
extern std::atomic<bool> frozen;
[[noreturn]] void ParkForGood();
// Waits at most `wait` (real time) until the scheduler's thread has parked; whether it has.
bool WaitUntilParked(Duration wait);
[[noreturn]] void NotSimulated();

// Whether the caller goes on into the scheduler: false for a freezer. The scheduler's thread
// stops here once the scheduler is frozen; any other thread may not come here.
inline bool Enter() {
  if (frozen.load(std::memory_order_acquire)) [[unlikely]] {
    if (is_freezer) return false;
    if (on_scheduler_thread) ParkForGood();
  }
  if (!on_scheduler_thread) [[unlikely]]
    NotSimulated();
  return true;
}

// A freezer's call that would wait: there is nobody left to wake it.
[[noreturn]] void FreezerMayNotWait(const char* what);

// Progress of the run for the real-time backstop: scheduling steps, SimAdvance, SimProgress.
// Written by the scheduler's thread alone, with release, so that the backstop that reads it
// sees what was done before.
extern std::atomic<uint64_t> progress_count;
inline void NoteProgress() {
  progress_count.store(progress_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Likewise for every change of the state the reports read, so that a freezer that could not
// stop the scheduler's thread (it runs without calling in) still reads what it last did: a
// scope that publishes what was done in it when it ends.
extern std::atomic<uint64_t> publications;
struct PublishScope {
  PublishScope() = default;
  PublishScope(const PublishScope&) = delete;
  PublishScope& operator=(const PublishScope&) = delete;
  ~PublishScope() {
    publications.store(publications.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
};

}  // namespace sim_internal
}  // namespace util

#endif  // UTIL_SIM_SCHEDULER_H_
