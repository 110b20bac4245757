// Running a scenario inside one of the harness's own tests: what the scenario printed and the
// failures it recorded are collected instead of failing the test. The file's name does not end
// in "test", so its frames are not scenario frames in failure reports.
#ifndef TESTER1_CAPTURE_TESTING_H_
#define TESTER1_CAPTURE_TESTING_H_

#include <functional>
#include <string>
#include <vector>

#include "tester1/config.h"

namespace tester::test {

// What a scenario printed on standard output and the failures it recorded (on any thread).
struct Outcome {
  std::string out;
  std::vector<std::string> failures;
};

// Runs body as a scenario on a fresh configuration of n echo servers (EchoStart) on a reliable
// network or not, cleaning up on every way out (before_cleanup first, when given), and
// collects its output and failures. Runs on the test's thread.
Outcome RunCaptured(int n, bool reliable, const std::function<void(Config&)>& body,
                    const std::function<void(Config&)>& before_cleanup = nullptr);

// The report of where every thread was at the time limit, from the file that output names
// ("info: where every thread was at the time limit (N lines): PATH"), which is then removed;
// "" when output names none.
std::string TakeThreadsReport(const std::string& output);

}  // namespace tester::test

#endif  // TESTER1_CAPTURE_TESTING_H_
