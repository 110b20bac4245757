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

// Runs the built kv-check program as a child process and checks what a user would see: exit
// status, standard output and standard error. Each test builds a history in memory, writes it as
// JSON Lines into its own scratch directory and passes the path on the command line. The captured
// streams land in that same directory, and each run overwrites those of the run before.
struct ProgramRun {
  int status;
  std::string out, err;
};

// The shell splits args on spaces, so one string can carry several flags and the path. A child
// that did not exit normally gives status -1, which matches none of the program's own codes 0 to
// 3.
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
  // Closing flushes the buffered lines, so the child process reads the whole history.
  std::fclose(f);
  return path;
}

TEST(KvCheckLimitsTest, MemoryLimitReachedIsReportedAsUnknown) {
  ScratchDir dir;
  std::string hard = HardHistoryFile(dir);
  // A timeout of 0 means no time limit, so only the memory bound can end this search.
  ProgramRun r = KvCheck(dir, "--timeout 0 --memory-limit 2 " + hard);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("unknown: the memory limit of 2 MiB was reached"), std::string::npos) << r.out;

  // The roles swap here: 0 lifts the requested memory bound and the clock ends the search. The
  // flag is also given in its = form.
  r = KvCheck(dir, "--timeout 0.05 --memory-limit=0 " + hard);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("unknown: the time limit of 0.05 s was reached"), std::string::npos) << r.out;

  // The parser refuses a leading minus, text with no digits, an empty value, trailing characters
  // after 12, and a number too large for 64 bits. Parsing fails before the history is opened.
  for (const char* bad : {"-1", "x", "", "12MiB", "99999999999999999999"}) {
    r = KvCheck(dir, std::string("--memory-limit=") + bad + " " + hard);
    EXPECT_EQ(r.status, 3) << bad;
    EXPECT_NE(r.err.find("--memory-limit"), std::string::npos) << bad << ": " << r.err;
  }
}

// The report's times count from the history's first call, not from the epoch.
TEST(KvCheckReportTest, TimesAreSecondsSinceTheHistorysFirstCall) {
  ScratchDir dir;
  constexpr int64_t kEpoch = 1'700'000'000'000'000'000;  // nanoseconds since 1970
  KvOperation put;
  put.ClientId = 0;
  put.Input = KvInput{kOpPut, "k", "a", 0};
  put.Output = KvOutput{"", 0, "OK"};
  // This is the earliest call, so the report counts from kEpoch + 1 ms, not from kEpoch.
  put.Call = kEpoch + 1'000'000;
  put.Return = kEpoch + 2'000'000;
  KvOperation read;  // a value nobody wrote
  read.ClientId = 1;
  read.Input = KvInput{kOpGet, "k", "", 0};
  read.Output = KvOutput{"b", 1, "OK"};
  read.Call = kEpoch + 1'501'000'000;
  read.Return = kEpoch + 1'502'500'000;
  const std::string path = dir.Path("stale.jsonl");
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::string error;
  ASSERT_TRUE(WriteHistoryJsonl({put, read}, f, &error)) << error;
  std::fclose(f);
  ProgramRun r = KvCheck(dir, path);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("not linearizable (times in seconds since the history's first call)\n"),
            std::string::npos)
      << r.out;
  // The read's call is 1.501 s - 0.001 s = 1.500000 s, and its return 1.5025 s - 0.001 s =
  // 1.501500 s.
  EXPECT_NE(r.out.find("  client 1, call 1.500000 s, return 1.501500 s: get('k')"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace models
