#include "util/threads.h"

#include <dirent.h>

#include <deque>
#include <thread>

#include "util/clock.h"
#include "util/fatal.h"
#include "util/mutex.h"
#include "util/sim/primitives.h"
#include "util/stop.h"
#include "util/thread_annotations.h"

namespace util {
namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(5);

class Pool;
Pool& ThePool();

// Never destroyed: workers may still run while the process exits.
class Pool {
 public:
  void Go(std::function<void()> fn) EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (idle_ > 0) {
        --idle_;
        tasks_.push_back(std::move(fn));
        cv_.Signal();
        return;
      }
      ++live_;
    }
    if (SimOn()) {
      sim_internal::Start([this, f = std::move(fn)]() mutable { Work(std::move(f)); }, "go", nullptr,
                          [] { ThePool().Stopped(); });
      return;
    }
    std::thread([this, f = std::move(fn)]() mutable { Work(std::move(f)); }).detach();
  }

  void ReleaseIdle() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    ++generation_;
    cv_.SignalAll();
  }

  // A busy worker the simulated scheduler stopped for good: it will never end.
  void Stopped() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    --live_;
  }

  // The workers alive (busy or idle), those stopped for good left out.
  int Live() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return live_;
  }

 private:
  static void Run(std::function<void()>& fn) {
    try {
      fn();
    } catch (const ScenarioStop&) {
    }
    fn = nullptr;  // release captured state before idling
  }

  void Work(std::function<void()> fn) EXCLUDES(mu_) {
    for (;;) {
      Run(fn);
      MutexLock l(&mu_);
      ++idle_;
      uint64_t gen = generation_;
      TimePoint deadline = Now() + kIdleTimeout;
      while (tasks_.empty() && gen == generation_) {
        if (!cv_.WaitNamed(&mu_, "Go.Idle", &deadline)) break;
      }
      if (tasks_.empty()) {
        --idle_;
        --live_;
        return;
      }
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  Mutex mu_;
  CondVar cv_;
  int idle_ GUARDED_BY(mu_) = 0;  // waiting workers not yet promised a task
  int live_ GUARDED_BY(mu_) = 0;  // workers started and not yet ended
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
};

Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Go(std::move(fn)); }

void ReleaseIdleThreads() { ThePool().ReleaseIdle(); }

int CountThreads() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) Fatal("CountThreads: cannot open /proc/self/task");
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n + sim_internal::FiberCount();  // simulated threads run on one of those
}

namespace {

// Waits (real time) until the pool has no thread left, making idle ones end on every poll.
void DrainPoolForModeChange() {
  TimePoint give_up = Now() + seconds(10);
  while (ThePool().Live() > 0) {
    if (Now() >= give_up)
      Fatal("the pool still has {} busy threads as the scheduler's mode changes", ThePool().Live());
    ThePool().ReleaseIdle();
    SleepFor(milliseconds(1));
  }
}

// The scheduler learns of the pool from the pool, so that it depends on nothing above it.
const bool kPoolHooksSet = [] {
  sim_internal::SetPoolHooks(
      {.releaseIdle = [] { ThePool().ReleaseIdle(); }, .drainForModeChange = DrainPoolForModeChange});
  return true;
}();

}  // namespace

Thread::Thread(std::function<void()> fn) {
  if (SimOn()) {
    sim_internal::Start(std::move(fn), "thread", &sim_);
  } else {
    real_ = std::thread(std::move(fn));
  }
}

Thread::Thread(Thread&& other) noexcept : real_(std::move(other.real_)), sim_(other.sim_) {
  other.sim_ = nullptr;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (Joinable()) Join();
    real_ = std::move(other.real_);
    sim_ = other.sim_;
    other.sim_ = nullptr;
  }
  return *this;
}

Thread::~Thread() {
  if (Joinable()) Join();
}

void Thread::Join() {
  if (sim_ != nullptr) {
    sim_internal::Joinable* j = sim_;
    sim_ = nullptr;
    sim_internal::Join(j);
    return;
  }
  real_.join();
}

}  // namespace util
