// A mutex, its scoped lock and a condition variable, annotated for Clang's thread-safety
// analysis. Every object guards its own state with one of these. While the simulated scheduler
// is on (util/sim/sim.h), they wait through it instead of the operating system.
#ifndef UTIL_MUTEX_H_
#define UTIL_MUTEX_H_

#include <condition_variable>
#include <mutex>

#include "util/clock.h"
#include "util/sim/primitives.h"
#include "util/thread_annotations.h"

namespace util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (SimOn()) return sim_internal::Lock(&sim_, this);
    mu_.lock();
  }
  void Unlock() RELEASE() {
    if (SimOn()) return sim_internal::Unlock(&sim_);
    mu_.unlock();
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
  sim_internal::MutexState sim_;
};

// Holds a Mutex for the lifetime of the object; Unlock/Lock allow releasing it for a while.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition variable bound to a util::Mutex at each wait.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: mu is held. Releases it while waiting.
  void Wait(Mutex* mu) REQUIRES(mu) { WaitNamed(mu, "CondVar.Wait", nullptr); }
  // Returns false if the deadline passed.
  bool WaitUntil(Mutex* mu, TimePoint deadline) REQUIRES(mu) {
    return WaitNamed(mu, "CondVar.Wait", &deadline);
  }
  bool WaitFor(Mutex* mu, Duration d) REQUIRES(mu) { return WaitUntil(mu, Now() + d); }

  // Wait (deadline null) or WaitUntil; `what`, a literal, names the wait in the simulated
  // scheduler's reports and schedule.
  bool WaitNamed(Mutex* mu, const char* what, const TimePoint* deadline) REQUIRES(mu) {
    if (SimOn()) return sim_internal::Wait(&sim_, &mu->sim_, this, what, deadline);
    std::unique_lock<std::mutex> lk(mu->mu_, std::adopt_lock);
    bool woke = true;
    if (deadline == nullptr) {
      cv_.wait(lk);
    } else {
      woke = cv_.wait_until(lk, ToSteady(*deadline)) == std::cv_status::no_timeout;
    }
    lk.release();
    return woke;
  }

  void Signal() {
    if (SimOn()) return sim_internal::WakeOne(&sim_);
    cv_.notify_one();
  }
  void SignalAll() {
    if (SimOn()) return sim_internal::WakeAll(&sim_);
    cv_.notify_all();
  }

 private:
  std::condition_variable cv_;
  sim_internal::WaitQueue sim_;
};

}  // namespace util

#endif  // UTIL_MUTEX_H_
