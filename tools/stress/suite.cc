#include "tools/stress/suite.h"

#include <fmt/core.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "tools/stress/report.h"

namespace stress {

std::vector<std::string> ParseTestList(const std::string& output) {
  // The listing is a test suite line ("Suite." or "Prefix/Suite/0.", maybe followed by a
  // "# TypeParam = ..." comment) and then its tests, indented by two blanks. Anything else a
  // program prints before its listing is not of that shape and is skipped.
  static const std::regex suite_line(R"(^([A-Za-z_][A-Za-z0-9_/]*\.)\s*(#.*)?$)");
  static const std::regex test_line(R"(^  ([A-Za-z_][A-Za-z0-9_/]*)\s*(#.*)?$)");
  std::vector<std::string> names;
  std::string suite;
  std::istringstream in(output);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_match(line, m, suite_line)) {
      suite = m[1];
    } else if (!suite.empty() && std::regex_match(line, m, test_line)) {
      names.push_back(suite + m[1].str());
    } else {
      suite.clear();
    }
  }
  return names;
}

void AddRaftArgs(const Options& o, std::vector<std::string>* args) {
  if (o.raft_state_machine) args->push_back("--raft-state-machine");
  if (!o.raft.empty()) args->push_back("--raft=" + o.raft);
}

std::string RaftLabel(const Options& o) {
  if (!o.raft.empty()) return o.raft;
  return o.raft_state_machine ? "event-driven" : "lock-based";
}

bool ListScenarios(const Options& o, const std::string& suite, std::vector<std::string>* names) {
  std::vector<std::string> args = {suite, "--gtest_list_tests", "--gtest_filter=" + o.filter};
  AddRaftArgs(o, &args);
  args.insert(args.end(), o.suite_args.begin(), o.suite_args.end());
  std::string listing;
  int status = 0;
  if (!Capture(args, &listing, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // What the suite said (an unknown --raft name, with the known ones, for instance).
    fmt::print(stderr, "{}", listing);
    fmt::print(stderr, "stress: {} --gtest_list_tests failed\n", suite);
    return false;
  }
  *names = ParseTestList(listing);
  return true;
}

bool ChecksDeterminism(const Options& o, int round) { return o.sim && o.determinism_check && round == 1; }

std::string DeterminismNote() {
  return "stress: the first run of each scenario checks determinism: it runs its seed twice and compares the "
         "runs (--sim-check-determinism; --no-determinism-check runs it once)";
}

namespace {
void AddSimArgs(const Options& o, std::optional<uint64_t> seed, int round, std::vector<std::string>* args) {
  if (!o.sim) return;
  args->push_back(ChecksDeterminism(o, round) ? "--sim-check-determinism" : "--sim");
  if (seed) args->push_back(fmt::format("--seed={}", *seed));
}
}  // namespace

Child RunOf(const Options& o, const std::string& suite, const std::string& name, const std::string& dir,
            std::optional<uint64_t> seed, int round) {
  Child c;
  c.argv = {suite, "--gtest_filter=" + name};
  AddRaftArgs(o, &c.argv);
  AddSimArgs(o, seed, round, &c.argv);
  c.argv.insert(c.argv.end(), o.suite_args.begin(), o.suite_args.end());
  c.env = EnvironmentWithout({"VIS_FILE", "TMPDIR"});
  c.env.push_back("VIS_FILE=" + dir + "/history.html");
  c.env.push_back("TMPDIR=" + dir);
  c.dir = dir;
  c.output = dir + "/output.txt";
  return c;
}

std::string RerunCommand(const Options& o, const std::string& suite, const std::string& name,
                         const std::string& dir, std::optional<uint64_t> seed, int round) {
  // The run's own files stay as they are: the rerun writes its page and history under names
  // of their own.
  std::vector<std::string> args = {suite, "--gtest_filter=" + name};
  AddRaftArgs(o, &args);
  AddSimArgs(o, seed, round, &args);
  args.insert(args.end(), o.suite_args.begin(), o.suite_args.end());
  std::vector<std::string> cmd = {"cd", ShellQuote(dir), "&&", "VIS_FILE=" + std::string(kRerunVisFile)};
  for (const auto& a : args) cmd.push_back(ShellQuote(a));
  return Join(cmd, " ");
}

}  // namespace stress
