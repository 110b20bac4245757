#include "util/sim/sim.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "util/fatal.h"
#include "util/rand.h"
#include "util/sanitizers.h"
#include "util/sim/primitives.h"
#include "util/splitmix64.h"
#include "util/stop.h"

#if defined(UTIL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(UTIL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

// The simulated threads are fibers: user-space contexts (Boost.Context), all run by the one
// operating-system thread that started the mode, which switches between them directly. So a
// hand-off costs a context switch, not a wake-up through the kernel, and a simulated process
// uses one processor at most: nothing waits by spinning, and the operating system thread
// itself only ever waits in the kernel when the scheduler is frozen. Every piece of the
// scheduler's state below belongs to that thread; other threads touch it only once they have
// frozen the scheduler (SimFreeze).

namespace util {
namespace sim_internal {

std::atomic<bool> on{false};

namespace {

// Registered by the pool (SetPoolHooks); constant once the program runs.
PoolHooks pool_hooks;

// The clock's origin, and the wall clock it stands for (2025-01-01T00:00:00Z): fixed, so that
// every run reads the same times.
constexpr TimePoint kOrigin = TimePoint(std::chrono::hours(24));
constexpr int64_t kWallOrigin = 1735689600LL * 1000000000LL;

// What one scheduling point costs on the simulated clock: about a hand-off between two threads
// on one CPU. Without it, work that never waits for a time would take no time at all, and a
// scenario that runs clients for some seconds would do unbounded work in them.
constexpr Duration kStepCost = microseconds(10);

// The priorities of the priority strategy: placed threads draw theirs from [kPlaced, kRaised),
// threads raised for starving count up from kRaised, and change points count down from -1.
constexpr int64_t kPlaced = int64_t{1} << 60;
constexpr int64_t kRaised = int64_t{1} << 61;

// The usable size of a simulated thread's stack, beside a guard page below it. Pages are
// committed as they are touched.
constexpr size_t kStackSize = size_t{512} << 10;
// Stacks of ended threads kept for new ones, at most.
constexpr size_t kPooledStacks = 1024;

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0x100000001b3ULL;
}

uint64_t HashText(const char* s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (; *s != '\0'; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
  return h;
}

enum class State { kRunning, kRunnable, kBlocked, kDone, kStopped };

// The exception-handling state the C++ runtime keeps per operating-system thread (the
// exceptions being handled, and how many are in flight). Fibers share their thread's, so each
// simulated thread keeps its own here while it does not run: a thread that waits inside a
// catch block (and rethrows later) must find its own exception, whatever the others threw
// and caught meanwhile. The layout is the C++ ABI's __cxa_eh_globals.
struct EhGlobals {
  void* caughtExceptions = nullptr;
  unsigned int uncaughtExceptions = 0;
};

EhGlobals* ThreadEhGlobals() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The simulated threads' stacks: mapped once with a guard page below, and kept for reuse when
// a thread ends. Used by the scheduler's thread only, but guarded anyway: cheap, and the pool
// outlives changes of that thread.
class StackPool {
 public:
  boost::context::stack_context Allocate() {
    void* base = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        base = free_.back();
        free_.pop_back();
      }
    }
    if (base == nullptr) {
      base = mmap(nullptr, kStackSize + PageSize(), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) Fatal("simulated thread: cannot map a stack of {} KiB", kStackSize >> 10);
      if (mprotect(base, PageSize(), PROT_NONE) != 0)
        Fatal("simulated thread: cannot protect a stack's guard page");
    }
    char* low = static_cast<char*>(base) + PageSize();
#if defined(UTIL_ADDRESS_SANITIZER)
    // Leak checking reads what a parked thread's stack holds.
    __lsan_register_root_region(low, kStackSize);
#endif
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = low + kStackSize;
    return sc;
  }

  void Deallocate(boost::context::stack_context& sc) {
    char* low = static_cast<char*>(sc.sp) - kStackSize;
#if defined(UTIL_ADDRESS_SANITIZER)
    __lsan_unregister_root_region(low, kStackSize);
    __asan_unpoison_memory_region(low, kStackSize);  // the next thread starts afresh
#endif
    void* base = low - PageSize();
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < kPooledStacks) {
      free_.push_back(base);
    } else {
      munmap(base, kStackSize + PageSize());
    }
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;
};

StackPool& Stacks() {
  static auto* p = new StackPool;  // never destroyed: parked threads keep their stacks
  return *p;
}

// Boost.Context's stack allocator: a handle on the pool.
struct PooledStack {
  boost::context::stack_context allocate() { return Stacks().Allocate(); }
  void deallocate(boost::context::stack_context& sc) noexcept { Stacks().Deallocate(sc); }
};

constexpr size_t kMaxFrames = 128;

}  // namespace

