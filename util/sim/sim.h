// The simulated mode: the whole process runs one thread at a time on a simulated clock, and
// one binary, program and seed give the same run every time. Off (the default), util's
// primitives use the operating system's threads and clocks; this costs one relaxed load each.
#ifndef UTIL_SIM_SIM_H_
#define UTIL_SIM_SIM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/stacks.h"

namespace util {

namespace sim_internal {
extern std::atomic<bool> mode_on;
}  // namespace sim_internal

// Whether the simulated scheduler is on.
inline bool SimOn() { return sim_internal::mode_on.load(std::memory_order_relaxed); }

// Turns the mode on; the calling thread becomes the first simulated thread and runs. Idle
// pool threads made before are ended first. REQUIRES: the mode is off, and no other thread of
// the process uses util's primitives meanwhile.
//
// In the mode the simulated threads (the thread that started it, and every thread started
// through util, which becomes a fiber: a context of its own in user space) all run on the
// operating-system thread that started it, which switches between them directly. No other
// thread may use util's primitives meanwhile (it ends the process), but one that froze the
// scheduler (SimFreeze). Each simulated thread runs until it blocks in a util primitive (a
// channel send or receive, a condition wait, a sleep, a wait with a deadline, a contended lock,
// the start or end of a thread); there the scheduler picks the next thread to run as its
// strategy says (SimStrategy), with its own generator. When none is runnable, the clock jumps
// to the earliest deadline of a waiting thread, so sleeps and timers cost no real time; each
// scheduling point costs a few microseconds of simulated time (so work that never waits for a
// time still takes some, as a hand-off between threads does). When none is runnable and none
// waits for a time, the run has deadlocked (SimSetDeadlockHandler). Every result drawn from the
// clock and util's generators (rand.h) is the seed's too, and a digest of the schedule (each
// decision with the chosen thread and the wait it left) lets callers check it.
void SimStart(uint64_t seed);

// Makes idle pool threads end, waits (in simulated time) until the caller is the only simulated
// thread left, and turns the mode off; threads SimBegin stopped stay stopped. REQUIRES: called
// by a simulated thread.
void SimStop();

// Starts a new run inside the mode: the clock back at its origin, thread numbers from 1 after
// the caller's 0, the scheduler's generator, the process-wide generator and the secure source
// all seeded from `seed`, and the digest and step count reset. Waits (10 s of simulated time)
// for the other threads to end first, making idle pool threads end. Threads that are still
// alive then (an earlier run leaked them) are stopped for good where they wait: they leave
// the run's threads, wait queues and timers, never run again, and reports only count them. So
// a run started with one seed goes the same way wherever the process is in its life and
// whatever earlier runs left. REQUIRES: called by a simulated thread.
void SimBegin(uint64_t seed);

// How the scheduler picks the next thread at each scheduling point.
//
// kRandom (SimStrategy's default): a uniformly random runnable thread, at the blocking points
// only (the waits listed at SimStart).
//
// kPct: probabilistic concurrency testing. Every thread gets a random priority, distinct
// from the others', when it is created; the highest-priority runnable thread always runs.
// depth-1 change points are drawn at distinct random steps in [1, steps]: at a change point
// the thread at the scheduling point drops below every other thread (the later the change
// point, the lower). Besides the blocking points it takes a scheduling point wherever another
// thread's chance to run can matter: a mutex released, a condition signalled while a thread
// waits on it (which covers a channel operation that wakes its peer and a pool start that
// wakes an idle worker). Those extra points cost no simulated time. No thread starves: one
// that has waited runnable for longer than `starvation` runs next and is raised above all.
// In a run of at most `steps` steps that the starvation bound does not touch, a bug that needs
// d orderings among n threads shows with probability at least 1/(n * steps^(d-1)) per seed
// when depth >= d (Burckhardt et al., ASPLOS 2010).
enum class SimScheduler { kRandom, kPct };
struct SimStrategy {
  SimScheduler scheduler = SimScheduler::kRandom;
  int depth = 3;  // kPct: one more than the number of change points (>= 1)
  // kPct: the change points fall in [1, steps] (>= 1): an estimate of the run's steps.
  // The default is about the median of a scenario of the suites under this strategy.
  uint64_t steps = 50000;
  // kPct: a thread runnable for longer than this (simulated time) runs next, and from
  // then on above every other thread, so that busy threads cannot hold it off for good.
  Duration starvation = milliseconds(5);
};

// Sets the strategy of the runs that SimStart and SimBegin start from now on; the run that
// goes on keeps its own. A seed gives the same run under the same strategy.
void SimSetStrategy(const SimStrategy& strategy);

// Advances the clock by d without a scheduling point: the simulated cost of work the caller
// has just done. Nothing in real-time mode.
void SimAdvance(Duration d);

// Marks the calling simulated thread as a watcher: its own deadlines do not keep the run
// alive, so a run in which only watchers wait for a time has deadlocked. Nothing in
// real-time mode.
void SimSetWatcher();

// While one lives, the calling simulated thread's waits with a deadline are polls: they only
// look for something other threads would cause (a failure), so their deadlines do not keep the
// run alive, as a watcher's do not. A run in which every thread waits without a deadline or in
// such a poll has deadlocked. Nothing in real-time mode. Not movable; one thread's own.
class SimPollScope {
 public:
  SimPollScope();
  ~SimPollScope();
  SimPollScope(const SimPollScope&) = delete;
  SimPollScope& operator=(const SimPollScope&) = delete;
};

// While one lives, the calling simulated thread takes none of the pct strategy's extra
// scheduling points (lock releases, wake-ups). For process-wide memos (a type checked once,
// a registry filled on first use): their locking depends on what the process did before, and
// with points there a run that came first in its process would part from every later run of
// its seed. Nothing in real-time mode. Not movable; one thread's own.
class SimMemoScope {
 public:
  SimMemoScope();
  ~SimMemoScope();
  SimMemoScope(const SimMemoScope&) = delete;
  SimMemoScope& operator=(const SimMemoScope&) = delete;

