// The simulator's reports: every thread's wait, every thread's stack, and the texts of a
// deadlock and a stall. The running thread calls them, or a freezer once the scheduler is
// frozen.
#ifndef UTIL_SIM_REPORT_H_
#define UTIL_SIM_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/stacks.h"

namespace util {
namespace sim_internal {

struct Thread;

// "  thread N (NAME): WAIT" and what it waits on and until when, one line per live thread in
// thread order, and a count of the threads stopped for good.
std::string ThreadsReport();

// "deadlock: ..." and the thread report.
std::string DeadlockReport();

// "stalled: ..." after `after` of real time without progress, and the thread report;
// `stopped` says whether the running thread was stopped at its next call into util.
std::string StallReport(Duration after, bool stopped);

// The frames of the calling thread from its caller's caller on (above the scheduler's own),
// innermost first, appended to out.
[[gnu::noinline]] void TakeStack(std::vector<uintptr_t>* out);

// The stacks of every thread of the run, in thread order: me's own, and each other one's from
// where it waits, taken by switching to it for a moment (which is no scheduling step: the run
// goes on as if it had not happened). A thread that has not started has none.
std::vector<ThreadStack> ThreadStacks(Thread* me);

}  // namespace sim_internal
}  // namespace util

#endif  // UTIL_SIM_REPORT_H_
