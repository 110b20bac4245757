/*
 * Runs the simulated threads one at a time and decides who goes next. A thread that blocks, yields
 * or ends first records its wait and its new state, then takes a step: the clock moves by the
 * step's cost, passed deadlines end their waits, the strategy picks a runnable thread, and the
 * choice goes into the digest. The fiber switch then hands over the turn. A blocked thread may sit
 * in a wait queue and in the timer heap at once, so whatever wakes it has to take it out of both
 * before it becomes runnable.
 */
#include "util/sim/scheduler.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "util/fatal.h"
#include "util/rand.h"
#include "util/sim/report.h"

namespace util {
namespace sim_internal {

std::atomic<bool> mode_on{false};
constinit thread_local bool on_scheduler_thread = false;
constinit thread_local bool is_freezer = false;
std::atomic<bool> frozen{false};
std::atomic<uint64_t> progress_count{0};
std::atomic<uint64_t> publications{0};

namespace {

PoolHooks pool_hooks;

// The scheduler's thread parks here for good once frozen (SimFreeze waits for it).
std::mutex park_mu;
std::condition_variable park_cv;
bool parked = false;  // guarded by park_mu

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0x100000001b3ULL;
}

// Hashes the characters and not the pointer, so the digest does not depend on where a literal was
// loaded.
uint64_t HashText(const char* s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (; *s != '\0'; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
  return h;
}

}  // namespace

std::atomic<Scheduler*> the_scheduler{nullptr};

Scheduler& MakeScheduler() {
  static auto* s = new Scheduler;
  the_scheduler.store(s, std::memory_order_release);
  return *s;
}

const PoolHooks& ThePoolHooks() { return pool_hooks; }

void SetPoolHooks(PoolHooks hooks) { pool_hooks = hooks; }

void ParkForGood() {
  {
    // Set under the mutex, so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard<std::mutex> g(park_mu);
    parked = true;
  }
  park_cv.notify_all();
  for (;;) pause();  // still answers signals (a request for its stack)
}

bool WaitUntilParked(Duration wait) {
  std::unique_lock<std::mutex> l(park_mu);
  return park_cv.wait_for(l, wait, [] { return parked; });
}

void NotSimulated() {
  Fatal(
      "a thread that util did not start used util's primitives while the simulated scheduler was on "
      "(start threads with util::Go or util::Thread)");
}

void FreezerMayNotWait(const char* what) {
  Fatal("{}: a thread that froze the simulated scheduler may not wait in util", what);
}

void Scheduler::AdoptMain(Thread* t) {
  t->name = "main";
  t->state = State::kRunning;
  t->wait = "running";
  AdoptOsThread(t);
  threads_.push_back(t);
  current_ = main_ = t;
  os_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
}

void Scheduler::ReleaseMain() {
  delete threads_[0];
  threads_.clear();
  for (Thread* t : timers_) t->timed = false;
  timers_.clear();
  live_timers_ = 0;
  current_ = main_ = nullptr;
}

Thread* Scheduler::NewThread(std::function<void()> fn, const char* name, Joinable** join, void (*stopped)()) {
  auto* t = new Thread;
  t->id = next_id_++;
  t->name = fmt::format("{}-{}", name, t->id);
  t->fiber.fn = std::move(fn);
  t->stopped = stopped;
  if (join != nullptr) *join = t->join = new Joinable;
  // Before Ready, which copies the priority into the runnable entry; a rank given later would not
  // reach the pick.
  strategy_->Place(t);
  CreateFiber(t);
  ++fibers_;
  threads_.push_back(t);
  Ready(t);
  return t;
}

void Scheduler::Ready(Thread* t) {
  t->state = State::kRunnable;
  t->readyAt = now();
  runnable_.push_back(Runnable{t, t->priority, t->readyAt, t->id});
}

void Scheduler::Enqueue(WaitQueue* q, Thread* t) {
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

// Unlinks t from any place in its queue, moving head or tail when t is at that end. Without a
// queue it does nothing, so a plain sleeper can be woken the same way.
void Scheduler::Dequeue(Thread* t) {
  WaitQueue* q = t->queue;
  if (q == nullptr) return;
  (t->qprev != nullptr ? t->qprev->qnext : q->head) = t->qnext;
  (t->qnext != nullptr ? t->qnext->qprev : q->tail) = t->qprev;
  t->queue = nullptr;
  t->qnext = t->qprev = nullptr;
}

// Shifts later-ending parents down into the gap and writes t once at the end. From slot 6 the path
// is 2, then 0.
void Scheduler::SiftTimerUp(size_t slot) {
  Thread* t = timers_[slot];
  while (slot > 0) {
    size_t parent = (slot - 1) / 2;
    if (!TimerBefore(t, timers_[parent])) break;
    PlaceTimer(slot, timers_[parent]);
    slot = parent;
  }
  PlaceTimer(slot, t);
}

void Scheduler::SiftTimerDown(size_t slot) {
  Thread* t = timers_[slot];
  const size_t n = timers_.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= n) break;
    // Takes the earlier of the two children. With n = 4, slot 1 has only child 3, and the bound
    // keeps 4 from being read.
    if (child + 1 < n && TimerBefore(timers_[child + 1], timers_[child])) ++child;
    if (!TimerBefore(timers_[child], t)) break;
    PlaceTimer(slot, timers_[child]);
    slot = child;
  }
  PlaceTimer(slot, t);
}

void Scheduler::PushTimer(Thread* t) {
  timers_.push_back(t);
  SiftTimerUp(timers_.size() - 1);
}

// Fills t's slot with the heap's last entry. That entry may come from another subtree and end
// before its new parent, so it is sifted both ways; at most one of the two moves it.
void Scheduler::RemoveTimer(Thread* t) {
  const size_t slot = t->timerSlot;
  Thread* last = timers_.back();
  timers_.pop_back();
  if (last == t) return;
  PlaceTimer(slot, last);
  SiftTimerUp(slot);
  SiftTimerDown(last->timerSlot);
}

void Scheduler::CancelTimer(Thread* t) {
  if (!t->timed) return;
  RemoveTimer(t);
  if (t->liveTimer) --live_timers_;
  t->timed = false;
}

void Scheduler::MakeRunnable(Thread* t, bool timedOut) {
  Dequeue(t);
  CancelTimer(t);
  t->timedOut = timedOut;
  Ready(t);
}

bool Scheduler::Block(Thread* me, WaitQueue* q, const void* obj, const char* what,
                      const TimePoint* deadline) {
  me->wait = what;
  me->obj = obj;
  // A deadline of max() means none: no timer is set, so such a wait cannot keep a deadlocked run
  // alive.
  if (deadline != nullptr && *deadline == TimePoint::max()) deadline = nullptr;
  // A deadline equal to now counts as passed. me never enters q here, but still gives the others a
  // turn.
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
    PushTimer(me);
    me->liveTimer = !me->watcher && me->polls == 0;
    if (me->liveTimer) ++live_timers_;
  }
  me->state = State::kBlocked;
  Switch(me);
  return me->timedOut;
}

