// The timers every Raft peer keeps, on one peer whose group the test plays (ScriptedPeer): when
// a follower restarts its election timer and when it leaves it alone, how soon a follower that
// hears nothing stands for election and a candidate stands again, that timeouts are drawn, and
// how often a leader sends heartbeats. Part of the one-peer rules (raft_conformance.h).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raftapi/raftapi.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"
#include "raftbench/scripted_peer.h"
#include "util/clock.h"
#include "util/sim/sim.h"

namespace raftbench {
namespace {

// The bounds leave every registered peer room to spare. The lock-based peer draws its election
// timeout from 1000-1199 ms and checks it, and sends heartbeats, every 50-349 ms; the
// event-driven peer draws it from 1000-1299 ms and ticks every 50 ms.
//
// A follower or candidate stands for election within this long of its timer's last restart
// (the peers: at most 1199 + 349 ms and 1299 + 50 ms).
constexpr auto kElectionWithin = util::milliseconds(2000);
// Shorter than any peer's election timeout (at least 1000 ms): a follower that hears from the
// group this often never times out, if what it hears restarts its timer.
constexpr auto kPoke = util::milliseconds(500);
// A leader sends every member AppendEntries at least this often: half the shortest election
// timeout (the peers: every 50-349 ms and every 50 ms).
constexpr auto kHeartbeatWithin = util::milliseconds(500);
// Elections watched to tell drawn timeouts from fixed ones, and how close two times must be to
// count as the same (a drawn timeout that the event-driven peer's 50 ms tick rounds takes one
// of six values, so ten of them agree by chance once in ten million).
constexpr int kElections = 10;
constexpr auto kSameWithin = util::milliseconds(5);

// The rules run on simulated time only (--sim), where every time is exact, so that a loaded
// machine never makes a correct peer miss a bound; in real time they are skipped.
constexpr char kNeedsSim[] = "the timing rules run on simulated time only (--sim)";

// A follower in term 2 of a group of three, log terms {0, 1, 2}, that voted for no one.
const Seed kFollower{.n = 3, .term = 2, .log = {0, 1, 2}};

double Ms(util::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When t was, as a test reads it: milliseconds since the peer's start.
std::string Since(const ScriptedPeer& p, util::TimePoint t) {
  return fmt::format("{:.0f} ms", Ms(t - p.StartedAt()));
}

// Calls poke now and every kPoke after until `until`; returns the first RequestVote the peer
// sends meanwhile (null if none came by then).
std::shared_ptr<const HeldCall> PokeUntil(ScriptedPeer& p, util::TimePoint until,
                                          const std::function<void()>& poke) {
  for (;;) {
    poke();
    const util::TimePoint next = std::min(util::Now() + kPoke, until);
    if (auto vote = p.Take(VoteTo(), next - util::Now())) return vote;
    if (util::Now() >= until) return nullptr;
  }
}

// What the follower hears every kPoke must keep it from standing for election for twice
// kElectionWithin: `what` says what that is.
void ExpectRestartsItsTimer(const Impl& impl, const std::string& what,
                            const std::function<void(ScriptedPeer&)>& poke) {
  OnePeer(impl, kFollower, [&](ScriptedPeer& p) {
    auto vote = PokeUntil(p, util::Now() + 2 * kElectionWithin, [&] { poke(p); });
    if (vote != nullptr) {
      ADD_FAILURE() << "follower 0 stood for election in term " << vote->vote.Term << " at "
                    << Since(p, vote->at) << ", although " << what << " every " << Ms(kPoke)
                    << " ms: that must restart its election timer";
    }
  });
}

// What the follower hears every kPoke must not keep it from standing within kElectionWithin of
// its start: `what` says what that is.
void ExpectKeepsItsTimer(const Impl& impl, const std::string& what,
                         const std::function<void(ScriptedPeer&)>& poke) {
  OnePeer(impl, kFollower, [&](ScriptedPeer& p) {
    auto vote = PokeUntil(p, p.StartedAt() + kElectionWithin, [&] { poke(p); });
    EXPECT_NE(vote, nullptr) << "follower 0 did not stand for election within " << Ms(kElectionWithin)
                             << " ms of its start while " << what << " every " << Ms(kPoke)
                             << " ms: that must leave its election timer alone";
  });
}

// ---- the follower's election timer ----

TEST_P(RaftConformance, FollowerThatHearsNothingStandsWithinItsElectionTimeout) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  OnePeer(GetParam(), kFollower, [](ScriptedPeer& p) {
    auto vote = p.Take(VoteTo(), p.StartedAt() + kElectionWithin - util::Now());
    ASSERT_NE(vote, nullptr) << "follower 0 heard nothing for " << Ms(kElectionWithin)
                             << " ms and did not stand for election";
    EXPECT_EQ(vote->vote.Term, kFollower.term + 1);
  });
}

TEST_P(RaftConformance, FollowerRestartsItsElectionTimerWhenItGrantsAVote) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  ExpectRestartsItsTimer(GetParam(), "it granted member 1 its vote (again) in term 2", [](ScriptedPeer& p) {
    EXPECT_TRUE(p.Vote({2, 1, 2, 2}).VoteGranted);
  });
}

TEST_P(RaftConformance, FollowerRestartsItsElectionTimerOnAnAppendEntriesOfItsTerm) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  ExpectRestartsItsTimer(GetParam(), "member 1 sent it a heartbeat of term 2 that matched its log",
                         [](ScriptedPeer& p) { EXPECT_TRUE(p.Append(AppendArgs(2, 2, 2, {})).Success); });
}

