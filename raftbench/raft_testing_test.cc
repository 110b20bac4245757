// The bench's own machinery, on peers that do little more than answer GetState.
#include "raftbench/raft_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "labrpc/labrpc.h"
#include "raftbench/safety_monitor.h"
#include "raftbench/scripted_peer.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/threads.h"

namespace raftbench {
namespace {

// A peer that sends nothing and serves no method, and claims to lead term 1 while told to.
class Idle final : public raftapi::Raft, public std::enable_shared_from_this<Idle> {
 public:
  explicit Idle(std::shared_ptr<std::atomic<bool>> leads) : leads_(std::move(leads)) {}
  std::pair<int64_t, bool> GetState() override { return {1, leads_->load()}; }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any) override { return {-1, 1, false}; }
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override {
    return labrpc::MakeService(shared_from_this());
  }

 private:
  const std::shared_ptr<std::atomic<bool>> leads_;

  BOOST_DESCRIBE_CLASS(Idle, (), (), (), ())
};

Factory IdlePeers(std::shared_ptr<std::atomic<bool>> lead) {
  return [lead](const raftapi::Peers&, int, std::shared_ptr<tester::Persister>, raftapi::ApplyCh) {
    return std::make_shared<Idle>(lead);
  };
}

// A failure a group reports, on the test's thread or on one of its own, stops the body; the
// test then shows that one failure, at the line of the step that found it (for a monitor's,
// the step the test was in), and nothing thrown out of its body.
TEST(RaftTesting, AStoppedBodyShowsItsFailureOnceAtItsStep) {
  // Once `lead` is set, every peer claims term 1, and the monitors' next poll reports it.
  // Each sets *line to the line of the step the failure must be reported at.
  using Fail = std::function<void(Group&, std::atomic<bool> & lead, int* line)>;
  const struct {
    const char* name;
    Fail fail;
    const char* message;
  } cases[] = {
      {"Fatalf on the test's thread",
       [](Group& g, std::atomic<bool>&, int* line) {
         *line = __LINE__ + 1;
         g.Fatalf("the check failed");
       },
       "the check failed"},
      {"a monitor's report, at the step the test is in",
       [](Group& g, std::atomic<bool>& lead, int* line) {
         const SourceLocation step = SourceLocation::Current();
         *line = step.line;
         g.CheckFailure(step);
         lead.store(true);
         for (util::TimePoint deadline = util::Now() + util::seconds(10); util::Now() < deadline;) {
           g.CheckFailure(step);
           util::SleepFor(util::milliseconds(5));
         }
       },
       kElectionSafety},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = true;
    int line = 0;
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      RunUntilStopped([&] {
        auto lead = std::make_shared<std::atomic<bool>>(false);
        Group g(IdlePeers(lead), {.n = 3});
        c.fail(g, *lead, &line);
        stopped = false;
      });
    }
    EXPECT_TRUE(stopped) << "the body ran on after the failure";
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).failed());
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.message), std::string::npos)
        << results.GetTestPartResult(0).message();
    EXPECT_STREQ(results.GetTestPartResult(0).file_name(), __FILE__);
    EXPECT_EQ(results.GetTestPartResult(0).line_number(), line);
  }
}

// A peer in term 1 that does not lead, except peer 2, which answers term 0 until it has been
// asked `lag` times (a follower the new leader's first heartbeat has not reached yet).
class Catching final : public raftapi::Raft, public std::enable_shared_from_this<Catching> {
 public:
  Catching(int me, int lag) : me_(me), lag_(lag) {}
  std::pair<int64_t, bool> GetState() override {
    if (me_ != 2) return {1, false};
    return {asked_.fetch_add(1) < lag_ ? 0 : 1, false};
  }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any) override { return {-1, 1, false}; }
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override {
    return labrpc::MakeService(shared_from_this());
  }

 private:
  const int me_;
  const int lag_;
  std::atomic<int> asked_{0};

  BOOST_DESCRIBE_CLASS(Catching, (), (), (), ())
};

