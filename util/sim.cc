#include "util/sim.h"

#include <fmt/format.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "util/fatal.h"
#include "util/internal/sim.h"
#include "util/rand.h"
#include "util/stop.h"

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

// splitmix64: small, fast, and plenty for choosing among a few dozen threads.
class Rng {
 public:
  void Seed(uint64_t s) { x_ = s; }
  uint64_t Next() {
    uint64_t z = (x_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t x_ = 0;
};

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

// A thread's turn: a binary semaphore that waits in the kernel at once (the standard one spins
// and yields first, which takes processors from everything else while a thread waits).
class Turn {
 public:
  void release() {
    v_.store(1, std::memory_order_release);
    syscall(SYS_futex, &v_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void acquire() {
    while (v_.exchange(0, std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &v_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<int> v_{0};
};

}  // namespace

// One simulated thread. Owned by the scheduler from its start to its end; touched only under
// the scheduler's lock, except the semaphore its turns arrive on.
struct Thread {
  int id = 0;
  std::string name;
  Turn turn;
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
  bool liveTimer = false;  // its timer keeps the run alive
  Joinable* join = nullptr;
  std::thread os;
  pid_t tid = 0;  // its operating system thread
};

// The end of a joinable simulated thread, and its operating system thread once it has ended.
struct Joinable {
  WaitQueue waiters;
  bool done = false;
  std::thread os;
  pid_t tid = 0;
};

namespace {

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

thread_local Thread* self = nullptr;

// The freeze (SimFreeze): set once, for good. A thread that froze the scheduler is a freezer;
// its calls into the scheduler do nothing. Every other thread that enters the scheduler while
// it is frozen parks there for good.
std::atomic<bool> frozen{false};
thread_local bool freezer = false;
std::mutex park_mu;
std::condition_variable park_cv;
bool parked = false;  // guarded by park_mu: the running thread has stopped

[[noreturn]] void ParkForGood() {
  {
    std::lock_guard<std::mutex> g(park_mu);
    parked = true;
  }
  park_cv.notify_all();
  for (;;) pause();  // still answers signals (a request for its stack)
}

// Whether the caller goes on into the scheduler: false for a freezer, whose calls do nothing;
// any other thread that finds the scheduler frozen stops here.
inline bool Enter() {
  if (!frozen.load(std::memory_order_acquire)) [[likely]]
    return true;
  if (freezer) return false;
  ParkForGood();
}

// A freezer's call that would wait: there is nobody left to wake it.
[[noreturn]] void FreezerMayNotWait(const char* what) {
  Fatal("{}: a thread that froze the simulated scheduler may not wait in util", what);
}

// Progress of the run for the real-time backstop: scheduling steps, SimAdvance, SimProgress.
std::atomic<uint64_t> progress{0};

using Lk = std::unique_lock<std::mutex>;

// The scheduler: every member below `mu` is guarded by it (the functions named ...L need it
// held; the lock is a std::mutex, not a util::Mutex, since util::Mutex itself comes here, so
// the members carry no annotations). Only the running thread changes the run's state; the lock
// orders that against the hand-offs, adopted threads and readers of the report. The clock is
// an atomic so that Now() needs no lock. Never destroyed: simulated threads may still be
// parked while the process exits.
class Scheduler {
 public:
  std::mutex mu;
  std::vector<Thread*> threads;   // live, in thread order
  std::vector<Thread*> runnable;  // in a deterministic order (the picks shuffle it)
  std::set<std::tuple<TimePoint, int, Thread*>> timers;
  int liveTimers = 0;  // timers that keep the run alive: not a watcher's, not a poll's
  std::atomic<int64_t> nowNs{kOrigin.time_since_epoch().count()};
  int nextId = 0;
  Rng rng;
  uint64_t digest = 0;
  uint64_t steps = 0;
  bool tracing = false;
  std::vector<SimStep> trace;
  std::vector<std::pair<std::thread, pid_t>> ended;  // operating system threads to reap
  SimDeadlockHandler handler;
  bool inDeadlock = false;
  Thread* running = nullptr;     // the thread that has the turn
  std::vector<Thread*> stopped;  // left behind by earlier runs, stopped for good (SimBegin)

  TimePoint now() const { return TimePoint(Duration(nowNs.load(std::memory_order_relaxed))); }

  // The calling thread's record; a thread that util did not start is adopted and waits for
  // its first turn.
  Thread* Self(Lk& l) {
    if (self != nullptr) return self;
    auto* t = new Thread;
    t->id = nextId++;
    t->name = "adopted";
    t->tid = Gettid();
    AddL(t);
    l.unlock();
    t->turn.acquire();
    l.lock();
    self = t;
    return t;
  }

  void AddL(Thread* t) {
    threads.push_back(t);
    t->state = State::kRunnable;
    runnable.push_back(t);
  }

  void EnqueueL(WaitQueue* q, Thread* t) {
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

  void DequeueL(Thread* t) {
    WaitQueue* q = t->queue;
    if (q == nullptr) return;
    (t->qprev != nullptr ? t->qprev->qnext : q->head) = t->qnext;
    (t->qnext != nullptr ? t->qnext->qprev : q->tail) = t->qprev;
    t->queue = nullptr;
    t->qnext = t->qprev = nullptr;
  }

  void MakeRunnableL(Thread* t, bool timedOut) {
    DequeueL(t);
    if (t->timed) {
      timers.erase({t->deadline, t->id, t});
      if (t->liveTimer) --liveTimers;
      t->timed = false;
    }
    t->timedOut = timedOut;
    t->state = State::kRunnable;
    runnable.push_back(t);
  }

  // Blocks the caller on q (may be null) until woken or the deadline (may be null) passes;
  // returns whether it passed. A deadline already past makes this a plain scheduling point.
  bool BlockL(Lk& l, Thread* me, WaitQueue* q, const void* obj, const char* what, const TimePoint* deadline) {
    me->wait = what;
    me->obj = obj;
    if (deadline != nullptr && *deadline == TimePoint::max()) deadline = nullptr;
    if (deadline != nullptr && *deadline <= now()) {
      me->state = State::kRunnable;
      runnable.push_back(me);
      SwitchL(l, me);
      return true;
    }
    me->timedOut = false;
    if (q != nullptr) EnqueueL(q, me);
    if (deadline != nullptr) {
      me->timed = true;
      me->deadline = *deadline;
      timers.insert({*deadline, me->id, me});
      me->liveTimer = !me->watcher && me->polls == 0;
      if (me->liveTimer) ++liveTimers;
    }
    me->state = State::kBlocked;
    SwitchL(l, me);
    return me->timedOut;
  }

  // A scheduling point that leaves the caller runnable.
  void YieldL(Lk& l, Thread* me, const char* what) {
    me->wait = what;
    me->obj = nullptr;
    me->state = State::kRunnable;
    runnable.push_back(me);
    SwitchL(l, me);
  }

  // Hands the turn to the next thread and waits for the caller's next turn. The caller has
  // already left the running state (runnable, blocked or done). A thread that is done returns
  // with the lock released and must not touch the scheduler again.
  void SwitchL(Lk& l, Thread* me) {
    nowNs.fetch_add(kStepCost.count(), std::memory_order_relaxed);
    Thread* next = PickL(l, me);
    ++steps;
    progress.fetch_add(1, std::memory_order_relaxed);
    running = next;
    digest = Mix(Mix(Mix(digest, static_cast<uint64_t>(next->id)), HashText(next->wait)),
                 static_cast<uint64_t>((now() - kOrigin).count()));
    if (tracing) trace.push_back(SimStep{steps, next->id, next->wait, now() - kOrigin});
    next->state = State::kRunning;
    next->wait = "running";
    if (next == me) return;
    bool done = me->state == State::kDone;
    if (done) delete me;
    l.unlock();
    next->turn.release();
    if (done) return;
    me->turn.acquire();
    l.lock();
  }

  Thread* PickL(Lk& l, Thread* me) {
    // Deadlines the clock has passed (SimAdvance) end their waits first.
    while (!timers.empty() && std::get<0>(*timers.begin()) <= now()) {
      MakeRunnableL(std::get<2>(*timers.begin()), true);
    }
    for (;;) {
      if (!runnable.empty()) {
        size_t i = static_cast<size_t>(rng.Next() % runnable.size());
        Thread* t = runnable[i];
        runnable[i] = runnable.back();
        runnable.pop_back();
        return t;
      }
      if (liveTimers == 0) DeadlockL(l, me);
      TimePoint first = std::get<0>(*timers.begin());
      if (first > now()) nowNs.store(first.time_since_epoch().count(), std::memory_order_relaxed);
      while (!timers.empty() && std::get<0>(*timers.begin()) <= now()) {
        MakeRunnableL(std::get<2>(*timers.begin()), true);
      }
    }
  }

  [[noreturn]] void DeadlockL(Lk& l, Thread* me) {
    std::string report = "deadlock: no thread can run and none waits for a time\n" + ReportL();
    if (inDeadlock || !handler) {
      l.unlock();
      FatalMessage(report);
    }
    inDeadlock = true;
    // The finder runs the handler alone: every other thread stays parked.
    me->state = State::kRunning;
    running = me;
    SimDeadlockHandler h = handler;
    l.unlock();
    h(report);
    FatalMessage(report);
  }

  std::string ReportL() {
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

  // The end of the calling thread: it leaves the scheduler for good.
  void ExitL(Lk& l, Thread* me) {
    threads.erase(std::find(threads.begin(), threads.end(), me));
    if (me->join != nullptr) {
      me->join->done = true;
      me->join->os = std::move(me->os);
      me->join->tid = Gettid();
      while (me->join->waiters.head != nullptr) MakeRunnableL(me->join->waiters.head, false);
    } else {
      ended.emplace_back(std::move(me->os), Gettid());
    }
    me->wait = "end";
    me->state = State::kDone;
    self = nullptr;
    SwitchL(l, me);
  }

  // Takes every thread but the caller out of the run for good: out of the run's threads, wait
  // queues and timers, so that nothing of the run can wake it or see it.
  void StopOthersL(Thread* me) {
    for (Thread* t : threads) {
      if (t == me) continue;
      DequeueL(t);
      if (t->timed) {
        timers.erase({t->deadline, t->id, t});
        if (t->liveTimer) --liveTimers;
        t->timed = false;
      }
      t->state = State::kStopped;
      stopped.push_back(t);
    }
    runnable.clear();
    threads.assign(1, me);
  }

  // Starts a new run. REQUIRES: the caller is the only thread of the run.
  void ResetL(uint64_t seed) {
    nowNs.store(kOrigin.time_since_epoch().count(), std::memory_order_relaxed);
    nextId = 1;
    threads[0]->id = 0;
    rng.Seed(Mix(seed, 1));
    SeedForSimulation(seed);
    digest = 0;
    steps = 0;
  }
};

Scheduler& S() {
  static auto* s = new Scheduler;
  return *s;
}

void Run(Thread* t, std::function<void()>& fn) {
  t->tid = Gettid();
  t->turn.acquire();
  self = t;
  try {
    fn();
  } catch (const ScenarioStop&) {
  }
  fn = nullptr;  // release what it holds while it may still use the primitives
  Scheduler& s = S();
  Lk l(s.mu);
  s.ExitL(l, t);
}

// Waits (in simulated time) until the caller is the only thread, making idle pool threads end
// on every poll; false if others are still alive after `polls` polls.
bool AwaitAlone(int polls) {
  Scheduler& s = S();
  for (int i = 0; i < polls; ++i) {
    {
      Lk l(s.mu);
      if (s.threads.size() <= 1) return true;
    }
    if (pool_hooks.releaseIdle != nullptr) pool_hooks.releaseIdle();
    SleepUntil(Now() + milliseconds(1));
  }
  Lk l(s.mu);
  return s.threads.size() <= 1;
}

}  // namespace

void Lock(MutexState* m, const void* obj) {
  if (!Enter()) return;
  Scheduler& s = S();
  Lk l(s.mu);
  Thread* me = s.Self(l);
  if (m->owner == nullptr) {
    m->owner = me;
    return;
  }
  if (m->owner == me) Fatal("util::Mutex locked again by its owner, thread {} ({})", me->id, me->name);
  s.BlockL(l, me, &m->waiters, obj, "Mutex.Lock", nullptr);
  // Unlock handed the mutex over.
}

namespace {
void UnlockL(MutexState* m) {
  Scheduler& s = S();
  Thread* next = m->waiters.head;
  m->owner = next;
  if (next != nullptr) s.MakeRunnableL(next, false);
}
}  // namespace

void Unlock(MutexState* m) {
  if (!Enter()) return;
  Lk l(S().mu);
  UnlockL(m);
}

bool Wait(WaitQueue* q, MutexState* m, const void* obj, const char* what, const TimePoint* deadline) {
  if (!Enter()) FreezerMayNotWait(what);
  Scheduler& s = S();
  Lk l(s.mu);
  Thread* me = s.Self(l);
  UnlockL(m);
  bool timedOut = s.BlockL(l, me, q, obj, what, deadline);
  if (m->owner == nullptr) {
    m->owner = me;
  } else {
    s.BlockL(l, me, &m->waiters, obj, "Mutex.Lock", nullptr);
  }
  return !timedOut;
}

void WakeOne(WaitQueue* q) {
  if (!Enter()) return;
  Scheduler& s = S();
  Lk l(s.mu);
  if (q->head != nullptr) s.MakeRunnableL(q->head, false);
}

void WakeAll(WaitQueue* q) {
  if (!Enter()) return;
  Scheduler& s = S();
  Lk l(s.mu);
  while (q->head != nullptr) s.MakeRunnableL(q->head, false);
}

void SleepUntil(TimePoint t) {
  if (!Enter()) FreezerMayNotWait("Sleep");
  Scheduler& s = S();
  Lk l(s.mu);
  Thread* me = s.Self(l);
  if (t <= s.now()) return;
  s.BlockL(l, me, nullptr, nullptr, "Sleep", &t);
}

TimePoint Now() {
  Enter();  // a thread that only reads the clock in a loop stops here too
  return S().now();
}

int64_t WallNanos() { return kWallOrigin + (S().now() - kOrigin).count(); }

void Start(std::function<void()> fn, const char* name, Joinable** join) {
  if (!Enter()) FreezerMayNotWait("Thread.Start");
  Scheduler& s = S();
  Lk l(s.mu);
  Thread* me = s.Self(l);
  auto* t = new Thread;
  t->id = s.nextId++;
  t->name = fmt::format("{}-{}", name, t->id);
  if (join != nullptr) *join = t->join = new Joinable;
  s.AddL(t);
  t->os = std::thread([t, f = std::move(fn)]() mutable { Run(t, f); });
  s.YieldL(l, me, "Thread.Start");
}

void Join(Joinable* j) {
  if (!Enter()) FreezerMayNotWait("Thread.Join");
  Scheduler& s = S();
  {
    Lk l(s.mu);
    Thread* me = s.Self(l);
    while (!j->done) s.BlockL(l, me, &j->waiters, j, "Thread.Join", nullptr);
  }
  j->os.join();
  delete j;
}

void SetPoolHooks(PoolHooks hooks) { pool_hooks = hooks; }

void ReapEnded() {
  std::vector<std::pair<std::thread, pid_t>> ended;
  {
    Lk l(S().mu);
    ended.swap(S().ended);
  }
  for (auto& [t, tid] : ended) {
    t.join();
    // The kernel lets a thread go shortly after its joiner learns of the end.
    std::string path = fmt::format("/proc/self/task/{}", tid);
    struct stat st;
    for (int i = 0; i < 20000 && stat(path.c_str(), &st) == 0; ++i)
      std::this_thread::sleep_for(microseconds(50));
  }
}

}  // namespace sim_internal

using sim_internal::S;

void SimStart(uint64_t seed) {
  if (SimOn()) Fatal("SimStart: the simulated scheduler is already on");
  if (sim_internal::pool_hooks.drainForModeChange != nullptr) sim_internal::pool_hooks.drainForModeChange();
  sim_internal::Scheduler& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  auto* t = new sim_internal::Thread;
  t->name = "main";
  t->state = sim_internal::State::kRunning;
  t->wait = "running";
  t->tid = sim_internal::Gettid();
  s.threads.push_back(t);
  s.running = t;
  sim_internal::self = t;
  s.ResetL(seed);
  sim_internal::on.store(true);
}

void SimStop() {
  if (!SimOn()) return;
  if (!sim_internal::AwaitAlone(100000)) {
    Fatal("SimStop: simulated threads still alive:\n{}", SimThreadsReport());
  }
  sim_internal::Scheduler& s = S();
  {
    std::unique_lock<std::mutex> l(s.mu);
    sim_internal::on.store(false);
    delete s.threads[0];
    s.threads.clear();
    s.timers.clear();
    s.liveTimers = 0;
    sim_internal::self = nullptr;
  }
  sim_internal::ReapEnded();
}

void SimBegin(uint64_t seed) {
  bool alone = sim_internal::AwaitAlone(10000);
  sim_internal::Scheduler& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  if (!alone) s.StopOthersL(s.Self(l));
  s.ResetL(seed);
}

void SimAdvance(Duration d) {
  if (!SimOn() || d <= Duration::zero()) return;
  S().nowNs.fetch_add(d.count(), std::memory_order_relaxed);
  sim_internal::progress.fetch_add(1, std::memory_order_relaxed);
}

void SimProgress() {
  if (SimOn()) sim_internal::progress.fetch_add(1, std::memory_order_relaxed);
}

void SimSetWatcher() {
  if (!SimOn()) return;
  sim_internal::Scheduler& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  s.Self(l)->watcher = true;
}

SimPollScope::SimPollScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::Scheduler& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  ++s.Self(l)->polls;
}

SimPollScope::~SimPollScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::Scheduler& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  --s.Self(l)->polls;
}

uint64_t SimDigest() {
  std::unique_lock<std::mutex> l(S().mu);
  return S().digest;
}

uint64_t SimSteps() {
  std::unique_lock<std::mutex> l(S().mu);
  return S().steps;
}

void SimStartTrace() {
  std::unique_lock<std::mutex> l(S().mu);
  S().trace.clear();
  S().tracing = true;
}

std::vector<SimStep> SimStopTrace() {
  std::unique_lock<std::mutex> l(S().mu);
  S().tracing = false;
  return std::move(S().trace);
}

void SimSetDeadlockHandler(SimDeadlockHandler handler) {
  std::unique_lock<std::mutex> l(S().mu);
  S().handler = std::move(handler);
  S().inDeadlock = false;
}

std::string SimThreadsReport() {
  std::unique_lock<std::mutex> l(S().mu);
  return S().ReportL();
}

bool SimFreeze(Duration wait) {
  if (!SimOn()) return true;
  sim_internal::freezer = true;
  sim_internal::frozen.store(true, std::memory_order_release);
  std::unique_lock<std::mutex> l(sim_internal::park_mu);
  return sim_internal::park_cv.wait_for(l, wait, [] { return sim_internal::parked; });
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
  SimStall stall;
  {
    Scheduler& s = S();
    Lk l(s.mu);  // free: the running thread has stopped, or runs outside the scheduler
    stall.report = fmt::format(
        "stalled: the simulated run made no progress for {} s of real time; the running thread {}\n",
        std::chrono::duration_cast<seconds>(after).count(),
        stopped ? "is now stopped at its next call into util"
                : "does not call into util (it computes or loops without waiting, or blocks outside util)");
    stall.report += s.ReportL();
    stall.os_tid = s.running != nullptr ? s.running->tid : 0;
  }
  if (handler) handler(stall);
  FatalMessage(stall.report);
}

void WatchProgress() {
  Backstop& b = TheBackstop();
  uint64_t seen = progress.load(std::memory_order_relaxed);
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
    uint64_t p = progress.load(std::memory_order_relaxed);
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
  std::unique_lock<std::mutex> l(S().mu);
  return static_cast<int>(S().threads.size());
}

}  // namespace util