// One simulated thread. Owned by the scheduler from its start to its end.
struct Thread {
  int id = 0;
  std::string name;
  State state = State::kRunnable;
  const char* wait = "start";
  const void* obj = nullptr;
  WaitQueue* queue = nullptr;  // the queue it is in while blocked, if any
  Thread* qnext = nullptr;
  Thread* qprev = nullptr;
  bool timed = false;  // in the timers while blocked
  TimePoint deadline;
  bool timedOut = false;  // the last wait ended by its deadline
  bool watcher = false;
  int polls = 0;           // SimPollScopes alive on it
  int memos = 0;           // SimMemoScopes alive on it
  bool liveTimer = false;  // its timer keeps the run alive
  int64_t priority = 0;    // under the priority strategy: the highest runnable one runs
  TimePoint readyAt;       // when it last became runnable
  Joinable* join = nullptr;
  void (*stopped)() = nullptr;  // called if it is stopped for good (Start)

  // Its context: the suspended fiber while it does not run (empty while it runs); the
  // function it runs until it starts (the thread that started the mode has neither).
  boost::context::fiber ctx;
  std::function<void()> fn;
  bool started = false;
  EhGlobals eh;  // its exception-handling state while it does not run

  // A request for its stack (SimThreadStacks): who asked, and where the frames go.
  Thread* stackFor = nullptr;
  std::vector<uintptr_t>* stackOut = nullptr;

#if defined(UTIL_ADDRESS_SANITIZER)
  void* fakeStack = nullptr;          // its fake stack while it does not run
  const void* stackBottom = nullptr;  // its stack, for the switch to it
  size_t stackSize = 0;
#endif
#if defined(UTIL_THREAD_SANITIZER)
  void* tsanFiber = nullptr;
#endif
};

// The end of a joinable simulated thread.
struct Joinable {
  WaitQueue waiters;
  bool done = false;
};