// CheckTerms fails on a disagreement that lasts, not on a follower that is a moment behind.
TEST(RaftTesting, CheckTermsWaitsForAFollowerThatCatchesUp) {
  const struct {
    const char* name;
    int lag;
    const char* failure;  // "" to pass
  } cases[] = {
      {"agreeing at once", 0, ""},
      {"one peer a few looks behind", 5, ""},
      {"one peer never catching up", 1 << 30, "peers disagree on term"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t term = -1;
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      RunUntilStopped([&] {
        Group g([lag = c.lag](const raftapi::Peers&, int me, std::shared_ptr<tester::Persister>,
                              raftapi::ApplyCh) { return std::make_shared<Catching>(me, lag); },
                {.n = 3, .monitors = false}, [](const std::string& msg) { ADD_FAILURE() << msg; });
        term = g.CheckTerms();
      });
    }
    if (*c.failure == '\0') {
      EXPECT_EQ(results.size(), 0);
      EXPECT_EQ(term, 1);
    } else {
      ASSERT_EQ(results.size(), 1);
      EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.failure), std::string::npos)
          << results.GetTestPartResult(0).message();
    }
  }
}

// A peer that, for every Start(Cmd{x}), saves term x and then sends AppendEntries of term x
// to member x % 10, reporting how the call ended; Start(Cmd{-i}) delivers command i on its
// apply channel; its own AppendEntries handler answers term 42. (Its service is "Raft", as
// every peer's.)
namespace caller {

class Raft final : public raftapi::Raft, public std::enable_shared_from_this<Raft> {
 public:
  using Outcome = std::pair<bool, raftapi::AppendEntriesReply>;

  Raft(raftapi::Peers peers, std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh ch)
      : peers_(std::move(peers)), persister_(std::move(persister)), ch_(std::move(ch)) {}

  std::pair<int64_t, bool> GetState() override { return {0, false}; }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    const int64_t x = command.Get<Cmd>()->X;
    if (x < 0) {
      raftapi::ApplyMsg m;
      m.CommandValid = true;
      m.Command = command;
      m.CommandIndex = -x;
      ch_->Send(m);
      return {-x, 0, true};
    }
    State s;
    s.currentTerm = x;
    s.log = SeedLog(0, {0});
    persister_->Save(raftapi::kLockBasedLayout.encode(s), "");
    auto self = shared_from_this();
    util::Go([self, x] {
      raftapi::AppendEntriesArgs args;
      args.Term = x;
      raftapi::AppendEntriesReply reply;
      bool ok = self->peers_[x % 10]->Call(raftapi::kAppendEntries, args, &reply);
      self->outcomes.Send({ok, reply});
    });
    return {0, 0, true};
  }
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override {
    return labrpc::MakeService(shared_from_this());
  }

  void AppendEntries(const raftapi::AppendEntriesArgs*, raftapi::AppendEntriesReply* reply) {
    reply->Term = 42;
  }

  util::Chan<Outcome> outcomes{100};

 private:
  const raftapi::Peers peers_;
  const std::shared_ptr<tester::Persister> persister_;
  const raftapi::ApplyCh ch_;

  BOOST_DESCRIBE_CLASS(Raft, (), (AppendEntries), (), ())
};

}  // namespace caller

