// ScopedThread: a thread a test starts and owns. A failed ASSERT returns from the test at
// once; a std::thread that is still joinable then ends the whole program ("terminate called
// without an active exception"), and the tests after it go with it. A ScopedThread is finished
// and joined whichever way the test leaves its scope, so that the test fails alone. Test-only.
#ifndef UTIL_THREAD_TESTING_H_
#define UTIL_THREAD_TESTING_H_

#include <functional>
#include <utility>

#include "util/threads.h"

namespace util {

// Runs fn on a thread of its own. Join, or the destructor at the latest, first runs `finish`
// on the owner's thread, which must make fn return (set the flag fn loops on, release what it
// waits for; none is needed when fn returns by itself), and then waits for fn to return.
// Owned by the thread that made it; neither copied nor moved.
class ScopedThread {
 public:
  explicit ScopedThread(std::function<void()> fn, std::function<void()> finish = {})
      : finish_(std::move(finish)), thread_(std::move(fn)) {}
  ~ScopedThread() { Join(); }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  // Finishes and joins the thread; does nothing the second time.
  void Join() {
    if (!thread_.Joinable()) return;
    if (finish_) finish_();
    thread_.Join();
  }

 private:
  const std::function<void()> finish_;
  Thread thread_;
};

}  // namespace util

#endif  // UTIL_THREAD_TESTING_H_
