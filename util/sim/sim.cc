// The mode's interface (sim.h) over the scheduler's core.
#include "util/sim/sim.h"

#include <atomic>
#include <utility>

#include "util/fatal.h"
#include "util/sim/overflow.h"
#include "util/sim/real_time_calls.h"
#include "util/sim/report.h"
#include "util/sim/scheduler.h"

namespace util {
namespace sim_internal {
namespace {

// Waits (in simulated time) until the caller is the only thread, making idle pool threads end
// on every poll; false if others are still alive after `polls` polls.
bool AwaitAlone(int polls) {
  Scheduler& s = TheScheduler();
  // Each poll sleeps 1 ms of simulated time, which lets the others run: 10000 polls make 10 s.
  // Idle pool threads are released anew each time, since a worker may fall idle between polls.
  for (int i = 0; i < polls; ++i) {
    if (s.threads().size() <= 1) return true;
    if (ThePoolHooks().releaseIdle != nullptr) ThePoolHooks().releaseIdle();
    SleepUntil(Now() + milliseconds(1));
  }
  return s.threads().size() <= 1;
}

}  // namespace
}  // namespace sim_internal

using sim_internal::TheScheduler;

void SimStart(uint64_t seed) {
  if (SimOn()) Fatal("SimStart: the simulated scheduler is already on");
  // Before the mode is on: an operating-system thread left in the pool would end the process at
  // its next entry into the scheduler.
  if (sim_internal::ThePoolHooks().drainForModeChange != nullptr)
    sim_internal::ThePoolHooks().drainForModeChange();
  sim_internal::InstallOverflowReport();
  sim_internal::CatchRealTimeCalls();
  sim_internal::Scheduler& s = TheScheduler();
  s.AdoptMain(new sim_internal::Thread);
  sim_internal::on_scheduler_thread = true;
  s.Reset(seed);
  // Last, because from here on primitives go to the scheduler, which needs a current thread and a
  // strategy by then.
  sim_internal::mode_on.store(true);
}

void SimStop() {
  if (!SimOn()) return;
  sim_internal::Scheduler& s = TheScheduler();
  // ReleaseMain forgets the main thread, so only that thread, on its own stack, can go on as an
  // ordinary one afterwards.
  if (!sim_internal::on_scheduler_thread || s.current() != s.main()) {
    Fatal("SimStop: called by another thread than the one that started the mode");
  }
  if (!sim_internal::AwaitAlone(100000)) {
    Fatal("SimStop: simulated threads still alive:\n{}", SimThreadsReport());
  }
  // Off before ReleaseMain, so that no primitive is sent to a scheduler without a current thread.
  sim_internal::mode_on.store(false);
  s.ReleaseMain();
  sim_internal::on_scheduler_thread = false;
}

void SimBegin(uint64_t seed) {
  bool alone = sim_internal::AwaitAlone(10000);
  sim_internal::Scheduler& s = TheScheduler();
  std::vector<void (*)()> stopped;
  {
    sim_internal::PublishScope publish;
    // Published in a scope of its own, so that a freezer can see the threads gone before the
    // callbacks run.
    if (!alone) stopped = s.StopOthers(s.current());
  }
  for (auto* f : stopped) f();  // before the run starts: they may take locks, a step each
  sim_internal::PublishScope publish;
  s.Reset(seed);
}

void SimAdvance(Duration d) {
  // Zero and negative durations are dropped, so the clock cannot be moved back.
  if (!SimOn() || d <= Duration::zero()) return;
  TheScheduler().Advance(d);
  // The clock takes an atomic add from any thread, but the progress count is a separate load and
  // store and allows a single writer.
  if (sim_internal::on_scheduler_thread) sim_internal::NoteProgress();
}

void SimProgress() {
  if (SimOn() && sim_internal::on_scheduler_thread) sim_internal::NoteProgress();
}

void SimSetWatcher() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::PublishScope publish;
  TheScheduler().current()->watcher = true;
}

SimPollScope::SimPollScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::PublishScope publish;
  ++TheScheduler().current()->polls;
}

SimPollScope::~SimPollScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  sim_internal::PublishScope publish;
  --TheScheduler().current()->polls;
}

void SimSetStrategy(const SimStrategy& strategy) {
  if (strategy.depth < 1 || strategy.steps < 1) {
    Fatal("SimSetStrategy: depth {} and steps {} must be at least 1", strategy.depth, strategy.steps);
  }
  TheScheduler().SetStrategyForNewRuns(strategy);
}

SimMemoScope::SimMemoScope() {
  if (!SimOn() || !sim_internal::Enter()) return;
  ++TheScheduler().current()->memos;
  // Remembers that this scope was counted. One built before the mode came on and destroyed inside
  // it would otherwise take memos to -1.
  counted_ = true;
}

SimMemoScope::~SimMemoScope() {
  if (counted_ && SimOn() && sim_internal::Enter()) --TheScheduler().current()->memos;
}

uint64_t SimDigest() { return TheScheduler().digest(); }

uint64_t SimSteps() { return TheScheduler().steps(); }

void SimStartTrace() { TheScheduler().StartTrace(); }

std::vector<SimStep> SimStopTrace() { return TheScheduler().StopTrace(); }

void SimSetDeadlockHandler(SimDeadlockHandler handler) {
  TheScheduler().SetDeadlockHandler(std::move(handler));
}

void SimSetRealTimeHandler(SimRealTimeHandler handler) {
  TheScheduler().SetRealTimeHandler(std::move(handler));
}

std::string SimThreadsReport() { return sim_internal::ThreadsReport(); }

std::vector<ThreadStack> SimThreadStacks() {
  // A freezer gets an empty list: taking the stacks means switching to the other fibers, which
  // only the scheduler's thread can do.
  if (!SimOn() || !sim_internal::Enter()) return {};
  return sim_internal::ThreadStacks(TheScheduler().current());
}

bool SimFreeze(Duration wait) {
  if (!SimOn()) return true;
  // Marked before anything else, so that this thread's own later calls turn back at Enter and do
  // not end the process.
  sim_internal::is_freezer = true;
  sim_internal::frozen.store(true, std::memory_order_release);
  bool stopped = sim_internal::WaitUntilParked(wait);
  // What the scheduler's thread did last, if it runs on without calling in.
  sim_internal::publications.load(std::memory_order_acquire);
  // The values do not matter: the acquire loads pair with the release stores of PublishScope and
  // NoteProgress, which makes the writes before those stores visible here.
  sim_internal::progress_count.load(std::memory_order_acquire);
  return stopped;
}

void SimSetReplayLine(std::string_view line) { sim_internal::SetOverflowReplayLine(line); }

int SimThreadCount() {
  // Answers without TheScheduler, so that asking in real-time mode does not create one.
  if (!SimOn()) return 0;
  return static_cast<int>(TheScheduler().threads().size());
}

}  // namespace util
