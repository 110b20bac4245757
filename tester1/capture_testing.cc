/*
 * Runs a scenario with its standard output and gtest failures diverted, so that a test of the
 * harness can assert on both, and reads back the thread report that such output names.
 */
#include "tester1/capture_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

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
          // Still null when MakeConfig did not finish: there is nothing to clean up then, and
          // before_cleanup is skipped too.
          if (!cfg) return;
          if (before_cleanup) before_cleanup(*cfg);
          cfg->Cleanup();
          // Within this run: a run of the determinism check ends with what it made.
          cfg.reset();
        });
    o.out = ::testing::internal::GetCapturedStdout();
  }
  // Read after the block, once the reporter is gone; results is declared outside it because the
  // reporter keeps a pointer to it.
  for (int i = 0; i < results.size(); i++) o.failures.push_back(results.GetTestPartResult(i).message());
  return o;
}

std::string TakeThreadsReport(const std::string& output) {
  constexpr std::string_view kLine = "info: where every thread was at the time limit (";
  size_t at = output.find(kLine);
  if (at == std::string::npos) return "";
  size_t from = output.find("): ", at);
  size_t to = output.find('\n', at);
  // In "(12 lines): /tmp/a.txt" the path starts 3 characters past the ")". A "): " found only on a
  // later line makes from > to, and a line without its newline is not accepted either.
  if (from == std::string::npos || to == std::string::npos || from > to) return "";
  const std::string path = output.substr(from + 3, to - from - 3);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

}  // namespace tester::test
