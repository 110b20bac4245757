#include "util/sim/strategy.h"

#include <algorithm>

#include "util/sim/scheduler.h"
#include "util/splitmix64.h"

namespace util {
namespace sim_internal {
namespace {

// random: a uniformly random runnable thread, at the blocking points only.
class RandomStrategy : public Strategy {
 public:
  explicit RandomStrategy(uint64_t seed) : rng_(seed) {}

  void Begin(Thread*) override {}
  void Place(Thread*) override {}
  bool AtStep(Thread*, uint64_t) override { return false; }
  size_t Pick(const std::vector<Runnable>& runnable, TimePoint) override {
    return static_cast<size_t>(rng_.Next() % runnable.size());
  }
  bool StopsAtReleases() const override { return false; }

 private:
  SplitMix64 rng_;
};

// pct: probabilistic concurrency testing (Burckhardt et al., ASPLOS 2010). Every thread gets a
// random rank when it joins and the highest-ranked runnable thread runs; at each of depth - 1
// change points, drawn at distinct steps in [1, steps], the thread there drops below every
// other. The ranks live in Thread::priority.
class PctStrategy : public Strategy {
 public:
  PctStrategy(const SimStrategy& params, uint64_t seed) : params_(params), rng_(seed) {}

  void Begin(Thread* first) override {
    Place(first);
    // depth-1 distinct steps in [1, steps], fewer only when the range is smaller.
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(params_.depth - 1), params_.steps);
    while (change_at_.size() < want) {
      uint64_t at = 1 + rng_.Next() % params_.steps;
      if (std::find(change_at_.begin(), change_at_.end(), at) == change_at_.end()) change_at_.push_back(at);
    }
    std::sort(change_at_.begin(), change_at_.end());
  }

  // A random rank, below every thread raised for starving and above every one a change
  // point lowered.
  void Place(Thread* t) override { t->priority = static_cast<int64_t>(kPlaced | (rng_.Next() >> 3)); }

  bool AtStep(Thread* at, uint64_t step) override {
    if (changes_passed_ == change_at_.size() || step != change_at_[changes_passed_]) return false;
    // The thread here drops below every other, and below those that dropped before it. A
    // thread that ends here takes its change point with it.
    ++changes_passed_;
    at->priority = -static_cast<int64_t>(changes_passed_);
    return true;
  }

  // The runnable thread of the highest rank (of two equal ones, the older). But one that has
  // been runnable for longer than the starvation bound of simulated time runs first and stays
  // above every other from then on: strict ranks would otherwise let a few busy threads hold
  // off one whose timer has fired for as long as they stay busy, which no real scheduler does,
  // and the run would fail for a delay it cannot have.
  size_t Pick(const std::vector<Runnable>& runnable, TimePoint now) override {
    const Runnable* r = runnable.data();
    const size_t n = runnable.size();
    size_t best = 0, oldest = 0;
    int64_t bestPriority = r[0].priority;
    int bestId = r[0].id, oldestId = r[0].id;
    TimePoint oldestAt = r[0].readyAt;
    for (size_t i = 1; i < n; ++i) {
      const Runnable& a = r[i];
      if (a.priority > bestPriority || (a.priority == bestPriority && a.id < bestId)) {
        best = i;
        bestPriority = a.priority;
        bestId = a.id;
      }
      if (a.readyAt < oldestAt || (a.readyAt == oldestAt && a.id < oldestId)) {
        oldest = i;
        oldestAt = a.readyAt;
        oldestId = a.id;
      }
    }
    if (now - oldestAt > params_.starvation) {
      r[oldest].t->priority = ++raised_;
      return oldest;
    }
    return best;
  }

  bool StopsAtReleases() const override { return true; }

 private:
  // Placed threads draw their ranks from [kPlaced, kRaised), threads raised for starving
  // count up from kRaised, and change points count down from -1.
  static constexpr int64_t kPlaced = int64_t{1} << 60;
  static constexpr int64_t kRaised = int64_t{1} << 61;

  const SimStrategy params_;
  SplitMix64 rng_;
  std::vector<uint64_t> change_at_;  // the steps of the change points, ascending
  size_t changes_passed_ = 0;
  int64_t raised_ = kRaised;  // the rank of the last thread raised for starving
};

}  // namespace

std::unique_ptr<Strategy> MakeStrategy(const SimStrategy& strategy, uint64_t seed) {
  switch (strategy.scheduler) {
    case SimScheduler::kPct:
      return std::make_unique<PctStrategy>(strategy, seed);
    case SimScheduler::kRandom:
      break;
  }
  return std::make_unique<RandomStrategy>(seed);
}

}  // namespace sim_internal
}  // namespace util
