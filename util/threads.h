// Threads started on the system's behalf. Go runs a function on a thread of a process-wide
// cached pool: an idle worker when there is one, else a new thread, so a request never waits
// for another. Idle workers end after a while, or at once on ReleaseIdleThreads, so that a
// scenario can check that every thread it caused has ended (CountThreads).
#ifndef UTIL_THREADS_H_
#define UTIL_THREADS_H_

#include <functional>

namespace util {

// Runs fn on a pool thread. A ScenarioStop thrown by fn ends fn quietly.
void Go(std::function<void()> fn);

// Makes every idle pool worker end now. Workers that are busy are not affected and idle
// again when they finish; callers waiting for the pool to drain call this on every poll.
void ReleaseIdleThreads();

// The number of threads of this process (Linux: the entries of /proc/self/task).
int CountThreads();

}  // namespace util

#endif  // UTIL_THREADS_H_