namespace {

// Whether the calling operating-system thread runs the simulated threads.
thread_local bool on_scheduler = false;

// The freeze (SimFreeze): set once, for good. A thread that froze the scheduler is a freezer;
// its calls into the scheduler do nothing. The scheduler's thread parks for good at its next
// call into it.
std::atomic<bool> frozen{false};
thread_local bool freezer = false;
std::mutex park_mu;
std::condition_variable park_cv;
bool parked = false;  // guarded by park_mu: the scheduler's thread has stopped

[[noreturn]] void ParkForGood() {
  {
    std::lock_guard<std::mutex> g(park_mu);
    parked = true;
  }
  park_cv.notify_all();
  for (;;) pause();  // still answers signals (a request for its stack)
}

[[noreturn]] void NotSimulated() {
  Fatal(
      "a thread that util did not start used util's primitives while the simulated scheduler was on "
      "(start threads with util::Go or util::Thread)");
}

// Whether the caller goes on into the scheduler: false for a freezer, whose calls do nothing.
// The scheduler's thread stops here once the scheduler is frozen; any other thread may not
// come here.
inline bool Enter() {
  if (frozen.load(std::memory_order_acquire)) [[unlikely]] {
    if (freezer) return false;
    if (on_scheduler) ParkForGood();
  }
  if (!on_scheduler) [[unlikely]]
    NotSimulated();
  return true;
}

// A freezer's call that would wait: there is nobody left to wake it.
[[noreturn]] void FreezerMayNotWait(const char* what) {
  Fatal("{}: a thread that froze the simulated scheduler may not wait in util", what);
}

// Progress of the run for the real-time backstop: scheduling steps, SimAdvance, SimProgress.
// Written by the scheduler's thread alone, with release, so that the backstop that reads it
// sees what was done before.
std::atomic<uint64_t> progress{0};
void Progressed() { progress.store(progress.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

// Likewise for every change of the state the reports read, so that a freezer that could not
// stop the scheduler's thread (it runs without calling in) still reads what it last did.
std::atomic<uint64_t> published{0};
struct Publish {
  ~Publish() { published.store(published.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

// Threads whose sanitizer records are to be dropped once another thread runs.
#if defined(UTIL_THREAD_SANITIZER)
void* tsan_dead = nullptr;
#endif

// The scheduler. The clock is an atomic so that the outside (a freezer, a test that moves the
// clock) may read it; the rest belongs to the scheduler's thread. Never destroyed: simulated
// threads may still be parked while the process exits.
class Scheduler {
 public:
  std::vector<Thread*> threads;   // live, in thread order
  std::vector<Thread*> runnable;  // in a deterministic order (the picks shuffle it)
  std::set<std::tuple<TimePoint, int, Thread*>> timers;
  int liveTimers = 0;  // timers that keep the run alive: not a watcher's, not a poll's
  std::atomic<int64_t> nowNs{kOrigin.time_since_epoch().count()};
  int nextId = 0;
  SplitMix64 rng;                  // small, fast, and plenty for choosing among a few dozen threads
  SimStrategy next;                // for the runs that start from now on (SimSetStrategy)
  SimStrategy strategy;            // of this run
  bool byPriority = false;         // strategy.scheduler == kPriority
  std::vector<uint64_t> changeAt;  // the steps of the priority change points, ascending
  size_t changesPassed = 0;
  int64_t raised = 0;  // the priority of the last thread raised for starving
  uint64_t digest = 0;
  uint64_t steps = 0;
  bool tracing = false;
  std::vector<SimStep> trace;
  SimDeadlockHandler handler;
  bool inDeadlock = false;
  Thread* current = nullptr;       // the thread that runs
  Thread* main = nullptr;          // the thread that started the mode, on its own stack
  std::vector<Thread*> stopped;    // left behind by earlier runs, stopped for good (SimBegin)
  int fibers = 0;                  // threads with a stack of their own, stopped ones included
  pid_t osTid = 0;                 // the operating-system thread that runs them
  Thread* switchedFrom = nullptr;  // the thread that switched to the one resuming (null: it ended)

  TimePoint now() const { return TimePoint(Duration(nowNs.load(std::memory_order_relaxed))); }

  // t joins the runnable threads.
  void Ready(Thread* t) {
    t->state = State::kRunnable;
    t->readyAt = now();
    runnable.push_back(t);
  }

  void Add(Thread* t) {
    threads.push_back(t);
    Ready(t);
  }

  void Enqueue(WaitQueue* q, Thread* t) {
    t->queue = q;
    t->qnext = nullptr;
    t->qprev = q->tail;
    if (q->tail != nullptr) {
      q->tail->qnext = t;
    } else {
      q->head = t;
    }
    q->tail = t;
  }

  void Dequeue(Thread* t) {
    WaitQueue* q = t->queue;
    if (q == nullptr) return;
    (t->qprev != nullptr ? t->qprev->qnext : q->head) = t->qnext;
    (t->qnext != nullptr ? t->qnext->qprev : q->tail) = t->qprev;
    t->queue = nullptr;
    t->qnext = t->qprev = nullptr;
  }

  void MakeRunnable(Thread* t, bool timedOut) {
    Dequeue(t);
    if (t->timed) {
      timers.erase({t->deadline, t->id, t});
      if (t->liveTimer) --liveTimers;
      t->timed = false;
    }
    t->timedOut = timedOut;
    Ready(t);
  }

  // Blocks the caller on q (may be null) until woken or the deadline (may be null) passes;
  // returns whether it passed. A deadline already past makes this a plain scheduling point.
  bool Block(Thread* me, WaitQueue* q, const void* obj, const char* what, const TimePoint* deadline) {
    me->wait = what;
    me->obj = obj;
    if (deadline != nullptr && *deadline == TimePoint::max()) deadline = nullptr;
    if (deadline != nullptr && *deadline <= now()) {
      Ready(me);
      Switch(me);
      return true;
    }
    me->timedOut = false;
    if (q != nullptr) Enqueue(q, me);
    if (deadline != nullptr) {
      me->timed = true;
      me->deadline = *deadline;
      timers.insert({*deadline, me->id, me});
      me->liveTimer = !me->watcher && me->polls == 0;
      if (me->liveTimer) ++liveTimers;
    }
    me->state = State::kBlocked;
    Switch(me);
    return me->timedOut;
  }

  // A scheduling point that leaves the caller runnable.
  void Yield(Thread* me, const char* what) {
    me->wait = what;
    me->obj = nullptr;
    Ready(me);
    Switch(me);
  }

  // A scheduling point of the priority strategy alone: the caller released a lock or woke a
  // thread, so another may take its turn here. Free on the clock: it stands for no hand-off
  // of its own. None while a deadlock is being reported (the finder runs alone).
  void ReleasePoint(Thread* me, const char* what) {
    if (!byPriority || inDeadlock || me->memos > 0) return;
    me->wait = what;
    me->obj = nullptr;
    Ready(me);
    Thread* next = Step(me, Duration::zero());
    if (next != me) Resume(me, next);
  }

  // A new thread's place among the others under the priority strategy: a random one, below
  // every thread raised for starving (Highest) and above every one a change point lowered.
  void Place(Thread* t) {
    if (byPriority) t->priority = static_cast<int64_t>(kPlaced | (rng.Next() >> 3));
  }

  // One scheduling decision: the next thread to run, counted in the steps and the digest.
  // `cost` is what it adds to the clock.
  Thread* Step(Thread* me, Duration cost = kStepCost) {
    nowNs.fetch_add(cost.count(), std::memory_order_relaxed);
    if (changesPassed < changeAt.size() && steps + 1 == changeAt[changesPassed]) {
      // A change point: the thread here drops below every other, and below those that
      // dropped before it. A thread that ends here takes its change point with it.
      ++changesPassed;
      me->priority = -static_cast<int64_t>(changesPassed);
    }
    Thread* next = Pick(me);
    ++steps;
    Progressed();
    digest = Mix(Mix(Mix(digest, static_cast<uint64_t>(next->id)), HashText(next->wait)),
                 static_cast<uint64_t>((now() - kOrigin).count()));
    if (tracing) trace.push_back(SimStep{steps, next->id, next->wait, now() - kOrigin});
    next->state = State::kRunning;
    next->wait = "running";
    return next;
  }

  // Hands the turn to the next thread and returns at the caller's next turn. The caller has
  // already left the running state (runnable or blocked).
  void Switch(Thread* me) {
    Thread* next = Step(me);
    if (next != me) Resume(me, next);
  }

  // Switches from the running thread me to `to`, and returns once me runs again; also serves
  // the requests for me's stack that arrive meanwhile.
  void Resume(Thread* me, Thread* to) {
    Jump(me, to);
    while (me->stackFor != nullptr) {
      Thread* asker = me->stackFor;
      me->stackFor = nullptr;
      TakeStack(me->stackOut);
      Jump(me, asker);
    }
  }

  // The frames of the calling thread from its caller's caller on (above the request's
  // machinery), innermost first.
  [[gnu::noinline]] static void TakeStack(std::vector<uintptr_t>* out) {
    void* frames[kMaxFrames + 3];
    size_t n = boost::stacktrace::safe_dump_to(2, frames, sizeof frames);
    for (size_t i = 0; i + 1 < n; i++) out->push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }

  // The context switch itself, with what goes with it: the exception-handling state and the
  // sanitizers' records of which stack runs.
  void Jump(Thread* me, Thread* to) {
    EhGlobals* eh = ThreadEhGlobals();
    me->eh = *eh;
    *eh = to->eh;
    current = to;
    switchedFrom = me;
    if (!to->started) Prepare(to);
#if defined(UTIL_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(&me->fakeStack, to->stackBottom, to->stackSize);
#endif
#if defined(UTIL_THREAD_SANITIZER)
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    boost::context::fiber back = std::move(to->ctx).resume();
    Arrived(me, std::move(back));
  }

  // On the thread that now runs, after a switch to it: keeps the context of the thread that
  // switched (none if that one ended) for its next turn.
  void Arrived([[maybe_unused]] Thread* me, boost::context::fiber&& back) {
    Thread* from = switchedFrom;
#if defined(UTIL_ADDRESS_SANITIZER)
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(me->fakeStack, &bottom, &size);
    if (from != nullptr) {
      from->stackBottom = bottom;
      from->stackSize = size;
    }
#endif
#if defined(UTIL_THREAD_SANITIZER)
    if (tsan_dead != nullptr) {
      __tsan_destroy_fiber(tsan_dead);
      tsan_dead = nullptr;
    }
#endif
    if (from != nullptr) from->ctx = std::move(back);
  }

  // Makes the fiber of a thread that has not run yet; it starts at its first turn.
  void Prepare(Thread* t) {
    t->started = true;
    boost::context::stack_context sc = PooledStack().allocate();
#if defined(UTIL_ADDRESS_SANITIZER)
    t->stackBottom = static_cast<char*>(sc.sp) - sc.size;
    t->stackSize = sc.size;
#endif
    t->ctx = boost::context::fiber(
        std::allocator_arg, boost::context::preallocated(sc.sp, sc.size, sc), PooledStack(),
        [this, t](boost::context::fiber&& caller) { return Body(t, std::move(caller)); });
  }

  // A simulated thread's whole life on its fiber: runs its function, ends, and gives the
  // turn to the next thread for good.
  boost::context::fiber Body(Thread* t, boost::context::fiber&& caller) {
    Arrived(t, std::move(caller));
    std::function<void()> fn = std::move(t->fn);
    try {
      fn();
    } catch (const ScenarioStop&) {
    }
    fn = nullptr;  // release what it holds while it may still use the primitives
    Thread* next = Exit(t);
    // No one switches back to this thread: its fiber ends, and the pool gets its stack back.
    EhGlobals* eh = ThreadEhGlobals();
    *eh = next->eh;
    current = next;
    switchedFrom = nullptr;
    if (!next->started) Prepare(next);
#if defined(UTIL_ADDRESS_SANITIZER)
    __sanitizer_start_switch_fiber(nullptr, next->stackBottom, next->stackSize);
#endif
#if defined(UTIL_THREAD_SANITIZER)
    tsan_dead = t->tsanFiber;
    __tsan_switch_to_fiber(next->tsanFiber, 0);
#endif
    boost::context::fiber to = std::move(next->ctx);
    delete t;
    return to;
  }

  // The end of the calling thread: it leaves the scheduler for good; returns the next thread.
  Thread* Exit(Thread* me) {
    Publish p;
    threads.erase(std::find(threads.begin(), threads.end(), me));
    if (me->join != nullptr) {
      me->join->done = true;
      while (me->join->waiters.head != nullptr) MakeRunnable(me->join->waiters.head, false);
    }
    me->wait = "end";
    me->state = State::kDone;
    --fibers;
    Thread* next = Step(me);
    if (next == me) Fatal("simulated thread {}: picked after its end", me->id);
    return next;
  }

  Thread* Pick(Thread* me) {
    // Deadlines the clock has passed (SimAdvance) end their waits first.
    while (!timers.empty() && std::get<0>(*timers.begin()) <= now()) {
      MakeRunnable(std::get<2>(*timers.begin()), true);
    }
    for (;;) {
      if (!runnable.empty()) {
        size_t i = byPriority ? Highest() : static_cast<size_t>(rng.Next() % runnable.size());
        Thread* t = runnable[i];
        runnable[i] = runnable.back();
        runnable.pop_back();
        return t;
      }
      if (liveTimers == 0) Deadlock(me);
      TimePoint first = std::get<0>(*timers.begin());
      if (first > now()) nowNs.store(first.time_since_epoch().count(), std::memory_order_relaxed);
      while (!timers.empty() && std::get<0>(*timers.begin()) <= now()) {
        MakeRunnable(std::get<2>(*timers.begin()), true);
      }
    }
  }

  // The runnable thread of the highest priority (of two equal ones, the older). But one that
  // has been runnable for longer than the strategy's starvation bound of simulated time runs
  // first and stays above every other from then on: strict priorities would otherwise let a
  // few busy threads hold off one whose timer has fired for as long as they stay busy, which
  // no real scheduler does, and the run would fail for a delay it cannot have.
  size_t Highest() {
    size_t best = 0;
    size_t oldest = 0;
    for (size_t i = 1; i < runnable.size(); ++i) {
      const Thread* a = runnable[i];
      const Thread* b = runnable[best];
      if (a->priority > b->priority || (a->priority == b->priority && a->id < b->id)) best = i;
      const Thread* o = runnable[oldest];
      if (a->readyAt < o->readyAt || (a->readyAt == o->readyAt && a->id < o->id)) oldest = i;
    }
    if (now() - runnable[oldest]->readyAt > strategy.starvation) {
      runnable[oldest]->priority = ++raised;
      return oldest;
    }
    return best;
  }

  [[noreturn]] void Deadlock(Thread* me) {
    std::string report = "deadlock: no thread can run and none waits for a time\n" + Report();
    if (inDeadlock || !handler) FatalMessage(report);
    inDeadlock = true;
    // The finder runs the handler alone: every other thread stays where it is.
    me->state = State::kRunning;
    me->wait = "running";
    current = me;
    SimDeadlockHandler h = handler;
    h(report);
    FatalMessage(report);
  }

  std::string Report() {
    std::string out;
    for (const Thread* t : threads) {
      out += fmt::format("  thread {} ({}): {}", t->id, t->name,
                         t->state == State::kRunning ? "running" : t->wait);
      if (t->state == State::kBlocked && t->obj != nullptr) out += fmt::format(" on {}", t->obj);
      if (t->state == State::kBlocked && t->timed) {
        out += fmt::format(" until +{} ms",
                           std::chrono::duration_cast<milliseconds>(t->deadline - now()).count());
      }
      if (t->watcher) {
        out += " (watcher)";
      } else if (t->state == State::kBlocked && t->timed && !t->liveTimer) {
        out += " (poll)";
      }
      out += "\n";
    }
    if (!stopped.empty()) {
      out += fmt::format("  ({} threads left behind by earlier runs are stopped for good)\n", stopped.size());
    }
    return out;
  }

  // The frames of every simulated thread, in thread order: the caller's own, and each other
  // one's from where it waits, taken by switching to it for a moment (which is no scheduling
  // step: the run goes on as if it had not happened). A thread that has not started has none.
  std::vector<ThreadStack> Stacks(Thread* me) {
    std::vector<ThreadStack> out;
    for (Thread* t : threads) {
      ThreadStack ts;
      ts.tid = t->id;
      ts.name = t->name;
      ts.wait = t->state == State::kRunning ? "running" : t->wait;
      if (t->state == State::kBlocked && t->obj != nullptr) ts.wait += fmt::format(" on {}", t->obj);
      if (t == me) {
        TakeStack(&ts.pcs);
        ts.answered = true;
      } else if (t->started) {
        t->stackFor = me;
        t->stackOut = &ts.pcs;
        Jump(me, t);
        ts.answered = true;
      }
      out.push_back(std::move(ts));
    }
    return out;
  }

  // Takes every thread but the caller out of the run for good: out of the run's threads, wait
  // queues and timers, so that nothing of the run can wake it or see it. Returns their
  // callbacks for that (Start), to be called once the run is reset.
  std::vector<void (*)()> StopOthers(Thread* me) {
    std::vector<void (*)()> callbacks;
    for (Thread* t : threads) {
      if (t == me) continue;
      Dequeue(t);
      if (t->timed) {
        timers.erase({t->deadline, t->id, t});
        if (t->liveTimer) --liveTimers;
        t->timed = false;
      }
      t->state = State::kStopped;
      stopped.push_back(t);
      if (t->stopped != nullptr) callbacks.push_back(t->stopped);
    }
    runnable.clear();
    threads.assign(1, me);
    return callbacks;
  }

  // Starts a new run. REQUIRES: the caller is the only thread of the run.
  void Reset(uint64_t seed) {
    nowNs.store(kOrigin.time_since_epoch().count(), std::memory_order_relaxed);
    nextId = 1;
    threads[0]->id = 0;
    rng.Seed(Mix(seed, 1));
    SeedForSimulation(seed);
    digest = 0;
    steps = 0;
    strategy = next;
    byPriority = strategy.scheduler == SimScheduler::kPriority;
    changeAt.clear();
    changesPassed = 0;
    raised = kRaised;
    if (byPriority) {
      Place(threads[0]);
      // depth-1 distinct steps in [1, steps], fewer only when the range is smaller.
      const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(strategy.depth - 1), strategy.steps);
      while (changeAt.size() < want) {
        uint64_t at = 1 + rng.Next() % strategy.steps;
        if (std::find(changeAt.begin(), changeAt.end(), at) == changeAt.end()) changeAt.push_back(at);
      }
      std::sort(changeAt.begin(), changeAt.end());
    }
  }
};

Scheduler& S() {
  static auto* s = new Scheduler;
  return *s;
}

// Waits (in simulated time) until the caller is the only thread, making idle pool threads end
// on every poll; false if others are still alive after `polls` polls.
bool AwaitAlone(int polls) {
  Scheduler& s = S();
  for (int i = 0; i < polls; ++i) {
    if (s.threads.size() <= 1) return true;
    if (pool_hooks.releaseIdle != nullptr) pool_hooks.releaseIdle();
    SleepUntil(Now() + milliseconds(1));
  }
  return s.threads.size() <= 1;
}

void UnlockHandOver(MutexState* m) {
  Thread* next = m->waiters.head;
  m->owner = next;
  if (next != nullptr) S().MakeRunnable(next, false);
}

}  // namespace

void Lock(MutexState* m, const void* obj) {
  if (!Enter()) return;
  Scheduler& s = S();
  Thread* me = s.current;
  if (m->owner == nullptr) {
    m->owner = me;
    return;
  }
  if (m->owner == me) Fatal("util::Mutex locked again by its owner, thread {} ({})", me->id, me->name);
  Publish p;
  s.Block(me, &m->waiters, obj, "Mutex.Lock", nullptr);
  // Unlock handed the mutex over.
}

void Unlock(MutexState* m) {
  if (!Enter()) return;
  Publish p;
  UnlockHandOver(m);
  S().ReleasePoint(S().current, "Mutex.Unlock");
}

bool Wait(WaitQueue* q, MutexState* m, const void* obj, const char* what, const TimePoint* deadline) {
  if (!Enter()) FreezerMayNotWait(what);
  Publish p;
  Scheduler& s = S();
  Thread* me = s.current;
  UnlockHandOver(m);
  bool timedOut = s.Block(me, q, obj, what, deadline);
  if (m->owner == nullptr) {
    m->owner = me;
  } else {
    s.Block(me, &m->waiters, obj, "Mutex.Lock", nullptr);
  }
  return !timedOut;
}

void WakeOne(WaitQueue* q) {
  if (!Enter()) return;
  Publish p;
  if (q->head == nullptr) return;
  Scheduler& s = S();
  s.MakeRunnable(q->head, false);
  s.ReleasePoint(s.current, "CondVar.Signal");
}

void WakeAll(WaitQueue* q) {
  if (!Enter()) return;
  Publish p;
  if (q->head == nullptr) return;
  Scheduler& s = S();
  while (q->head != nullptr) s.MakeRunnable(q->head, false);
  s.ReleasePoint(s.current, "CondVar.Signal");
}

void SleepUntil(TimePoint t) {
  if (!Enter()) FreezerMayNotWait("Sleep");
  Scheduler& s = S();
  if (t <= s.now()) return;
  Publish p;
  s.Block(s.current, nullptr, nullptr, "Sleep", &t);
}

TimePoint Now() {
  // A thread that only reads the clock in a loop stops here once the scheduler is frozen.
  if (frozen.load(std::memory_order_relaxed) && on_scheduler && !freezer) ParkForGood();
  return S().now();
}

int64_t WallNanos() { return kWallOrigin + (S().now() - kOrigin).count(); }

void Start(std::function<void()> fn, const char* name, Joinable** join, void (*stopped)()) {
  if (!Enter()) FreezerMayNotWait("Thread.Start");
  Publish p;
  Scheduler& s = S();
  Thread* me = s.current;
  auto* t = new Thread;
  t->id = s.nextId++;
  t->name = fmt::format("{}-{}", name, t->id);
  t->fn = std::move(fn);
  t->stopped = stopped;
  if (join != nullptr) *join = t->join = new Joinable;
  s.Place(t);
#if defined(UTIL_THREAD_SANITIZER)
  t->tsanFiber = __tsan_create_fiber(0);
#endif
  ++s.fibers;
  s.Add(t);
  s.Yield(me, "Thread.Start");
}

void Join(Joinable* j) {
  if (!Enter()) FreezerMayNotWait("Thread.Join");
  Publish p;
  Scheduler& s = S();
  while (!j->done) s.Block(s.current, &j->waiters, j, "Thread.Join", nullptr);
  delete j;
}

int FiberCount() { return SimOn() ? S().fibers : 0; }

void SetPoolHooks(PoolHooks hooks) { pool_hooks = hooks; }

}  // namespace sim_internal

using sim_internal::S;

void SimStart(uint64_t seed) {
  if (SimOn()) Fatal("SimStart: the simulated scheduler is already on");
  if (sim_internal::pool_hooks.drainForModeChange != nullptr) sim_internal::pool_hooks.drainForModeChange();
  sim_internal::Scheduler& s = S();
  auto* t = new sim_internal::Thread;
  t->name = "main";
  t->state = sim_internal::State::kRunning;
  t->wait = "running";
  t->started = true;  // on the stack of the operating-system thread
#if defined(UTIL_THREAD_SANITIZER)
  t->tsanFiber = __tsan_get_current_fiber();
#endif
  s.threads.push_back(t);
  s.current = t;
  s.main = t;
  s.osTid = sim_internal::Gettid();
  sim_internal::on_scheduler = true;
  s.Reset(seed);
  sim_internal::on.store(true);
}

void SimStop() {
  if (!SimOn()) return;
  sim_internal::Scheduler& s = S();
  if (!sim_internal::on_scheduler || s.current != s.main) {
    Fatal("SimStop: called by another thread than the one that started the mode");
  }
  if (!sim_internal::AwaitAlone(100000)) {
    Fatal("SimStop: simulated threads still alive:\n{}", SimThreadsReport());
  }
  sim_internal::on.store(false);
  delete s.threads[0];
  s.threads.clear();
  s.timers.clear();
  s.liveTimers = 0;
  s.current = s.main = nullptr;
  sim_internal::on_scheduler = false;
}

void SimBegin(uint64_t seed) {
  bool alone = sim_internal::AwaitAlone(10000);
  sim_internal::Scheduler& s = S();
  std::vector<void (*)()> stopped;
  {
    sim_internal::Publish p;
    if (!alone) stopped = s.StopOthers(s.current);
  }
  for (auto* f : stopped) f();  // before the run starts: they may take locks, a step each
  sim_internal::Publish p;
  s.Reset(seed);
}

void SimAdvance(Duration d) {
  if (!SimOn() || d <= Duration::zero()) return;
  S().nowNs.fetch_add(d.count(), std::memory_order_relaxed);
  if (sim_internal::on_scheduler) sim_internal::Progressed();
}

void SimProgress() {
  if (SimOn() && sim_internal::on_scheduler) sim_internal::Progressed();
}

void SimSetWatcher() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::Publish p;
  S().current->watcher = true;
}

SimPollScope::SimPollScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::Publish p;
  ++S().current->polls;
}

SimPollScope::~SimPollScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::Publish p;
  --S().current->polls;
}