 private:
  bool counted_ = false;
};

// The digest of the schedule since SimBegin, and the number of its steps.
uint64_t SimDigest();
uint64_t SimSteps();

// One scheduling decision: the step's number, the thread chosen, the wait it came out of
// (a literal such as "Chan.Recv") and the clock then.
struct SimStep {
  uint64_t step = 0;
  int thread = 0;
  const char* wait = "";
  Duration at{0};  // since the clock's origin
};
// Records every decision from now until SimStopTrace (memory grows with the run).
void SimStartTrace();
std::vector<SimStep> SimStopTrace();

// Where two traces of one seed part: "the two runs part at step N: the first run chose ..., the
// second ...", or empty if they are the same.
std::string SimTracesPart(const std::vector<SimStep>& a, const std::vector<SimStep>& b);

// Called on a deadlock with the report ("deadlock: ..." and one line per thread), on the
// thread that found it, which may use util's primitives while every other thread stays where
// it is. It should not return; if it does, the process ends with the report.
using SimDeadlockHandler = std::function<void(const std::string& report)>;
void SimSetDeadlockHandler(SimDeadlockHandler handler);

// A simulated thread other than the one that started the mode read the real clock or slept in
// real time: it called clock_gettime (but for a processor-time clock), gettimeofday, nanosleep,
// clock_nanosleep, usleep or sleep, as std::chrono's clocks and std::this_thread::sleep_for do.
// Such a run is no longer a function of its seed, so it ends: the handler receives the report
// ("real time in a simulated run: thread N (NAME) called CALL ..."), on that thread, as the
// deadlock handler does (util's primitives usable, everything else where it is). It should
// not return; if it does, the process ends with the report. The thread that started the mode
// (which runs the test runner's own timing) and every other thread of the process are not
// watched.
using SimRealTimeHandler = std::function<void(const std::string& report)>;
void SimSetRealTimeHandler(SimRealTimeHandler handler);

// "thread N (NAME): WAIT" for every simulated thread, in thread order; the running thread's
// wait is "running".
std::string SimThreadsReport();

// The stacks of every simulated thread of the run, in thread order (tid: the thread's number,
// wait: where it waits): the caller's own, and every other one's where it waits, taken without
// a scheduling step, so the run goes on as if nothing had happened. A thread that has not
// started yet has no frames (answered false). REQUIRES: called by a simulated thread.
std::vector<ThreadStack> SimThreadStacks();

// Freezes the scheduler for the calling thread, which is not a simulated one and is about to
// end the process (an interrupt, the backstop): every simulated thread stops at its next entry
// into util, and for good. The caller may then use util's locks and signals, which neither
// wait nor wake anyone, to read what the simulated threads left. Waits at most `wait` (real
// time) for the running thread to stop; false if it did not (it runs without entering util,
// or is blocked outside util). Several threads may freeze the scheduler. Nothing in
// real-time mode (returns true).
bool SimFreeze(Duration wait);

// A run that makes no progress for a while of real time: the real-time backstop's report.
struct SimStall {
  std::string report;  // "stalled: ..." and the thread report
  int os_tid = 0;      // the operating system thread of the simulated thread that runs
};
// Called on the backstop's own thread, with the scheduler frozen. It should end the process;
// if it returns, the process ends with the report.
using SimStallHandler = std::function<void(const SimStall& stall)>;

// Sets the real-time backstop: a thread outside the scheduler that looks every while whether
// the run has made progress (a scheduling step, SimAdvance, SimProgress) and, after `after` of
// real time without any, freezes the scheduler and calls the handler. It sleeps between looks.
// It watches only while the mode is on. A later call replaces the limit and the handler.
void SimSetBackstop(Duration after, SimStallHandler handler);

// Tells the backstop that the running thread is making progress without scheduling steps
// (long bounded work, such as writing a report). Nothing in real-time mode.
void SimProgress();

// The number of live simulated threads (0 when the mode is off).
int SimThreadCount();

// A simulated thread's stack holds kSimStackBytes; below it lies a guard region of
// kSimStackGuardBytes that nothing may touch. Our frames probe every page they take, and no
// frame of the libraries we link reaches further than the guard, so an overflow always faults
// there: the process ends with "stack overflow: simulated thread N (NAME) overflowed its stack
// of 512 KiB ..." and the replay line on standard error, then dies of the fault as it would
// have without the report. Any other fault ends the process as usual.
inline constexpr size_t kSimStackBytes = size_t{512} << 10;
inline constexpr size_t kSimStackGuardBytes = size_t{128} << 10;

// The line that ends a report written where nothing can be formatted (a stack overflow's): the
// command that replays the current run, set before each run. Copied (at most 4 KiB).
void SimSetReplayLine(std::string_view line);

}  // namespace util

#endif  // UTIL_SIM_SIM_H_
