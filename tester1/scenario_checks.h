// Checks a randomized scenario makes of its group once the faults have ended, whatever its
// service.
#ifndef TESTER1_SCENARIO_CHECKS_H_
#define TESTER1_SCENARIO_CHECKS_H_

#include "tester1/config.h"
#include "tester1/scenario_draw.h"

namespace tester {

// The checks of the saved state's sizes once the group has healed and the load has ended: no
// snapshot at all when s.maxraftstate is -1; else, for thresholds large enough to leave room
// for a trimmed log's own fields, every server's Raft state within factor * s.maxraftstate
// bytes (waiting up to 10 s for the servers to take their snapshots). Scenario thread.
void CheckSavedSizes(Config& cfg, const RandomScenario& s, int factor);

}  // namespace tester

#endif  // TESTER1_SCENARIO_CHECKS_H_
