/*
 * Checks the drawing of scenarios, the pacing of clients and the playing of faults. The Draw tests
 * look only at the drawn data, and the Pacer test moves the clock by hand. The FaultPlayer test
 * runs short schedules on a group of echo servers: Layout has each running server call its peers
 * and turns the answers into text, Expected builds the same kind of text from a label per server,
 * and the two are compared after Play and again after Restore.
 */
#include "tester1/random_scenario.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tester1/echo_testing.h"
#include "tester1/failure.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/threads.h"

namespace tester {
namespace {

using Kind = Fault::Kind;

TEST(Draw, StaysWithinItsBoundsAndReachesEveryShape) {
  std::set<int> sizes;
  std::set<Kind> kinds;
  bool never = false, tiny = false, large = false, oneKey = false, manyKeys = false;
  // The seeds are fixed and Draw depends on nothing else, so this test gives the same result on
  // each run. That many seeds are there for the checks after the loop, which want each shape to
  // turn up at least once.
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    const Drawn d = Draw(seed, Drawn::Service::kKeyValue);
    // Adds the drawn scenario, with its seed, to the message of a failing check.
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
      // Holds for kinds that name no server as well, since their server stays at 0.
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
    sizes.insert(d.nservers);
    never |= d.maxraftstate == -1;
    tiny |= d.maxraftstate > 0 && d.maxraftstate <= 64;
    large |= d.maxraftstate > 1000;
    oneKey |= d.nkeys == 1;
    manyKeys |= d.nkeys >= 10;
  }
  EXPECT_EQ(sizes, (std::set<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(kinds.size(), 8u) << "some kind of fault is never drawn";
  EXPECT_TRUE(never && tiny && large) << "snapshot thresholds: none, tiny and large must all come up";
  EXPECT_TRUE(oneKey && manyKeys);
}

TEST(Draw, OneSeedOneScenario) {
  const Drawn a = Draw(42, Drawn::Service::kCounter);
  const Drawn b = Draw(42, Drawn::Service::kCounter);
  EXPECT_EQ(a.Describe(), b.Describe());
  int differ = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    differ += Draw(seed, Drawn::Service::kCounter).Describe() !=
              Draw(seed + 1, Drawn::Service::kCounter).Describe();
  }
  EXPECT_EQ(differ, 20);
}

// Next() only computes times, so the test can ask for several in a row without sleeping.
TEST(Pacer, SpacesAClientsRequestsAndNeverBursts) {
  Drawn d;
  d.nclients = 3;
  d.rate = 2;  // together: one request every 0.5 s, so one client's every 1.5 s
  const util::Duration period = util::milliseconds(1500);
  Pacer pacer(d);
  util::TimePoint first = pacer.Next();
  // The start is spread over one period, so the first request is due at most 1.5 s from now.
  EXPECT_LE(first, util::Now() + period);
  EXPECT_EQ(pacer.Next() - first, period);
  EXPECT_EQ(pacer.Next() - first, 2 * period);
  // A client that fell a minute behind goes on now, then at its pace again.
  util::AdvanceClockForTesting(util::seconds(60));
  util::TimePoint now = util::Now();
  // By the old pace this request was due 4.5 s after the first, long past once the clock has moved
  // by 60 s, so Next() has to start again from the present.
  util::TimePoint late = pacer.Next();
  EXPECT_GE(late, now);
  EXPECT_LT(late, now + period);
  EXPECT_EQ(pacer.Next() - late, period);
}

// reach[i][j]: whether running server i reaches server j through its own end (false for a
// server that is down). All pairs are tried at once, since a refused call takes a while.
std::vector<std::vector<bool>> Reach(ServerGrp& grp) {
  const int n = grp.N();
  auto out = std::make_shared<util::Chan<std::pair<int, bool>>>(n * n);
  int calls = 0;
  for (int i = 0; i < n; i++) {
    auto echo = test::EchoOf(grp, i);
    if (echo == nullptr) continue;
    for (int j = 0; j < n; j++) {
      if (i == j) continue;
      // The pair travels as one number: with 4 servers, i = 2 and j = 3 give 11, and 11 / 4 and 11
      // % 4 give them back. The answers can thus arrive in any order. The lambda holds its own
      // references to the channel and the echo service.
      util::Go([echo, i, j, n, out] { out->Send({i * n + j, echo->CallPeer(j)}); });
      ++calls;
    }
  }
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  // Receives exactly as many answers as calls were started; waiting for one more would block.
  // Pairs that were never tried stay false.
  for (int k = 0; k < calls; k++) {
    auto [ij, ok] = *out->Recv();
    reach[ij / n][ij % n] = ok;
  }
  return reach;
}

// Whom each server reaches, as "0:1,2 1:0,2 2:0,1", with "-" for nobody and "down" for a
// server that is not running.
std::string Text(const std::vector<std::vector<bool>>& reach, const std::vector<bool>& down) {
  std::string s;
  for (size_t i = 0; i < reach.size(); i++) {
    std::string to;
    for (size_t j = 0; j < reach.size(); j++) {
      if (reach[i][j]) to += (to.empty() ? "" : ",") + std::to_string(j);
    }
    // Being down is tested first, because such a server also reaches nobody and would otherwise
    // read "-".
    s += (i == 0 ? "" : " ") + std::to_string(i) + ":" + (down[i] ? "down" : to.empty() ? "-" : to);
  }
  return s;
}

// The running servers and their reach are read one after the other, so nothing may change the
// group during the call.
std::string Layout(ServerGrp& grp) {
  std::vector<bool> down;
  for (int i = 0; i < grp.N(); i++) down.push_back(test::EchoOf(grp, i) == nullptr);
  return Text(Reach(grp), down);
}

// The layout in which servers with the same label reach each other; kDown: not running.
constexpr int kDown = -1;
// A label no other server has stands for being cut off: {10, 0, 1, 1, 1} gives "0:- 1:- 2:3,4
// 3:2,4 4:2,3".
std::string Expected(const std::vector<int>& label) {
  const size_t n = label.size();
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  std::vector<bool> down(n);
  for (size_t i = 0; i < n; i++) {
    down[i] = label[i] == kDown;
    // Crashed servers share the label kDown, so !down[i] is needed to keep them from counting as
    // reaching each other.
    for (size_t j = 0; j < n; j++) reach[i][j] = j != i && !down[i] && label[i] == label[j];
  }
  return Text(reach, down);
}

Fault At(int ms, Fault f) {
  f.at = util::milliseconds(ms);
  return f;
}

// Each case differs in how a crash, a cut and a partition overlap in time. In the first, server 4
// crashes at 20 ms and is due back at 50 ms, well before the end at 150 ms, and must rejoin side 1
// without reconnecting server 0.
TEST(FaultPlayer, KeepsTheLayoutAcrossRestartsAndRestoresEverything) {
  const struct {
    const char* name;
    int n;
    std::vector<Fault> faults;
    std::vector<int> after;  // the layout once the schedule has played: a label per server
  } cases[] = {
      {"a restarted server rejoins its own side only",
       5,
       {At(0, {.kind = Kind::kPartition, .side = {0, 0, 1, 1, 1}}),
        At(10, {.kind = Kind::kIsolate, .server = 0}),
        At(20, {.kind = Kind::kCrash, .server = 4, .down = util::milliseconds(30)})},
       {10, 0, 1, 1, 1}},
      {"a server whose return is due after the end stays down",
       3,
       {At(0, {.kind = Kind::kCrash, .server = 1, .down = util::seconds(30)})},
       {0, kDown, 0}},
      {"a server cut off, then crashed, comes back cut off",
       4,
       {At(0, {.kind = Kind::kIsolate, .server = 2}),
        At(10, {.kind = Kind::kCrash, .server = 2, .down = util::milliseconds(10)})},
       {0, 0, 10, 0}},
      {"a partition places the servers cut off before",
       4,
       {At(0, {.kind = Kind::kIsolate, .server = 3}), At(10, {.kind = Kind::kIsolate, .server = 2}),
        At(20, {.kind = Kind::kPartition, .side = {0, 1, 1, 1}})},
       {0, 1, 1, 1}},
      {"without Raft peers a leader fault finds no leader and changes nothing",
       3,
       {At(0, {.kind = Kind::kLeader, .down = util::milliseconds(10), .crash = true})},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside both lambdas because the second one cleans up what the first one made.
    std::shared_ptr<Config> cfg;
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(c.n, true, test::EchoStart());
          Drawn d;
          d.nservers = c.n;
          // Differs from the default, so the checks below can tell that the constructor applied it
          // and that Restore undid it.
          d.net = {.reliable = false};
          d.replay = true;
          d.duration = util::milliseconds(150);
          d.faults = c.faults;
          FaultPlayer player(*cfg, d);
          EXPECT_FALSE(cfg->IsReliable());
          player.Play();
          cfg->SetReliable(true);  // so that the layout reads the same on every try
          EXPECT_EQ(Layout(*cfg->Group(0)), Expected(c.after));
          player.Restore();
          EXPECT_TRUE(cfg->IsReliable());
          // Equal labels everywhere: each server runs and reaches all others, including one whose
          // restart was still 30 s away.
          EXPECT_EQ(Layout(*cfg->Group(0)), Expected(std::vector<int>(c.n, 0)));
        },
        [&] {
          // Still null if the scenario ended before the configuration was made.
          if (cfg != nullptr) cfg->Cleanup();
        });
  }
}

}  // namespace
}  // namespace tester