void SimSetStrategy(const SimStrategy& strategy) {
  if (strategy.depth < 1 || strategy.steps < 1) {
    Fatal("SimSetStrategy: depth {} and steps {} must be at least 1", strategy.depth, strategy.steps);
  }
  S().next = strategy;
}

SimMemoScope::SimMemoScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  ++S().current->memos;
  counted_ = true;
}

SimMemoScope::~SimMemoScope() {
  if (counted_ && SimOn() && sim_internal::Enter()) --S().current->memos;
}

uint64_t SimDigest() { return S().digest; }

uint64_t SimSteps() { return S().steps; }

void SimStartTrace() {
  S().trace.clear();
  S().tracing = true;
}

std::vector<SimStep> SimStopTrace() {
  S().tracing = false;
  return std::move(S().trace);
}

void SimSetDeadlockHandler(SimDeadlockHandler handler) {
  S().handler = std::move(handler);
  S().inDeadlock = false;
}

std::string SimThreadsReport() { return S().Report(); }

std::vector<ThreadStack> SimThreadStacks() {
  if (!SimOn() || !sim_internal::Enter()) return {};
  return S().Stacks(S().current);
}

bool SimFreeze(Duration wait) {
  if (!SimOn()) return true;
  sim_internal::freezer = true;
  sim_internal::frozen.store(true, std::memory_order_release);
  bool stopped;
  {
    std::unique_lock<std::mutex> l(sim_internal::park_mu);
    stopped = sim_internal::park_cv.wait_for(l, wait, [] { return sim_internal::parked; });
  }
  // What the scheduler's thread did last, if it runs on without calling in.
  sim_internal::published.load(std::memory_order_acquire);
  sim_internal::progress.load(std::memory_order_acquire);
  return stopped;
}

namespace sim_internal {
namespace {

// The real-time backstop's settings and its thread (started by the first SimSetBackstop).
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
  Scheduler& s = S();
  SimStall stall;
  stall.report = fmt::format(
      "stalled: the simulated run made no progress for {} s of real time; the running thread {}\n",
      std::chrono::duration_cast<seconds>(after).count(),
      stopped ? "is now stopped at its next call into util"
              : "does not call into util (it computes or loops without waiting, or blocks outside util)");
  stall.report += s.Report();
  stall.os_tid = s.osTid;
  if (handler) handler(stall);
  FatalMessage(stall.report);
}

void WatchProgress() {
  Backstop& b = TheBackstop();
  uint64_t seen = progress.load(std::memory_order_acquire);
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
    uint64_t p = progress.load(std::memory_order_acquire);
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

int SimThreadCount() {
  if (!SimOn()) return 0;
  return static_cast<int>(S().threads.size());
}

}  // namespace util
