// The one exception of the system: thrown to stop a scenario's thread after its failure has
// been recorded with the test runner. The scenario entry and every thread started on a
// scenario's behalf (util::Go) catch it; nothing else throws across a component.
#ifndef UTIL_STOP_H_
#define UTIL_STOP_H_

namespace util {

struct ScenarioStop {};

}  // namespace util

#endif  // UTIL_STOP_H_
