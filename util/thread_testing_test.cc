#include "util/thread_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>

#include "util/clock.h"

namespace util {
namespace {

// EXPECT_FATAL_FAILURE's statement sees no locals of the test.
std::atomic<bool> running{false};
std::atomic<bool> returned{false};

// Fails an ASSERT while a thread it owns loops until told to stop.
void FailWhileAThreadRuns() {
  std::atomic<bool> stop{false};
  ScopedThread t(
      [&] {
        running = true;
        while (!stop.load()) SleepFor(milliseconds(1));
        returned = true;
      },
      [&] { stop = true; });
  while (!running.load()) SleepFor(milliseconds(1));
  ASSERT_TRUE(false) << "failed with its thread running";
}

// The test fails and the program goes on: the thread was stopped and joined on the way out
// (a std::thread there would have ended the program).
TEST(ScopedThread, AFailedAssertStopsAndJoinsTheThread) {
  EXPECT_FATAL_FAILURE(FailWhileAThreadRuns(), "failed with its thread running");
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace util
