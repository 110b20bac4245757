// Where every thread of the process is. Each thread is asked in turn, by a signal sent to it
// alone, for the return addresses on its stack; its handler records them (async-signal-safe)
// and answers. This needs no debugger and no permission to trace the process, and works while
// other threads are stuck: a thread that does not answer in time (it blocks the signal, or is
// stuck where the signal cannot reach it) is listed without frames and the others still are.
#ifndef UTIL_STACKS_H_
#define UTIL_STACKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"

namespace util {

struct ThreadStack {
  int tid = 0;
  std::string name;            // the thread's name (/proc/self/task/TID/comm)
  std::string wait;            // a simulated thread's wait (util/sim/sim.h); empty for others
  bool answered = false;       // false: no frames were taken
  std::vector<uintptr_t> pcs;  // innermost first; return addresses, except as below
  bool first_exact = false;    // pcs[0] is the instruction the signal interrupted
  bool ended = false;          // the thread ended before it answered (so answered is false)
};

// The stacks of every thread of the process, the calling thread's own included, in the order
// of /proc/self/task. Waits at most `wait` (real time) for each thread's answer; a thread that
// ends meanwhile is left out. Callers are served one at a time.
std::vector<ThreadStack> AllThreadStacks(Duration wait = milliseconds(500));

// The stack of one thread of the process (tid), likewise.
ThreadStack OneThreadStack(int tid, Duration wait = milliseconds(500));

}  // namespace util

#endif  // UTIL_STACKS_H_