TEST_P(RaftConformance, FollowerRestartsItsElectionTimerOnAnAppendEntriesItsLogDoesNotMatch) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  ExpectRestartsItsTimer(GetParam(), "member 1 sent it a heartbeat of term 2 that its log does not match",
                         [](ScriptedPeer& p) { EXPECT_FALSE(p.Append(AppendArgs(2, 2, 1, {})).Success); });
}

TEST_P(RaftConformance, FollowerKeepsItsElectionTimerWhenItRefusesAVote) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  ExpectKeepsItsTimer(GetParam(), "it refused member 1, whose log is behind, its vote in term 2",
                      [](ScriptedPeer& p) {
                        EXPECT_FALSE(p.Vote({2, 1, 1, 1}).VoteGranted);
                      });
}

TEST_P(RaftConformance, FollowerKeepsItsElectionTimerOnAStaleAppendEntries) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  ExpectKeepsItsTimer(GetParam(), "member 1 sent it heartbeats of term 1, below its own",
                      [](ScriptedPeer& p) { EXPECT_FALSE(p.Append(AppendArgs(1, 2, 2, {})).Success); });
}

// ---- the candidate's elections ----

// The times of the first kElections RequestVotes the peer sends member 1, which holds them
// unanswered; fewer if one does not come within kElectionWithin of the one before (or of the
// start).
std::vector<util::TimePoint> ElectionTimes(ScriptedPeer& p) {
  std::vector<util::TimePoint> at;
  int64_t seq = 0;
  for (util::TimePoint last = p.StartedAt(); static_cast<int>(at.size()) < kElections; last = at.back()) {
    auto vote = p.Take([seq](const HeldCall& c) { return c.IsVote() && c.to == 1 && c.seq > seq; },
                       last + kElectionWithin - util::Now());
    if (vote == nullptr) break;
    seq = vote->seq;
    at.push_back(vote->at);
  }
  return at;
}

// The time from each restart of the election timer (the start, then each election) to the
// election that followed it.
std::vector<util::Duration> Timeouts(const ScriptedPeer& p, const std::vector<util::TimePoint>& at) {
  std::vector<util::Duration> out;
  for (size_t k = 0; k < at.size(); ++k) out.push_back(at[k] - (k == 0 ? p.StartedAt() : at[k - 1]));
  return out;
}

std::string Join(const std::vector<util::Duration>& ds) {
  std::string out;
  for (util::Duration d : ds) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", Ms(d));
  return out + " ms";
}

