/*
 * Draws two thousand scenarios from consecutive seeds and holds each to the ranges and rules of
 * the drawing code, while collecting which shapes turned up so that coverage can be judged after
 * the loop. It then compares scenarios drawn from equal and from neighbouring seeds, and steps a
 * pacer through normal spacing and a long delay. No servers run here: the tests look only at drawn
 * values and at due times.
 */
#include "tester1/scenario_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "util/clock.h"

namespace tester {
namespace {

using Kind = Fault::Kind;

TEST(DrawScenario, StaysWithinItsBoundsAndReachesEveryShape) {
  std::set<int> sizes;
  std::set<Kind> kinds;
  std::set<LivenessPhase::Fate> fates;
  bool never = false, tiny = false, large = false, oneKey = false, manyKeys = false;
  // The seeds are fixed, so the coverage checks after the loop don't depend on luck. The count
  // must be generous because some shapes are rare: a deposed leader and its partner need two
  // outsiders beside a core with a spare vote, which only seven servers with a core of five allow.
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    const RandomScenario d = DrawScenario(seed, RandomScenario::Service::kKeyValue);
    SCOPED_TRACE(d.Describe());
    ASSERT_GE(d.nservers, 3);
    ASSERT_LE(d.nservers, 7);
    ASSERT_GE(d.nclients, 1);
    ASSERT_GE(d.nkeys, 1);
    ASSERT_GT(d.duration, util::Duration(0));
    ASSERT_LE(d.duration, util::seconds(10));
    util::Duration prev(0);
    for (const Fault& f : d.faults) {
      ASSERT_GE(f.at, prev);
      ASSERT_LT(f.at, d.duration);
      prev = f.at;
      // Holds for every kind, since a fault that doesn't use server leaves it at 0.
      ASSERT_GE(f.server, 0);
      ASSERT_LT(f.server, d.nservers);
      for (int i : f.servers) {
        ASSERT_GE(i, 0);
        ASSERT_LT(i, d.nservers);
      }
      if (f.kind == Kind::kCrashSome) {
        ASSERT_FALSE(f.servers.empty());
      }
      if (f.kind == Kind::kPartition) {
        ASSERT_EQ(f.side.size(), static_cast<size_t>(d.nservers));
      }
      kinds.insert(f.kind);
    }
    // The phase: a majority for the core, a fate for every other server, a disruptive one only
    // beside a core with a vote to spare, returns within the phase, pairs that name each other.
    const LivenessPhase& p = d.phase;
    ASSERT_GT(static_cast<int>(p.core.size()), d.nservers / 2);
    ASSERT_LT(static_cast<int>(p.core.size()), d.nservers);
    ASSERT_GE(p.length, util::seconds(12));
    ASSERT_LE(p.length, util::seconds(20));
    std::set<int> all(p.core.begin(), p.core.end());
    for (const LivenessPhase::Outsider& o : p.outsiders) {
      all.insert(o.server);
      fates.insert(o.fate);
      const bool disrupts =
          o.fate == LivenessPhase::Fate::kSendOnly || o.fate == LivenessPhase::Fate::kHearsDeposed;
      if (disrupts) {
        // With five servers a bare majority is 3, so a disruptive outsider needs a core of 4.
        ASSERT_GT(static_cast<int>(p.core.size()), d.nservers / 2 + 1);
      }
      if (o.fate == LivenessPhase::Fate::kRejoins) {
        ASSERT_GT(o.back, util::Duration(0));
        ASSERT_LT(o.back, p.length);
      }
      if (o.partner >= 0) {
        auto partner = std::find_if(p.outsiders.begin(), p.outsiders.end(),
                                    [&o](const LivenessPhase::Outsider& q) { return q.server == o.partner; });
        ASSERT_NE(partner, p.outsiders.end());
        ASSERT_EQ(partner->partner, o.server);
      }
    }
    // Server numbers start at 0, so nservers distinct ones with nservers - 1 as the highest leave
    // no server without a place.
    ASSERT_EQ(static_cast<int>(all.size()), d.nservers);
    ASSERT_EQ(*all.rbegin(), d.nservers - 1);
    sizes.insert(d.nservers);
    never |= d.maxraftstate == -1;
    tiny |= d.maxraftstate > 0 && d.maxraftstate <= 64;
    large |= d.maxraftstate > 1000;
    oneKey |= d.nkeys == 1;
    manyKeys |= d.nkeys >= 10;
  }
  EXPECT_EQ(sizes, (std::set<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(kinds.size(), 8u) << "some kind of fault is never drawn";
  EXPECT_EQ(fates.size(), 6u) << "some fate of the liveness phase is never drawn";
  EXPECT_TRUE(never && tiny && large) << "snapshot thresholds: none, tiny and large must all come up";
  EXPECT_TRUE(oneKey && manyKeys);
}

TEST(DrawScenario, OneSeedOneScenario) {
  // The service matters as well as the seed: kCounter skips the two key draws, which shifts every
  // value drawn after them.
  const RandomScenario a = DrawScenario(42, RandomScenario::Service::kCounter);
  const RandomScenario b = DrawScenario(42, RandomScenario::Service::kCounter);
  EXPECT_EQ(a.Describe(), b.Describe());
  int differ = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    differ += DrawScenario(seed, RandomScenario::Service::kCounter).Describe() !=
              DrawScenario(seed + 1, RandomScenario::Service::kCounter).Describe();
  }
  EXPECT_EQ(differ, 20);
}

TEST(RequestPacer, SpacesAClientsRequestsAndNeverBursts) {
  RandomScenario s;
  s.nclients = 3;
  s.rate = 2;  // together: one request every 0.5 s, so one client's every 1.5 s
  const util::Duration period = util::milliseconds(1500);
  RequestPacer pacer(s);
  util::TimePoint first = pacer.Next();
  EXPECT_LE(first, util::Now() + period);
  EXPECT_EQ(pacer.Next() - first, period);
  EXPECT_EQ(pacer.Next() - first, 2 * period);
  // A client that fell a minute behind goes on now, then at its pace again.
  util::AdvanceClockForTesting(util::seconds(60));
  util::TimePoint now = util::Now();
  // The stored due time is at most a few seconds past the start, so after the jump Next() returns
  // its own reading of the clock, which may be slightly later than now.
  util::TimePoint late = pacer.Next();
  EXPECT_GE(late, now);
  EXPECT_LT(late, now + period);
  // Counted from late rather than from the missed slots; otherwise about 40 overdue requests (60 s
  // / 1.5 s) would go out at once.
  EXPECT_EQ(pacer.Next() - late, period);
}

}  // namespace
}  // namespace tester
