// Small simulated programs with an ordering bug of known depth: the bug shows only when some
// threads act in a few chosen places of another thread's run. They measure how well a
// scheduling strategy (util::SimStrategy) searches: the share of seeds whose run shows the bug.
#ifndef UTIL_SIM_ORDERING_BUG_TESTING_H_
#define UTIL_SIM_ORDERING_BUG_TESTING_H_

#include <cstdint>
#include <string>

namespace util {

// How thread A's steps are separated.
enum class StepGap {
  kLockRelease,  // A only takes and releases a lock between its steps
  kHandOff,      // A also hands each step to a consumer thread over an unbuffered channel
};

// Thread A takes `steps` steps, each under a lock; thread B acts under the lock too. Depth 2:
// the bug shows if B acts after A's step `target` and before its next one. Depth 3: B acts
// twice, the first time there, and the second time only after A's next step (so B must be
// stopped between its own two acts as well).
struct OrderingBug {
  int depth = 2;  // 2 or 3
  StepGap gap = StepGap::kLockRelease;
  int steps = 20;
  int target = 12;
};

std::string Describe(const OrderingBug& bug);

// What one run of a bug's program did.
struct OrderingRun {
  bool found = false;   // the bug showed
  uint64_t digest = 0;  // the run's schedule digest
  uint64_t steps = 0;   // and its scheduling steps
};

// Runs the bug's program once as a new run of the scheduler (SimBegin) with the seed, under
// the strategy set for new runs. REQUIRES: called by a simulated thread.
OrderingRun RunOrderingBug(const OrderingBug& bug, uint64_t seed);

}  // namespace util

#endif  // UTIL_SIM_ORDERING_BUG_TESTING_H_