TEST(ScriptedPeer, HoldsAnswersLosesCutsAndRestarts) {
  std::shared_ptr<caller::Raft> caller;
  const Impl impl{
      "Caller",
      [&caller](const raftapi::Peers& peers, int, std::shared_ptr<tester::Persister> p, raftapi::ApplyCh ch) {
        caller = std::make_shared<caller::Raft>(peers, std::move(p), std::move(ch));
        return caller;
      },
      "", raftapi::kLockBasedLayout};
  std::vector<std::pair<std::string, int>> failures;  // message, line of the step
  State s;
  s.log = SeedLog(0, {0});
  ScriptedPeer sp(
      impl,
      [&failures](const std::string& msg, const SourceLocation& at) { failures.emplace_back(msg, at.line); },
      {.n = 3, .state = s});
  auto outcome = [&](caller::Raft* of = nullptr) {
    caller::Raft::Outcome o;
    EXPECT_EQ((of != nullptr ? of : caller.get())->outcomes.RecvFor(&o, util::seconds(5)),
              util::RecvStatus::kValue);
    return o;
  };

  // A request is held until answered, with what the peer had saved when it arrived.
  caller->Start(Cmd{11});
  auto c = sp.Take(AppendTo(1));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->append.Term, 11);
  EXPECT_EQ(c->saved.currentTerm, 11);
  caller::Raft::Outcome none;
  EXPECT_EQ(caller->outcomes.TryRecv(&none), util::RecvStatus::kEmpty) << "answered before the test did";
  sp.Answer(*c, raftapi::AppendEntriesReply{7, true});
  auto o = outcome();
  EXPECT_TRUE(o.first);
  EXPECT_EQ(o.second.Term, 7);
  EXPECT_TRUE(o.second.Success);
  EXPECT_TRUE(failures.empty());
  const int secondAnswer = __LINE__ + 1;
  sp.Answer(*c, raftapi::AppendEntriesReply{7, true});
  ASSERT_EQ(failures.size(), 1u) << "a second answer to one call went unnoticed";
  EXPECT_EQ(failures[0].second, secondAnswer) << "reported away from the step: " << failures[0].first;

  // Dropping a member loses every call held for it, taken or not; later ones are held again;
  // other members are untouched.
  caller->Start(Cmd{12});
  caller->Start(Cmd{22});
  caller->Start(Cmd{31});
  ASSERT_NE(sp.Take(After(c->seq, 2)), nullptr);
  auto toOne = sp.Take(AppendTo(1));
  ASSERT_NE(toOne, nullptr);
  for (util::TimePoint deadline = util::Now() + util::seconds(5); sp.LastSeq() < c->seq + 3;) {
    ASSERT_LT(util::Now(), deadline) << "the three requests did not all arrive";
    util::SleepFor(util::milliseconds(1));
  }
  sp.Drop(2);
  EXPECT_FALSE(outcome().first);
  EXPECT_FALSE(outcome().first);
  caller->Start(Cmd{32});
  auto later = sp.Take(AppendTo(2));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->append.Term, 32);
  sp.Answer(*later, raftapi::AppendEntriesReply{32, false});
  o = outcome();
  EXPECT_TRUE(o.first);
  EXPECT_EQ(o.second.Term, 32);
  sp.Answer(*toOne, raftapi::AppendEntriesReply{31, true});
  EXPECT_TRUE(outcome().first);

  // A cut link loses what is held on it and what is sent on it, until it is joined again.
  caller->Start(Cmd{71});
  ASSERT_NE(sp.Take(AppendTo(1)), nullptr);
  sp.Disconnect(1);
  EXPECT_FALSE(outcome().first);
  caller->Start(Cmd{81});
  EXPECT_FALSE(outcome().first);
  sp.Reconnect(1);
  caller->Start(Cmd{91});
  auto rejoined = sp.Take(AppendTo(1));
  ASSERT_NE(rejoined, nullptr);
  EXPECT_EQ(rejoined->append.Term, 91);
  sp.Answer(*rejoined, raftapi::AppendEntriesReply{91, true});
  EXPECT_TRUE(outcome().first);

  // Requests to the peer reach its handlers; what it delivers is recorded.
  EXPECT_EQ(sp.Append(raftapi::AppendEntriesArgs{}).Term, 42);
  caller->Start(Cmd{-1});
  ASSERT_TRUE(sp.WaitApplied(1));
  EXPECT_EQ(sp.Applied()[0].CommandIndex, 1);

  // A restart loses the calls of the killed incarnation, starts from what it saved, and
  // offers only the new incarnation's requests.
  caller->Start(Cmd{41});
  auto taken = sp.Take(AppendTo(1));
  ASSERT_NE(taken, nullptr);
  caller->Start(Cmd{51});
  for (util::TimePoint deadline = util::Now() + util::seconds(5); sp.LastSeq() <= taken->seq;) {
    ASSERT_LT(util::Now(), deadline) << "the second request did not arrive";
    util::SleepFor(util::milliseconds(1));
  }
  auto oldCaller = caller;
  sp.Restart();
  ASSERT_NE(caller, oldCaller);
  EXPECT_FALSE(outcome(oldCaller.get()).first);
  EXPECT_FALSE(outcome(oldCaller.get()).first);
  EXPECT_EQ(sp.Saved().currentTerm, 51);
  EXPECT_TRUE(sp.Applied().empty());
  EXPECT_EQ(sp.Take(AppendTo(1), util::milliseconds(100)), nullptr) << "a request of the killed incarnation";
  caller->Start(Cmd{61});
  auto fresh = sp.Take(AppendTo(1));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->append.Term, 61);
}

}  // namespace
}  // namespace raftbench
