// The figure-8 scenario catches deliberately broken peers: a build of this peer that commits
// entries of earlier terms by counting their replicas (a test-only copy of its sources, in a
// namespace of its own) and a peer that forgets its vote whenever it restarts (the real peer
// behind a factory that wipes the vote from its saved state). The same scenario passes on the
// real peers in the conformance suite.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raft1/raft.h"
#include "raftbench/raft_scenarios.h"
#include "raftbench/raft_testing.h"
#include "raftbench/safety_monitor.h"
#include "tester1/persister.h"
#include "util/stop.h"

namespace raft_counting {
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);
}  // namespace raft_counting

namespace {

using raftbench::Impl;

// The real peer as it registered (looked up once the registrations have run).
Impl Real() { return raftbench::Registered("lock-based"); }

// Commits an entry of an earlier term once a majority holds it.
Impl Counting() {
  Impl c = Real();
  c.name = "counting";
  c.make = raft_counting::Make;
  return c;
}

// Starts from its saved state with the vote wiped: after a restart it may vote again in a
// term it has voted in.
Impl Forgetful(const Impl& real) {
  Impl f = real;
  f.name = "forgetful";
  f.make = [real](const raftapi::Peers& peers, int me, std::shared_ptr<tester::Persister> persister,
                  raftapi::ApplyCh ch) {
    raftbench::State s;
    if (persister->RaftStateSize() > 0 && real.layout.decode(persister->ReadRaftState(), &s)) {
      s.votedFor = -1;
      persister->Save(real.layout.encode(s), persister->ReadSnapshot());
    }
    return real.make(peers, me, std::move(persister), std::move(ch));
  };
  return f;
}

// The failures body reports, caught instead of failing this test.
std::vector<std::string> Failures(const std::function<void()>& body) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    try {
      body();
    } catch (const util::ScenarioStop&) {
    }
  }
  std::vector<std::string> failures;
  for (int k = 0; k < results.size(); ++k) {
    if (results.GetTestPartResult(k).failed()) failures.push_back(results.GetTestPartResult(k).message());
  }
  return failures;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

using Scenario = void (*)(const Impl&);

struct Case {
  const char* name;
  Impl impl;
  Scenario scenario;
  // Text one of the failures must hold: the broken rule as the scenario or a monitor names it.
  const char* expect;
  // Runs of the scenario allowed before one must catch the peer. A peer that forgets its vote
  // is caught only when the cut-off leader's election is the first try after its voters'
  // restart; a split vote first (more likely on a loaded machine) lets that run pass.
  int attempts = 1;
};

void ExpectCaught(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::string> failures;
  for (int run = 0; run < c.attempts && failures.empty(); ++run)
    failures = Failures([&] { c.scenario(c.impl); });
  ASSERT_FALSE(failures.empty()) << "the scenario passed " << c.attempts << " times on a peer that "
                                 << c.name;
  bool named = false;
  for (const auto& f : failures) named = named || f.find(c.expect) != std::string::npos;
  EXPECT_TRUE(named) << "no failure says \"" << c.expect << "\":\n" << Joined(failures);
}

TEST(BrokenRaft, FigureEightCatchesCountingAndForgottenVotes) {
  const Case cases[] = {
      {"counts replicas of earlier terms", Counting(), raftbench::EarlierTermEntryReplacedAfterMajority,
       "applied before the leader stored an entry of its own term"},
      {"forgets its vote across a restart", Forgetful(Real()),
       raftbench::EarlierTermEntryReplacedAfterMajority, raftbench::kElectionSafety, 4},
  };
  for (const Case& c : cases) ExpectCaught(c);
}

}  // namespace
