#include "linearizability/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "util/mutex.h"
#include "util/sim/sim.h"
#include "util/threads.h"

namespace linearizability {

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// Shared by the caller and the helper threads of one RunParallel; each holds a reference.
struct Pieces {
  explicit Pieces(size_t n, const std::function<void(size_t)>& w) : count(n), work(w) {}

  // Takes pieces until none is left.
  void Drain() {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      work(i);
    }
  }

  // Constant after construction.
  const size_t count;
  // The caller's function; it outlives every helper because the caller waits for them.
  const std::function<void(size_t)>& work;

  std::atomic<size_t> next{0};

  util::Mutex mu;
  util::CondVar done;
  int helpers_running GUARDED_BY(mu) = 0;
};

}  // namespace

void RunParallel(size_t n, const std::function<void(size_t)>& work) {
  if (n == 0) return;
  // Simulated runs compute on one thread: work split over threads would make which thread
  // takes which piece (and so the budget's and the stop flag's effects) depend on the schedule.
  size_t threads = util::SimOn() ? 1 : std::min(n, static_cast<size_t>(ProcessorCount()));
  auto pieces = std::make_shared<Pieces>(n, work);
  {
    util::MutexLock l(&pieces->mu);
    pieces->helpers_running = static_cast<int>(threads) - 1;
  }
  for (size_t t = 1; t < threads; ++t) {
    util::Go([pieces] {
      pieces->Drain();
      util::MutexLock l(&pieces->mu);
      if (--pieces->helpers_running == 0) pieces->done.SignalAll();
    });
  }
  pieces->Drain();
  util::MutexLock l(&pieces->mu);
  while (pieces->helpers_running > 0) pieces->done.Wait(&pieces->mu);
}

}  // namespace linearizability
