// The linearizability check of a scenario's history against the key/value model, and the
// decision whether to write an HTML visualization of it (VIS_ENABLE, VIS_FILE).
#ifndef KVTEST1_HISTORY_CHECK_H_
#define KVTEST1_HISTORY_CHECK_H_

#include <vector>

#include "kvtest1/kvtest.h"
#include "linearizability/linearizability.h"
#include "util/clock.h"

namespace kvtest {

// Checks everything recorded in opLog so far within nsec. A history that is not
// linearizable fails the scenario with "history is not linearizable" (after writing its
// visualization, its JSON Lines form and, when smaller, the smallest part of it that is still
// not linearizable, unless VIS_ENABLE is "never") and stops the calling thread; a check that
// runs out of time is reported and taken as passed. With VIS_ENABLE "always" a visualization
// is written for every history that is not found illegal.
void checkLinearizable(OpLog& opLog, const std::vector<linearizability::Annotation>& annotations,
                       util::Duration nsec);

}  // namespace kvtest

#endif  // KVTEST1_HISTORY_CHECK_H_
