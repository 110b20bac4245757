#include "tester1/config.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <regex>

#include "tester1/echo_testing.h"

namespace tester {
namespace {

using testing::EchoStart;

TEST(Config, SmokePass) {
  ::testing::internal::CaptureStdout();
  std::shared_ptr<Config> cfg;
  RunScenario(
      [&] {
        cfg = Config::MakeConfig(3, true, EchoStart());
        cfg->Begin("Test: smoke");
        auto clnt = cfg->MakeClient();
        testing::EchoReply reply;
        EXPECT_TRUE(clnt->Call(ServerName(0, 1), "Echo.Echo1", testing::EchoArgs{"hi"}, &reply));
        EXPECT_EQ(reply.X, "hi");
        cfg->Op();
        cfg->End();
      },
      [&] {
        if (cfg) cfg->Cleanup();
      });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("Test: smoke \\(reliable network\\)\\.\\.\\.\n"
                                             "  \\.\\.\\. Passed --  [ 0-9]{2,}\\.[0-9]  3 [ 0-9]{5} [ 0-9]{4}\n")))
      << out;
}

TEST(Config, SmokeFatal) {
  std::shared_ptr<Config> cfg;
  EXPECT_NONFATAL_FAILURE(RunScenario(
                              [&] {
                                cfg = Config::MakeConfig(3, true, EchoStart());
                                cfg->Fatalf("boom {}", 7);
                              },
                              [&] {
                                if (cfg) cfg->Cleanup();
                              }),
                          "boom 7");
}

}  // namespace
}  // namespace tester
