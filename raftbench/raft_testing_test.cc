// The bench's own machinery, on peers that do nothing but answer GetState.
#include "raftbench/raft_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "labrpc/labrpc.h"
#include "raftbench/safety_monitor.h"
#include "util/clock.h"

namespace raftbench {
namespace {

// A peer that sends nothing and serves no method, and claims to lead term 1 when told to.
class Idle final : public raftapi::Raft, public std::enable_shared_from_this<Idle> {
 public:
  explicit Idle(bool leads) : leads_(leads) {}
  std::pair<int64_t, bool> GetState() override { return {1, leads_}; }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any) override { return {-1, 1, false}; }
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override {
    return labrpc::MakeService(shared_from_this());
  }

 private:
  const bool leads_;

  BOOST_DESCRIBE_CLASS(Idle, (), (), (), ())
};

Factory IdlePeers(bool lead) {
  return [lead](const raftapi::Peers&, int, std::shared_ptr<tester::Persister>, raftapi::ApplyCh) {
    return std::make_shared<Idle>(lead);
  };
}

// A failure a group reports, on the test's thread or on one of its own, stops the body; the
// test then shows that one failure and nothing thrown out of its body.
TEST(RaftTesting, AStoppedBodyShowsItsFailureOnce) {
  const struct {
    const char* name;
    bool peersLead;  // every peer claims term 1: the monitors' poll reports it
    std::function<void(Group&)> fail;
    const char* message;
  } cases[] = {
      {"Fatalf on the test's thread", false, [](Group& g) { g.Fatalf("the check failed"); },
       "the check failed"},
      {"a monitor's report, seen by CheckFailure", true,
       [](Group& g) {
         for (util::TimePoint deadline = util::Now() + util::seconds(10); util::Now() < deadline;) {
           g.CheckFailure();
           util::SleepFor(util::milliseconds(5));
         }
       },
       kElectionSafety},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = true;
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      RunUntilStopped([&] {
        Group g(IdlePeers(c.peersLead), {.n = 3}, [](const std::string& msg) { ADD_FAILURE() << msg; });
        c.fail(g);
        stopped = false;
      });
    }
    EXPECT_TRUE(stopped) << "the body ran on after the failure";
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).failed());
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.message), std::string::npos)
        << results.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace raftbench
