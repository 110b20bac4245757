/*
 * Names receive statuses, and waits on several channels by polling them in order, then sleeping on
 * one shared waiter.
 */
#include "util/chan.h"

#include <ostream>

namespace util {

const char* RecvStatusName(RecvStatus s) {
  switch (s) {
    case RecvStatus::kValue:
      return "kValue";
    case RecvStatus::kEmpty:
      return "kEmpty";
    case RecvStatus::kTimeout:
      return "kTimeout";
    case RecvStatus::kClosed:
      return "kClosed";
  }
  return "RecvStatus(?)";
}

std::ostream& operator<<(std::ostream& os, RecvStatus s) { return os << RecvStatusName(s); }

int Select(TimePoint deadline, std::initializer_list<SelectCase> cases) {
  chan_internal::Waiter w;
  for (;;) {
    {
      MutexLock l(&w.mu);
      w.fired = false;
    }
    // Registering comes before polling, so a send that lands after its case was polled still sets
    // fired and ends the wait.
    for (const auto& c : cases) c.chan->AddWaiter(&w);
    int got = -1;
    int i = 0;
    for (const auto& c : cases) {
      if (c.try_recv()) {
        got = i;
        break;
      }
      ++i;
    }
    bool timed_out = false;
    if (got < 0) {
      MutexLock l(&w.mu);
      while (!w.fired) {
        // Reached only after a full poll, so a deadline already past can still return a ready
        // case.
        if (Now() >= deadline) {
          timed_out = true;
          break;
        }
        w.cv.WaitNamed(&w.mu, "Select", &deadline);
      }
    }
    // w is on this stack: no channel may hold it after the return.
    for (const auto& c : cases) c.chan->RemoveWaiter(&w);
    if (got >= 0) return got;
    if (timed_out) return -1;
  }
}

}  // namespace util
