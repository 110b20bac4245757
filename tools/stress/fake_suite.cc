// Scenarios for testing the stress runner: they pass, fail, crash, hang, check the affinity
// mask they were given, and write the files a failed scenario of the real suites leaves.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string VisFile() {
  const char* f = std::getenv("VIS_FILE");
  return f ? f : "";
}

// Writes the visualization file and a history beside it, as a failing scenario does.
void WriteHistory() {
  std::string vis = VisFile();
  ASSERT_FALSE(vis.empty()) << "the runner gives every run a VIS_FILE";
  std::ofstream(vis) << "<html>history</html>\n";
  std::ofstream(vis.substr(0, vis.rfind('.')) + ".jsonl") << "{}\n";
}

TEST(Fake, Passes) {
  WriteHistory();  // a passing run's files are deleted with it
}

// Also shows the arguments it was given, one per line in brackets, so that a test can see
// that a command line survived the shell.
TEST(Fake, Fails) {
  for (const std::string& a : testing::internal::GetArgvs()) printf("arg: [%s]\n", a.c_str());
  WriteHistory();
  ADD_FAILURE() << "fake failure 42";
}

TEST(Fake, Crashes) { std::abort(); }

// Prints the seed as a simulated scenario does (--seed=N, else 99), and returns it.
std::string PrintSeed() {
  std::string seed = "99";
  for (const std::string& a : testing::internal::GetArgvs()) {
    if (a.rfind("--seed=", 0) == 0) seed = a.substr(7);
  }
  printf("info: seed %s\n", seed.c_str());
  return seed;
}

// Fails as a simulated scenario does: its seed first, then the failure.
TEST(Fake, FailsWithSeed) {
  std::string seed = PrintSeed();
  ADD_FAILURE() << "fake failure with seed " << seed;
}

TEST(Fake, Hangs) { sleep(600); }

// Passes as a scenario whose linearizability check ran out of time does.
TEST(Fake, Undecided) {
  PrintSeed();
  printf("info: linearizability check timed out, assuming history is ok\n");
}

// Fails as a scenario that is not deterministic does, when asked to check (its seed runs
// twice and the runs differ); passes when run once.
TEST(Fake, Nondeterministic) {
  std::string seed = PrintSeed();
  for (const std::string& a : testing::internal::GetArgvs()) {
    if (a == "--sim-check-determinism") {
      ADD_FAILURE() << "not deterministic with seed " << seed << ": the two runs part at step 3";
    }
  }
}

// Passes once the file that FAKE_RELEASE names exists (at once without it): a run that stays
// under way until a test lets it end. Gives up after half an hour.
TEST(Fake, WaitsForRelease) {
  const char* release = std::getenv("FAKE_RELEASE");
  if (release == nullptr) return;
  for (int i = 0; i < 180000 && access(release, F_OK) != 0; i++) usleep(10000);
  ASSERT_EQ(access(release, F_OK), 0) << "never released";
}

TEST(Fake, Affinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (const char* want = std::getenv("FAKE_EXPECT_CPUS")) {
    EXPECT_EQ(CPU_COUNT(&set), std::atoi(want));
  }
}

class FakeP : public testing::TestWithParam<int> {};
TEST_P(FakeP, Works) { EXPECT_GE(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Param, FakeP, testing::Values(0, 1));

}  // namespace
