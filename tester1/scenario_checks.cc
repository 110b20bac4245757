#include "tester1/scenario_checks.h"

#include <memory>

#include "tester1/failure.h"
#include "tester1/group.h"
#include "util/clock.h"

namespace tester {
namespace {

// How long CheckSavedSizes lets the servers take to trim their logs.
constexpr util::Duration kTrimWait = util::seconds(10);

}  // namespace

void CheckSavedSizes(Config& cfg, const RandomScenario& s, int factor) {
  std::shared_ptr<ServerGrp> grp = cfg.Group(0);
  if (s.maxraftstate < 0) {
    if (int ssz = grp->SnapshotSize(); ssz > 0) {
      cfg.Fatalf("snapshot too large ({}), should not be used when maxraftstate = {}", ssz, s.maxraftstate);
    }
    return;
  }
  // Below this threshold what a trimmed log still holds (term, vote, the snapshot's index) may
  // weigh more than the threshold allows.
  constexpr int kSmallest = 500;
  if (s.maxraftstate < kSmallest) return;
  const int limit = factor * s.maxraftstate;
  const util::TimePoint deadline = util::Now() + kTrimWait;
  for (int sz = grp->LogSize(); sz > limit; sz = grp->LogSize()) {
    if (util::Now() > deadline) cfg.Fatalf("logs were not trimmed ({} > {}*{})", sz, factor, s.maxraftstate);
    SleepOrStop(util::milliseconds(50));
  }
}

}  // namespace tester
