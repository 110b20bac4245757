// Threads started on the system's behalf: Go on a cached pool, Thread on its own. Both take
// part in the simulated scheduler when it is on (util/sim/sim.h).
#ifndef UTIL_THREADS_H_
#define UTIL_THREADS_H_

#include <functional>
#include <thread>

namespace util {

// Runs fn on a thread of a process-wide cached pool: an idle worker when there is one, else a
// new thread, so a request never waits for another. Idle workers end after a while, or at once
// on ReleaseIdleThreads, so that a scenario can check that every thread it caused has ended
// (CountThreads). A ScenarioStop thrown by fn ends fn quietly.
void Go(std::function<void()> fn);

// Makes every idle pool worker end now. Workers that are busy are not affected and idle
// again when they finish; callers waiting for the pool to drain call this on every poll.
void ReleaseIdleThreads();

// The number of threads of this process: the operating system's (Linux: the entries of
// /proc/self/task) and the simulated ones, which run on one of those.
int CountThreads();

namespace sim_internal {
struct Joinable;
}

// A thread that runs fn; its owner joins it (at the latest on destruction). Move-only. For the
// few long-lived helpers that are waited for by name.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> fn);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool Joinable() const { return real_.joinable() || sim_ != nullptr; }
  // Waits for fn to return. REQUIRES: Joinable().
  void Join();

 private:
  std::thread real_;
  sim_internal::Joinable* sim_ = nullptr;
};

}  // namespace util

#endif  // UTIL_THREADS_H_
