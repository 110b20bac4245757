// The suites' check of a failed history: beside its page and its JSON Lines form it writes the
// smallest part of the history that is still not linearizable, and one line names it.
#include "kvtest1/history_check.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "models1/history_jsonl.h"
#include "models1/kv_testing.h"
#include "models1/scratch_dir.h"
#include "util/stop.h"

namespace kvtest {
namespace {

// Runs the check of log with VIS_FILE set to page; returns what it printed and the failure it
// recorded.
std::pair<std::string, std::string> Check(OpLog& log, const std::string& page) {
  setenv("VIS_FILE", page.c_str(), 1);
  unsetenv("VIS_ENABLE");
  testing::internal::CaptureStdout();
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    try {
      checkLinearizable(log, {}, util::seconds(1));
    } catch (const util::ScenarioStop&) {
    }
  }
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("VIS_FILE");
  return {out, results.size() == 0 ? "" : results.GetTestPartResult(0).message()};
}

TEST(HistoryCheckTest, FailedHistoryComesWithItsSmallestIllegalPart) {
  models::ScratchDir dir;
  models::HistoryOptions o;
  o.ops = 2000;
  o.keys = 3;
  o.stale_read_at = 0.5;
  OpLog log;
  for (const auto& op : models::MakeKvHistory(o)) log.Append(op);
  const std::string page = dir.Path("history.html");
  auto [out, failure] = Check(log, page);
  EXPECT_NE(failure.find("history is not linearizable"), std::string::npos) << failure;
  const std::string line =
      "info: the smallest part of the history that is not linearizable, 3 of 2000 operations: " +
      dir.Path("history.min.html") + "\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::FILE* f = std::fopen(dir.Path("history.min.jsonl").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<models::KvOperation> part;
  std::string error;
  EXPECT_TRUE(models::ReadHistoryJsonl(f, &part, &error)) << error;
  std::fclose(f);
  EXPECT_EQ(part.size(), 3u);
  EXPECT_NE(models::ReadWholeFile(dir.Path("history.min.html")).find("\"result\":\"Illegal\""),
            std::string::npos);
}

// A history whose every operation shows the fault gets no second copy of itself.
TEST(HistoryCheckTest, NothingToRemoveWritesNothingMore) {
  models::ScratchDir dir;
  OpLog log;
  for (const auto& op : models::MakeMaybeHistory(models::MaybeShape::kOrderCycle, 0)) log.Append(op);
  auto [out, failure] = Check(log, dir.Path("history.html"));
  EXPECT_NE(failure.find("history is not linearizable"), std::string::npos) << failure;
  EXPECT_EQ(out.find("smallest part"), std::string::npos) << out;
  EXPECT_FALSE(std::ifstream(dir.Path("history.min.html")).good());
}

}  // namespace
}  // namespace kvtest