void Scheduler::Yield(Thread* me, const char* what) {
  me->wait = what;
  me->obj = nullptr;
  Ready(me);
  Switch(me);
}

void Scheduler::ReleasePoint(Thread* me, const char* what) {
  if (!stops_at_releases_ || in_report_ || me->memos > 0) return;
  me->wait = what;
  me->obj = nullptr;
  // A timer already due rules the shortcut out: Pick would make its thread runnable, and that
  // thread could be chosen over me.
  if (runnable_.empty() && (timers_.empty() || timers_[0]->deadline > now())) {
    // Nobody else can run: the step's pick is me (see Strategy::StopsAtReleases), and
    // nothing switches.
    me->readyAt = now();
    // The strategy still hears the step's number and Count still records it, so the shortcut
    // leaves no gap in the steps or the digest.
    strategy_->AtStep(me, steps_ + 1);
    Count(me);
    return;
  }
  Ready(me);
  Thread* to = Step(me, Duration::zero());
  if (to != me) Resume(me, to);
}

uint64_t Scheduler::WaitHash(const char* what) {
  // Literals that share a slot only evict each other, which costs a rehash: addresses 0x1000 and
  // 0x1200 both land in slot 0. A hit compares pointers alone, so the text behind one must not
  // change.
  WaitHashSlot& slot = wait_hashes_[(reinterpret_cast<uintptr_t>(what) >> 3) % std::size(wait_hashes_)];
  if (slot.what != what) slot = WaitHashSlot{what, HashText(what)};
  return slot.hash;
}

Thread* Scheduler::Step(Thread* me, Duration cost) {
  // Only this thread moves the clock: no atomic read-modify-write needed.
  if (cost != Duration::zero()) {
    now_ns_.store(now_ns_.load(std::memory_order_relaxed) + cost.count(), std::memory_order_relaxed);
  }
  if (strategy_->AtStep(me, steps_ + 1) && me->state == State::kRunnable) {
    // me became runnable right before this step, so it is the last one of runnable_.
    if (runnable_.back().t != me) Fatal("simulated thread {}: runnable, but not the last made so", me->id);
    // The entry holds the copy of the priority that Ready made, which AtStep may have outdated. A
    // blocked or ended me has no entry to refresh.
    runnable_.back().priority = me->priority;
  }
  Thread* chosen = Pick(me);
  Count(chosen);
  return chosen;
}

void Scheduler::Count(Thread* chosen) {
  ++steps_;
  NoteProgress();
  // Hashed and traced before chosen->wait becomes "running" below, which would lose the wait it
  // came out of.
  digest_ = Mix(Mix(Mix(digest_, static_cast<uint64_t>(chosen->id)), WaitHash(chosen->wait)),
                static_cast<uint64_t>((now() - kOrigin).count()));
  if (tracing_) trace_.push_back(SimStep{steps_, chosen->id, chosen->wait, now() - kOrigin});
  chosen->state = State::kRunning;
  chosen->wait = "running";
}

void Scheduler::Switch(Thread* me) {
  Thread* to = Step(me);
  if (to != me) Resume(me, to);
}

