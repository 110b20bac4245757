// kv-check's memory bound: the flag, its report and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models1/history_jsonl.h"
#include "models1/kv.h"
#include "models1/kv_testing.h"
#include "models1/scratch_dir.h"

namespace models {
namespace {

struct ProgramRun {
  int status;
  std::string out, err;
};

ProgramRun KvCheck(const ScratchDir& dir, const std::string& args) {
  std::string out = dir.Path("stdout"), err = dir.Path("stderr");
  int rc = std::system((std::string(KV_CHECK_PATH) + " " + args + " >" + out + " 2>" + err).c_str());
  return ProgramRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadWholeFile(out), ReadWholeFile(err)};
}

// Forty overlapping "ErrMaybe" puts and two reads that only a long search finds
// contradictory: without limits the search would run for a very long time.
std::string HardHistoryFile(const ScratchDir& dir) {
  std::vector<KvOperation> h = MakeMaybeHistory(MaybeShape::kHard, 40);
  std::string path = dir.Path("hard.jsonl");
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::string error;
  EXPECT_TRUE(WriteHistoryJsonl(h, f, &error)) << error;
  std::fclose(f);
  return path;
}

TEST(KvCheckLimitsTest, MemoryLimitReachedIsReportedAsUnknown) {
  ScratchDir dir;
  std::string hard = HardHistoryFile(dir);
  ProgramRun r = KvCheck(dir, "--timeout 0 --memory-limit 2 " + hard);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("unknown: the memory limit of 2 MiB was reached"), std::string::npos) << r.out;

  r = KvCheck(dir, "--timeout 0.05 --memory-limit=0 " + hard);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("unknown: the time limit of 0.05 s was reached"), std::string::npos) << r.out;

  for (const char* bad : {"-1", "x", "", "12MiB", "99999999999999999999"}) {
    r = KvCheck(dir, std::string("--memory-limit=") + bad + " " + hard);
    EXPECT_EQ(r.status, 3) << bad;
    EXPECT_NE(r.err.find("--memory-limit"), std::string::npos) << bad << ": " << r.err;
  }
}

}  // namespace
}  // namespace models
