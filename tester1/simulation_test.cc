#include "tester1/simulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tester1/capture_testing.h"
#include "tester1/config.h"
#include "tester1/echo_testing.h"
#include "util/flags.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/sanitizers.h"
#include "util/sim.h"
#include "util/threads.h"

namespace tester {
namespace {

using test::EchoArgs;
using test::EchoReply;
using test::EchoStart;
using test::Outcome;
using test::RunCaptured;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Sanitizers slow the re-run program of a death test (and the stack report) several times.
constexpr int kSlowdown = util::kSanitizerSlowdown;

void SetFlags(std::vector<std::string> words) {
  words.insert(words.begin(), "simulation_test");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  util::ParseFlags(&argc, argv.data());
}

// Three clients calling the servers at once on the unreliable network; the scenario fails (a
// fault switch standing for a broken service) as soon as a call is lost, naming the order in
// which every client's calls went.
void LossyClients(Config& cfg) {
  auto mu = std::make_shared<util::Mutex>();
  auto log = std::make_shared<std::string>();
  util::Chan<int> done(3);
  for (int c = 0; c < 3; ++c) {
    std::shared_ptr<Clnt> clnt = cfg.MakeClient();
    util::Go([&done, clnt, c, mu, log] {
      for (int k = 0; k < 10; ++k) {
        EchoReply reply;
        bool ok = clnt->Call(ServerName(0, k % 3), "Echo.Echo1", EchoArgs{"x"}, &reply);
        std::string entry = fmt::format(
            "c{}k{}:{}@{} ", c, k, ok ? "ok" : "lost",
            std::chrono::duration_cast<util::microseconds>(util::Now().time_since_epoch()).count());
        NoteRecord(entry);
        util::MutexLock l(mu.get());
        *log += entry;
      }
      done.Send(c);
    });
  }
  for (int i = 0; i < 3; ++i) done.Recv();
  util::MutexLock l(mu.get());
  if (log->find("lost") != std::string::npos) cfg.Fatalf("a call was lost: {}", *log);
}

TEST(Simulation, AFailingScenarioFailsTheSameWayOnEveryRunOfItsSeed) {
  util::SimStart(1);
  SetFlags({"--sim-check-determinism", "--seed=77"});
  Outcome o = RunCaptured(3, /*reliable=*/false, LossyClients);
  util::SimStop();

  EXPECT_THAT(o.out, HasSubstr("info: seed 77\n"));
  EXPECT_THAT(o.out, ContainsRegex("info: deterministic: two runs of seed 77 took the same [0-9]+ steps\n"));
  EXPECT_THAT(
      o.out, ContainsRegex("info: replay with: simulation_test --sim-check-determinism --seed=77 "
                           "--gtest_filter=Simulation.AFailingScenarioFailsTheSameWayOnEveryRunOfItsSeed\n"));
  // The same failure, with the same history in its message, once per run; no other failure.
  ASSERT_EQ(o.failures.size(), 2u) << o.out;
  EXPECT_THAT(o.failures[0], HasSubstr("a call was lost: c"));
  EXPECT_EQ(o.failures[0], o.failures[1]);
}

// A scenario that takes a decision from a source the seed does not govern.
void Unseeded(Config& cfg) {
  int sleeps = 1 + static_cast<int>(util::OsRandomUint64() % 1000);
  util::Chan<int> done(1);
  util::Go([&done, sleeps] {
    for (int i = 0; i < sleeps; ++i) util::SleepFor(util::milliseconds(1));
    done.Send(1);
  });
  done.Recv();
  (void)cfg;
}

TEST(Simulation, TheDeterminismCheckFindsWhereTwoRunsPart) {
  util::SimStart(1);
  SetFlags({"--sim-check-determinism", "--seed=5"});
  // Two draws of 1000 agree once in a thousand runs: try twice.
  Outcome o = RunCaptured(3, /*reliable=*/false, Unseeded);
  if (o.failures.empty()) o = RunCaptured(3, /*reliable=*/false, Unseeded);
  util::SimStop();
  ASSERT_EQ(o.failures.size(), 1u) << o.out;
  EXPECT_THAT(o.failures[0],
              ContainsRegex("not deterministic with seed 5: the two runs part at step [0-9]+: the "
                            "first run chose (thread [0-9]+ out of [A-Za-z.]+ at [0-9.]+ ms|the "
                            "run had ended), the second"));
}

// Two clients of a scenario taking two locks in opposite orders.
void TwoLocks(Config& cfg) {
  auto a = std::make_shared<util::Mutex>();
  auto b = std::make_shared<util::Mutex>();
  util::Chan<int> done;
  for (int i = 0; i < 2; ++i) {
    util::Go([a, b, i, &done] {
      util::MutexLock first(i == 0 ? a.get() : b.get());
      util::SleepFor(util::milliseconds(10));
      util::MutexLock second(i == 0 ? b.get() : a.get());
      done.Send(i);
    });
  }
  done.Recv();
  (void)cfg;
}

TEST(SimulationDeathTest, ADeadlockedScenarioEndsAtOnceWithEveryWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the report goes to standard output; the death test reads standard error
        SetFlags({"--sim", "--seed=3"});
        StartSimulationIfAsked();
        std::shared_ptr<Config> cfg;
        RunScenario([&] {
          cfg = Config::MakeConfig(1, true, EchoStart());
          TwoLocks(*cfg);
        });
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex("deadlock: no thread can run and none waits for a time\n"
                    "  thread 0 \\(main\\): Chan.Recv on 0x[0-9a-f]+\n"
                    "(.*\n)*  thread [0-9]+ \\(go-[0-9]+\\): Mutex.Lock on 0x[0-9a-f]+\n"
                    "(.*\n)*  thread [0-9]+ \\(go-[0-9]+\\): Mutex.Lock on 0x[0-9a-f]+\n"
                    "(.*\n)*Where every thread of the process is:\n"
                    "(.*\n)*info: replay with: simulation_test --sim --seed=3 "
                    "--gtest_filter=SimulationDeathTest.ADeadlockedScenarioEndsAtOnceWithEveryWait\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1) * kSlowdown);
}

}  // namespace
}  // namespace tester
