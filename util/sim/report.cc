/*
 * Describes the simulated threads for reports of a stuck run, and finds where two recorded runs
 * diverge. The deadlock and stall reports each put a headline above the same list of threads.
 * Stacks are gathered by switching into each started fiber in turn, which records its own frames.
 */
#include "util/sim/report.h"

#include <fmt/format.h>

#include <boost/stacktrace/safe_dump_to.hpp>
#include <chrono>
#include <cstring>
#include <utility>

#include "util/sim/fiber.h"
#include "util/sim/scheduler.h"
#include "util/sim/sim.h"

namespace util {
namespace sim_internal {
namespace {

constexpr size_t kMaxFrames = 128;

const char* WaitOf(const Thread* t) { return t->state == State::kRunning ? "running" : t->wait; }

}  // namespace

std::string ThreadsReport() {
  const Scheduler& s = TheScheduler();
  std::string out;
  for (const Thread* t : s.threads()) {
    out += fmt::format("  thread {} ({}): {}", t->id, t->name, WaitOf(t));
    if (t->state == State::kBlocked && t->obj != nullptr) out += fmt::format(" on {}", t->obj);
    if (t->state == State::kBlocked && t->timed) {
      // The cast drops fractions: a deadline 1.5 ms away prints as +1 ms.
      out += fmt::format(" until +{} ms",
                         std::chrono::duration_cast<milliseconds>(t->deadline - s.now()).count());
    }
    if (t->watcher) {
      // A watcher gets only this mark, even if its timed wait would also count as a poll.
      out += " (watcher)";
    } else if (t->state == State::kBlocked && t->timed && !t->liveTimer) {
      out += " (poll)";
    }
    out += "\n";
  }
  if (s.stoppedCount() > 0) {
    out += fmt::format("  ({} threads left behind by earlier runs are stopped for good)\n", s.stoppedCount());
  }
  return out;
}

std::string DeadlockReport() {
  return "deadlock: no thread can run and none waits for a time\n" + ThreadsReport();
}

std::string StallReport(Duration after, bool stopped) {
  return fmt::format(
             "stalled: the simulated run made no progress for {} s of real time; the running thread {}\n",
             std::chrono::duration_cast<seconds>(after).count(),
             stopped
                 ? "is now stopped at its next call into util"
                 : "does not call into util (it computes or loops without waiting, or blocks outside util)") +
         ThreadsReport();
}

void TakeStack(std::vector<uintptr_t>* out) {
  // The extra slots leave room beyond kMaxFrames, among them one for the null frame that ends the
  // dump; deeper stacks are cut.
  void* frames[kMaxFrames + 3];
  size_t n = boost::stacktrace::safe_dump_to(2, frames, sizeof frames);
  // The count n includes the closing null frame, which is left out: n = 5 gives 4 addresses.
  // Writing i + 1 < n rather than i < n - 1 also keeps n = 0 from wrapping around.
  for (size_t i = 0; i + 1 < n; i++) out->push_back(reinterpret_cast<uintptr_t>(frames[i]));
}

std::vector<ThreadStack> ThreadStacks(Thread* me) {
  std::vector<ThreadStack> out;
  for (Thread* t : TheScheduler().threads()) {
    ThreadStack ts;
    ts.tid = t->id;
    ts.name = t->name;
    ts.wait = WaitOf(t);
    if (t->state == State::kBlocked && t->obj != nullptr) ts.wait += fmt::format(" on {}", t->obj);
    if (t == me) {
      TakeStack(&ts.pcs);
      ts.answered = true;
    } else if (t->fiber.started) {
      // Both fields must be set before the switch, as they tell the resumed thread who asked and
      // where its frames go. stackOut points into the local ts, so ts may be moved into out only
      // after SwitchTo has returned. A fiber that has not started has no frames, and its pcs stay
      // empty.
      t->stackFor = me;
      t->stackOut = &ts.pcs;
      SwitchTo(me, t);
      ts.answered = true;
    }
    out.push_back(std::move(ts));
  }
  return out;
}

}  // namespace sim_internal

std::string SimTracesPart(const std::vector<SimStep>& a, const std::vector<SimStep>& b) {
  auto describe = [](const std::vector<SimStep>& t, size_t i) -> std::string {
    if (i >= t.size()) return "the run had ended";
    return fmt::format("thread {} out of {} at {} ms", t[i].thread, t[i].wait,
                       std::chrono::duration<double, std::milli>(t[i].at).count());
  };
  size_t n = std::min(a.size(), b.size());
  // The extra pass at i == n handles one trace being a prefix of the other: with 3 and 5 steps,
  // the first 3 equal, it reports step 4 and says the first run had ended. Traces equal in length
  // and content give the empty string.
  for (size_t i = 0; i < n || (i == n && a.size() != b.size()); ++i) {
    const SimStep* x = i < a.size() ? &a[i] : nullptr;
    const SimStep* y = i < b.size() ? &b[i] : nullptr;
    // The wait names are compared as text, since equal literals need not share an address.
    if (x != nullptr && y != nullptr && x->thread == y->thread && std::strcmp(x->wait, y->wait) == 0 &&
        x->at == y->at) {
      continue;
    }
    return fmt::format("the two runs part at step {}: the first run chose {}, the second {}", i + 1,
                       describe(a, i), describe(b, i));
  }
  return "";
}

}  // namespace util
