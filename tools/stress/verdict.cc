#include "tools/stress/verdict.h"

#include <fmt/core.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "tools/stress/report.h"

namespace stress {

namespace {

constexpr size_t kMaxEvidence = 16;

bool IsEvidence(const std::string& line) {
  static const char* const kMarks[] = {
      ": Failure",     "Fatal:",         "ThreadSanitizer",    "AddressSanitizer",
      "LeakSanitizer", "runtime error:", "terminate called",   "Assertion",
      "[  FAILED  ]",  "labgob error:",  "Segmentation fault",
  };
  // The closing list of failed tests repeats what the per-test "[  FAILED  ] A.B (3 ms)" said.
  if (line.starts_with("[  FAILED  ]") && !line.ends_with(" ms)")) return false;
  for (const char* m : kMarks) {
    if (line.find(m) != std::string::npos) return true;
  }
  // The fatal line of an internal impossibility starts with the local date and time.
  static const std::regex fatal_line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
  return std::regex_search(line, fatal_line);
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What the output of a run says about it.
struct Scan {
  bool reported_pass = false;  // GoogleTest's closing line counts one test passed
  bool check_timed_out = false;
  bool sanitizer = false;  // a sanitizer reported an error
  std::vector<std::string> evidence;
};

Scan ScanOutput(const std::vector<std::string>& lines) {
  Scan scan;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    if (l.starts_with("[  PASSED  ] 1 test")) scan.reported_pass = true;
    if (l.starts_with(kCheckTimedOut)) scan.check_timed_out = true;
    if (l.find("Sanitizer") != std::string::npos &&
        (l.find("WARNING:") != std::string::npos || l.find("ERROR:") != std::string::npos)) {
      scan.sanitizer = true;
    }
    if (l.find("runtime error:") != std::string::npos) scan.sanitizer = true;
    if (scan.evidence.size() < kMaxEvidence && IsEvidence(l)) {
      scan.evidence.push_back(l);
      // A failure location is followed by its message, a fatal report by the source
      // locations it names; quote a little of either.
      bool gtest = l.find(": Failure") != std::string::npos;
      bool fatal = l.starts_with("Fatal:");
      for (size_t j = i + 1;
           (gtest || fatal) && j < lines.size() && j <= i + 4 && scan.evidence.size() < kMaxEvidence; j++) {
        if (lines[j].empty() || lines[j].starts_with("[")) break;
        if (fatal && !lines[j].starts_with(" ")) break;
        scan.evidence.push_back(lines[j]);
        i = j;
      }
    }
  }
  return scan;
}

// Why the run failed, or "" when it passed.
std::string FailureReason(const RunEnd& end, const Scan& scan, double timeout_seconds) {
  if (end.timed_out) {
    return fmt::format("timed out after {} (stopped by the runner)", FormatDuration(timeout_seconds));
  }
  if (!end.exited) {
    const char* name = sigabbrev_np(end.status);
    return fmt::format("killed by signal {}{}{}", end.status, name ? " SIG" : "", name ? name : "");
  }
  if (end.status != 0) return fmt::format("exit status {}", end.status);
  if (scan.sanitizer) return "exit status 0, but a sanitizer reported an error";
  if (!scan.reported_pass) return "exit status 0, but the scenario did not report passing (did it run?)";
  return "";
}

}  // namespace

Verdict Judge(const RunEnd& end, const std::string& output, double timeout_seconds) {
  std::vector<std::string> lines = Lines(output);
  Scan scan = ScanOutput(lines);
  Verdict v;
  v.reason = FailureReason(end, scan, timeout_seconds);
  if (v.reason.empty()) {
    v.passed = true;
    v.undecided = scan.check_timed_out;
    return v;
  }
  v.evidence = std::move(scan.evidence);
  if (v.evidence.empty() || end.timed_out || !end.exited) {
    // Say where it stopped: the last lines it wrote.
    size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
    if (!v.evidence.empty()) v.evidence.push_back("...");
    for (size_t i = from; i < lines.size(); i++) {
      if (!lines[i].empty()) v.evidence.push_back(lines[i]);
    }
  }
  return v;
}

std::vector<std::string> OutcomeLines(const std::string& output) {
  std::vector<std::string> kept;
  for (const std::string& l : Lines(output)) {
    bool pass = l.find("  ... Passed --") != std::string::npos;
    bool schedule = l.starts_with("info: ") && !l.starts_with("info: replay with:") &&
                    (l.find("digest") != std::string::npos || l.find(" steps") != std::string::npos);
    if (pass || schedule) kept.push_back(l);
  }
  return kept;
}

}  // namespace stress
