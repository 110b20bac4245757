// How the scheduler picks the next thread at each scheduling point: one small interface, one
// class per strategy (strategy.cc). A new strategy is a class there, a value of SimScheduler and
// a case of MakeStrategy; the scheduler itself stays as it is.
#ifndef UTIL_SIM_STRATEGY_H_
#define UTIL_SIM_STRATEGY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/clock.h"
#include "util/sim/sim.h"

namespace util {
namespace sim_internal {

struct Thread;

// A runnable thread as the strategies see it: the thread, with the keys the pct strategy ranks
// by, copied when it became runnable so that a pick reads one array instead of every thread.
struct Runnable {
  Thread* t = nullptr;
  int64_t priority = 0;  // t->priority
  TimePoint readyAt;     // t->readyAt
  int id = 0;            // t->id
};

// One run's strategy, made afresh for every run from the run's seed: its draws are the run's
// own, so a seed gives the same decisions whatever ran before. Called by the scheduler's
// thread only.
class Strategy {
 public:
  virtual ~Strategy() = default;

  // The run starts with `first` as its only thread.
  virtual void Begin(Thread* first) = 0;
  // t joins the run.
  virtual void Place(Thread* t) = 0;
  // Scheduling step number `step` (from 1) is taken where the running thread `at` stands.
  // Returns whether it changed at->priority.
  virtual bool AtStep(Thread* at, uint64_t step) = 0;
  // The index in `runnable` of the thread to run next. REQUIRES: runnable is not empty.
  virtual size_t Pick(const std::vector<Runnable>& runnable, TimePoint now) = 0;
  // Whether a lock released or a thread woken is a scheduling point too. Such a point where
  // the running thread is the only runnable one is taken without a Pick: a strategy that stops
  // at releases must pick the only runnable thread (with no draw) there.
  virtual bool StopsAtReleases() const = 0;
};

std::unique_ptr<Strategy> MakeStrategy(const SimStrategy& strategy, uint64_t seed);

}  // namespace sim_internal
}  // namespace util

#endif  // UTIL_SIM_STRATEGY_H_
