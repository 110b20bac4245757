#include "tester1/fault_schedule.h"

#include <gtest/gtest.h>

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
      util::Go([echo, i, j, n, out] { out->Send({i * n + j, echo->CallPeer(j)}); });
      ++calls;
    }
  }
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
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
    s += (i == 0 ? "" : " ") + std::to_string(i) + ":" + (down[i] ? "down" : to.empty() ? "-" : to);
  }
  return s;
}

std::string Layout(ServerGrp& grp) {
  std::vector<bool> down;
  for (int i = 0; i < grp.N(); i++) down.push_back(test::EchoOf(grp, i) == nullptr);
  return Text(Reach(grp), down);
}

// The layout in which servers with the same label reach each other; kDown: not running.
constexpr int kDown = -1;
std::string Expected(const std::vector<int>& label) {
  const size_t n = label.size();
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  std::vector<bool> down(n);
  for (size_t i = 0; i < n; i++) {
    down[i] = label[i] == kDown;
    for (size_t j = 0; j < n; j++) reach[i][j] = j != i && !down[i] && label[i] == label[j];
  }
  return Text(reach, down);
}

Fault At(int ms, Fault f) {
  f.at = util::milliseconds(ms);
  return f;
}

TEST(FaultSchedule, KeepsTheLayoutAcrossRestartsAndRestoresEverything) {
  const struct {
    const char* name;
    int n;
    std::vector<Fault> faults;
    std::vector<int> after;  // the layout once the schedule has run: a label per server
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
    std::shared_ptr<Config> cfg;
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(c.n, true, test::EchoStart());
          RandomScenario s;
          s.nservers = c.n;
          s.net = {.reliable = false};
          s.replay = true;
          s.duration = util::milliseconds(150);
          s.faults = c.faults;
          FaultSchedule schedule(*cfg, s);
          EXPECT_FALSE(cfg->IsReliable());
          schedule.Run();
          cfg->SetReliable(true);  // so that the layout reads the same on every try
          EXPECT_EQ(Layout(*cfg->Group(0)), Expected(c.after));
          schedule.Restore();
          EXPECT_TRUE(cfg->IsReliable());
          EXPECT_EQ(Layout(*cfg->Group(0)), Expected(std::vector<int>(c.n, 0)));
        },
        [&] {
          if (cfg != nullptr) cfg->Cleanup();
        });
  }
}

}  // namespace
}  // namespace tester
