// The report of a simulated thread's stack overflow: a SIGSEGV handler, on an alternate signal
// stack, that tells a fault in the running thread's guard region from every other fault, and
// leaves every other fault to whatever would have handled it.
#ifndef UTIL_SIM_OVERFLOW_H_
#define UTIL_SIM_OVERFLOW_H_

#include <string_view>

namespace util {
namespace sim_internal {

// Installs the handler (once per process) and gives the calling thread, which is about to run
// simulated threads, an alternate signal stack if it has none. Called by SimStart.
void InstallOverflowReport();

// The replay line the report ends with (SimSetReplayLine). Called by the scheduler's thread.
void SetOverflowReplayLine(std::string_view line);

}  // namespace sim_internal
}  // namespace util

#endif  // UTIL_SIM_OVERFLOW_H_
