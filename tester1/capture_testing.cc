/*
 * Runs a scenario on an echo Config while intercepting test failures from all threads and
 * capturing stdout, then returns both, so that a caller can assert on a scenario that is meant to
 * fail.
 */
#include "tester1/capture_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>

#include "tester1/echo_testing.h"
#include "tester1/failure.h"

namespace tester::test {

Outcome RunCaptured(int n, bool reliable, const std::function<void(Config&)>& body,
                    const std::function<void(Config&)>& before_cleanup) {
  Outcome o;
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    ::testing::internal::CaptureStdout();
    std::shared_ptr<Config> cfg;
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(n, reliable, EchoStart());
          body(*cfg);
        },
        [&] {
          // The pointer is still null if the scenario ended before MakeConfig returned; there is
          // then nothing to clean up, and before_cleanup is skipped as well.
          if (!cfg) return;
          if (before_cleanup) before_cleanup(*cfg);
          cfg->Cleanup();
          // Within this run: a run of the determinism check ends with what it made.
          cfg.reset();
        });
    o.out = ::testing::internal::GetCapturedStdout();
  }
  for (int i = 0; i < results.size(); i++) o.failures.push_back(results.GetTestPartResult(i).message());
  return o;
}

}  // namespace tester::test