void Scheduler::Resume(Thread* me, Thread* to) {
  SwitchTo(me, to);
  // me may have been switched to only for its stack, not for its turn. It then records its frames,
  // goes back to the asker and stays in the loop until a switch comes without a request.
  while (me->stackFor != nullptr) {
    Thread* asker = me->stackFor;
    me->stackFor = nullptr;
    TakeStack(me->stackOut);
    SwitchTo(me, asker);
  }
}

Thread* Scheduler::Exit(Thread* me) {
  PublishScope publish;
  // Gone from the list before the step, so that a deadlock found there does not report me as live.
  // The joiners are woken before it too, so that it can pick one.
  threads_.erase(std::find(threads_.begin(), threads_.end(), me));
  if (me->join != nullptr) {
    me->join->done = true;
    while (me->join->waiters.head != nullptr) MakeRunnable(me->join->waiters.head, false);
  }
  me->wait = "end";
  me->state = State::kDone;
  --fibers_;
  Thread* to = Step(me);
  if (to == me) Fatal("simulated thread {}: picked after its end", me->id);
  return to;
}

// Deadlines the clock has passed end their waits.
void Scheduler::EndPassedTimers() {
  while (!timers_.empty() && timers_[0]->deadline <= now()) {
    // Also takes the timer off the heap, which moves the loop on. Equal deadlines end in id order,
    // which keeps runnable_ deterministic.
    MakeRunnable(timers_[0], true);
  }
}

Thread* Scheduler::Pick(Thread* me) {
  if (!timers_.empty() && timers_[0]->deadline <= now()) EndPassedTimers();  // those SimAdvance passed, first
  for (;;) {
    if (!runnable_.empty()) {
      size_t i = strategy_->Pick(runnable_, now());
      Thread* t = runnable_[i].t;
      // The last entry fills the gap, so removal costs the same at any index; the order changes,
      // but only as the picks dictate.
      runnable_[i] = runnable_.back();
      runnable_.pop_back();
      return t;
    }
    // timers_ may still hold timers of watchers and polls here; they do not count. Past this line
    // the heap has at least one entry.
    if (live_timers_ == 0) Deadlock(me);
    TimePoint first = timers_[0]->deadline;
    // Jumps right to the earliest deadline, even a watcher's: from 20 ms to 50 ms if that is the
    // first. At least one thread is then runnable and the loop ends.
    if (first > now()) now_ns_.store(first.time_since_epoch().count(), std::memory_order_relaxed);
    EndPassedTimers();
  }
}

void Scheduler::Deadlock(Thread* me) { EndRun(me, DeadlockReport(), deadlock_handler_); }

void Scheduler::RealTimeUsed(Thread* me, const std::string& report) {
  EndRun(me, report, real_time_handler_);
}

void Scheduler::EndRun(Thread* me, const std::string& report, const SimDeadlockHandler& handler) {
  // A run that ends again while its report is being written, say by a deadlock in the handler,
  // goes straight to the fatal message.
  if (in_report_ || !handler) FatalMessage(report);
  in_report_ = true;
  // me may have found the deadlock while blocking or ending, so it is made the running thread
  // again before the handler uses primitives.
  me->state = State::kRunning;
  me->wait = "running";
  current_ = me;
  // A copy, because the handler may set a new one and so replace the object that `handler` refers
  // to while it runs.
  SimDeadlockHandler h = handler;
  h(report);
  FatalMessage(report);
}

std::vector<void (*)()> Scheduler::StopOthers(Thread* me) {
  std::vector<void (*)()> callbacks;
  for (Thread* t : threads_) {
    if (t == me) continue;
    Dequeue(t);
    CancelTimer(t);
    t->state = State::kStopped;
    // Kept and not deleted: the thread stays parked on its own stack, and the reports count it.
    stopped_.push_back(t);
    if (t->stopped != nullptr) callbacks.push_back(t->stopped);
  }
  runnable_.clear();
  threads_.assign(1, me);
  return callbacks;
}

void Scheduler::Reset(uint64_t seed) {
  now_ns_.store(kOrigin.time_since_epoch().count(), std::memory_order_relaxed);
  next_id_ = 1;
  threads_[0]->id = 0;
  SeedForSimulation(seed);
  digest_ = 0;
  steps_ = 0;
  // Mixed, so that the strategy's seed differs from the one given to the generators above.
  strategy_ = MakeStrategy(strategy_for_new_runs_, Mix(seed, 1));
  stops_at_releases_ = strategy_->StopsAtReleases();
  // The caller's thread never went through NewThread, so the strategy learns of it here.
  strategy_->Begin(threads_[0]);
}

void Scheduler::StartTrace() {
  trace_.clear();
  tracing_ = true;
}

std::vector<SimStep> Scheduler::StopTrace() {
  tracing_ = false;
  return std::move(trace_);
}

void Scheduler::SetDeadlockHandler(SimDeadlockHandler handler) {
  deadlock_handler_ = std::move(handler);
  // Clears the mark EndRun left, so that the next end of a run reaches a handler again.
  in_report_ = false;
}

void Scheduler::SetRealTimeHandler(SimRealTimeHandler handler) { real_time_handler_ = std::move(handler); }

}  // namespace sim_internal
}  // namespace util