TEST_P(RaftConformance, CandidateWhoseElectionTimesOutStandsAgainInAHigherTerm) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  OnePeer(GetParam(), kFollower, [](ScriptedPeer& p) {
    p.Disconnect(2);
    auto first = p.Take(VoteTo(1), p.StartedAt() + kElectionWithin - util::Now());
    ASSERT_NE(first, nullptr) << "follower 0 did not stand for election";
    auto next = p.Take([&](const HeldCall& c) { return c.IsVote() && c.seq > first->seq; },
                       first->at + kElectionWithin - util::Now());
    ASSERT_NE(next, nullptr) << "candidate 0 of term " << first->vote.Term << " heard nothing for "
                             << Ms(kElectionWithin) << " ms after it stood and did not stand again";
    EXPECT_GT(next->vote.Term, first->vote.Term)
        << "candidate 0 stood again at " << Since(p, next->at) << " in term " << next->vote.Term
        << ", not above the term of the election that timed out";
  });
}

TEST_P(RaftConformance, ElectionTimeoutsAreDrawnAnewForEachElection) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  OnePeer(GetParam(), kFollower, [](ScriptedPeer& p) {
    p.Disconnect(2);
    const std::vector<util::Duration> timeouts = Timeouts(p, ElectionTimes(p));
    ASSERT_EQ(static_cast<int>(timeouts.size()), kElections)
        << "peer 0 stood for " << timeouts.size() << " elections only, each within " << Ms(kElectionWithin)
        << " ms of the one before";
    auto [lo, hi] = std::minmax_element(timeouts.begin(), timeouts.end());
    EXPECT_GT(*hi - *lo, kSameWithin) << "peer 0's " << kElections << " election timeouts were all the same ("
                                      << Join(timeouts) << "): each must be drawn at random";
  });
}

// Two peers of the same state, each peer 0 of a group of its own, one after the other: a
// generator that every peer seeds alike gives both the same timeouts.
TEST_P(RaftConformance, ElectionTimeoutsDifferBetweenPeers) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  RunUntilStopped([&] {
    auto timeoutsOfAPeer = [&] {
      auto p = Scripted(GetParam(), kFollower);
      p->Disconnect(2);
      return Timeouts(*p, ElectionTimes(*p));
    };
    const std::vector<util::Duration> ta = timeoutsOfAPeer();
    const std::vector<util::Duration> tb = timeoutsOfAPeer();
    ASSERT_EQ(static_cast<int>(ta.size()), kElections) << "the first peer stood for too few elections";
    ASSERT_EQ(static_cast<int>(tb.size()), kElections) << "the second peer stood for too few elections";
    bool differ = false;
    for (int k = 0; k < kElections; ++k) differ = differ || std::chrono::abs(ta[k] - tb[k]) > kSameWithin;
    EXPECT_TRUE(differ) << "two peers drew the same " << kElections << " election timeouts (" << Join(ta)
                        << "): each peer must draw its own";
  });
}

// ---- the leader's heartbeats ----

TEST_P(RaftConformance, LeaderSendsEveryMemberHeartbeatsWithinItsPeriod) {
  if (!util::SimOn()) GTEST_SKIP() << kNeedsSim;
  OnePeer(GetParam(), {.n = 3, .term = 1, .log = {0, 1}}, [](ScriptedPeer& p) {
    ASSERT_GT(p.Elect(), 0);
    // When each member last heard from the leader: since it leads.
    std::vector<util::TimePoint> heard(p.n(), util::Now());
    for (const util::TimePoint end = util::Now() + 2 * kElectionWithin; util::Now() < end;) {
      int quiet = 1;
      for (int j = 2; j < p.n(); ++j) {
        if (heard[j] < heard[quiet]) quiet = j;
      }
      auto a = p.Take(AppendTo(), heard[quiet] + kHeartbeatWithin - util::Now());
      ASSERT_NE(a, nullptr) << "leader 0 sent member " << quiet << " nothing from " << Since(p, heard[quiet])
                            << " for " << Ms(kHeartbeatWithin)
                            << " ms: it must send every member AppendEntries "
                            << "at least that often";
      EXPECT_LE(a->at - heard[a->to], kHeartbeatWithin)
          << "leader 0 sent member " << a->to << " nothing from " << Since(p, heard[a->to]) << " to "
          << Since(p, a->at);
      heard[a->to] = std::max(heard[a->to], a->at);
      p.Answer(*a, Accept(*a));
    }
  });
}

}  // namespace
}  // namespace raftbench
