/*
 * Plays a bug's program as one simulated run and tells from what B read whether the bug showed. A
 * counts its steps under a mutex, B copies that count at each act, and the copies are compared
 * with the target once both threads have ended.
 */
#include "util/sim/ordering_bug_testing.h"

#include <fmt/format.h>

#include "util/chan.h"
#include "util/fatal.h"
#include "util/mutex.h"
#include "util/sim/sim.h"
#include "util/threads.h"

namespace util {

std::string Describe(const OrderingBug& bug) {
  return fmt::format("depth {}: {} A's steps {} and {} (of {}), which a {} parts", bug.depth,
                     bug.depth == 2 ? "B acts between" : "B acts between, and again after,", bug.target,
                     bug.target + 1, bug.steps,
                     bug.gap == StepGap::kLockRelease ? "lock release" : "hand-off");
}

OrderingRun RunOrderingBug(const OrderingBug& bug, uint64_t seed) {
  if (bug.depth != 2 && bug.depth != 3) Fatal("RunOrderingBug: depth {} is neither 2 nor 3", bug.depth);
  SimBegin(seed);
  Mutex mu;
  // Guarded by mu: A's steps done, and how many A had done at B's first and second act.
  int a_at = 0;
  int b_saw = -1;
  int b_saw_again = -1;
  Chan<int> handed;
  Thread consumer;
  if (bug.gap == StepGap::kHandOff) {
    consumer = Thread([&] {
      while (handed.Recv()) {
      }
    });
  }
  Thread a([&] {
    for (int i = 1; i <= bug.steps; ++i) {
      {
        MutexLock l(&mu);
        a_at = i;
      }
      if (bug.gap == StepGap::kHandOff) handed.Send(i);
    }
  });
  Thread b([&] {
    {
      MutexLock l(&mu);
      b_saw = a_at;
    }
    if (bug.depth == 3) {
      MutexLock l(&mu);
      b_saw_again = a_at;
    }
  });
  a.Join();
  b.Join();
  // Comes after A's Join, since A may send until its last step, and before the consumer's, whose
  // loop would otherwise wait for more.
  handed.Close();
  if (consumer.Joinable()) consumer.Join();
  OrderingRun run;
  {
    MutexLock l(&mu);
    // With target 12, b_saw 12 puts B's first act between steps 12 and 13; at depth 3, b_saw_again
    // must then be 13 or more.
    run.found = b_saw == bug.target && (bug.depth == 2 || b_saw_again > bug.target);
  }
  run.digest = SimDigest();
  run.steps = SimSteps();
  return run;
}

}  // namespace util
