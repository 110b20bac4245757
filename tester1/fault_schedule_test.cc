/*
 * Drives a FaultSchedule over groups of echo servers and checks who reaches whom after it has run
 * and again after it has restored the group. The first test reads the layout by making real calls
 * between the servers and compares it with one written as a label per server. The second reads the
 * state of the links instead, since it has to tell one-way links from cut ones. In both, a table
 * of cases feeds a scenario whose second callback cleans up the configuration that the first one
 * made.
 */
#include "tester1/fault_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tester1/echo_testing.h"
#include "tester1/failure.h"
#include "tester1/links_testing.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/threads.h"

namespace tester {
namespace {

// The echo servers run no Raft peer: no server ever leads.
std::optional<std::pair<int64_t, bool>> NoPeers(int) { return std::nullopt; }

using Kind = Fault::Kind;
using test::LinksText;

// reach[i][j]: whether running server i reaches server j through its own end (false for a
// server that is down). All pairs are tried at once, since a refused call takes a while.
std::vector<std::vector<bool>> Reach(ServerGrp& grp) {
  const int n = grp.N();
  // The buffer has a slot for every ordered pair, more than the n * (n - 1) calls made at most.
  // The lambdas share ownership of the channel, so it lives until the last of them is done.
  auto out = std::make_shared<util::Chan<std::pair<int, bool>>>(n * n);
  int calls = 0;
  for (int i = 0; i < n; i++) {
    auto echo = test::EchoOf(grp, i);
    // A server that is down adds no calls, so the receive loop below does not wait for it and its
    // row stays false.
    if (echo == nullptr) continue;
    for (int j = 0; j < n; j++) {
      if (i == j) continue;
      // The pair travels as one number, because results arrive in any order: with n = 5, server 2
      // calling server 3 sends 13, and 13 / 5 = 2 and 13 % 5 = 3 give the pair back.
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
    // "down" takes precedence over "-", so a server that is not running differs from one that runs
    // but reaches nobody.
    s += (i == 0 ? "" : " ") + std::to_string(i) + ":" + (down[i] ? "down" : to.empty() ? "-" : to);
  }
  return s;
}

// Running servers are noted before the calls are made, so the text is consistent only if no server
// starts or stops meanwhile; the test calls this when Run or Restore has returned.
std::string Layout(ServerGrp& grp) {
  std::vector<bool> down;
  for (int i = 0; i < grp.N(); i++) down.push_back(test::EchoOf(grp, i) == nullptr);
  return Text(Reach(grp), down);
}

// The layout in which servers with the same label reach each other; kDown: not running.
constexpr int kDown = -1;
// Labels are only compared with each other, so a server cut off alone gets a number used nowhere
// else: {10, 0, 1, 1, 1} reads "0:- 1:- 2:3,4 3:2,4 4:2,3". Two servers labelled kDown do not
// count as reaching each other.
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

// Takes the fault by value, so that a case can write it as an initializer and have the time set on
// the copy.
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
    // Declared outside both callbacks because the second one needs the configuration that the
    // first one creates.
    std::shared_ptr<Config> cfg;
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(c.n, true, test::EchoStart());
          RandomScenario s;
          s.nservers = c.n;
          // Unreliable and with replay, so that the checks can see the constructor apply a mode
          // and Restore take it back.
          s.net = {.reliable = false};
          s.replay = true;
          // Long enough for the short returns (a crash at 20 ms with 30 ms of downtime is back at
          // 50 ms), and far too short for the one due after 30 s.
          s.duration = util::milliseconds(150);
          s.faults = c.faults;
          FaultSchedule schedule(*cfg, s, NoPeers);
          EXPECT_FALSE(cfg->IsReliable());
          schedule.Run();
          cfg->SetReliable(true);  // so that the layout reads the same on every try
          EXPECT_EQ(Layout(*cfg->Group(0)), Expected(c.after));
          schedule.Restore();
          EXPECT_TRUE(cfg->IsReliable());
          // One label for all means a full mesh, so a server that the schedule left down must be
          // running again by now.
          EXPECT_EQ(Layout(*cfg->Group(0)), Expected(std::vector<int>(c.n, 0)));
        },
        [&] {
          if (cfg != nullptr) cfg->Cleanup();
        });
  }
}

// After the faults, the liveness phase heals the core (restarting its crashed servers and
// undoing its partitions) and gives each server outside it its fate, one-way links included;
// Restore undoes all of it.
TEST(FaultSchedule, LaysOutTheLivenessPhase) {
  using Fate = LivenessPhase::Fate;
  const struct {
    const char* name;
    int n;
    std::vector<Fault> faults;
    LivenessPhase phase;
    // A ">" marks a link whose requests arrive while the replies are lost: in "3:0>,1>,2>" server
    // 3 sends to the core, and no core server lists 3, so it hears nothing from them.
    const char* during;  // LinksText once the phase has run
    // Searched for within the summary, so a case may give just the part it is about.
    const char* summary;
  } cases[] = {
      {"servers outside the core send without hearing, or stay down",
       5,
       {At(0, {.kind = Kind::kPartition, .side = {0, 1, 1, 1, 0}}),
        At(10, {.kind = Kind::kCrash, .server = 0, .down = util::seconds(30)})},
       {.core = {0, 1, 2},
        .outsiders = {{.server = 3, .fate = Fate::kSendOnly}, {.server = 4, .fate = Fate::kCrashed}}},
       "0:1,2 1:0,2 2:0,1 3:0>,1>,2> 4:down",
       "info: liveness phase: core 0 1 2; 3 sends but hears nothing; 4 crashed\n"},
      {"a server hears only the deposed leader, which without Raft peers is the one drawn",
       5,
       {},
       {.core = {0, 1, 2},
        .outsiders = {{.server = 3, .fate = Fate::kHearsDeposed, .partner = 4},
                      {.server = 4, .fate = Fate::kDeposedLeader, .partner = 3}}},
       "0:1,2 1:0,2 2:0,1 3:0>,1>,2> 4:3>",
       "no leader to depose, so 4 plays it without leading"},
      {"servers come back into the core, restarted or connected again",
       5,
       {At(0, {.kind = Kind::kIsolate, .server = 4})},
       {.core = {0, 1, 2},
        .outsiders = {{.server = 3, .fate = Fate::kRejoins, .crash = true, .back = util::milliseconds(20)},
                      {.server = 4, .fate = Fate::kRejoins, .back = util::milliseconds(40)}}},
       "0:1,2,3,4 1:0,2,3,4 2:0,1,3,4 3:0,1,2,4 4:0,1,2,3",
       "3 crashed, back after 0.0 s; 4 cut off, back after 0.0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Config> cfg;
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(c.n, true, test::EchoStart());
          RandomScenario s;
          s.nservers = c.n;
          // The opposite of what the checks after Run expect, so they show that the phase's own
          // network settings replaced the scenario's.
          s.net = {.reliable = false, .longReordering = true};
          s.duration = util::milliseconds(50);
          s.faults = c.faults;
          s.phase = c.phase;
          // Set after the phase is copied, which would overwrite it. The last case has servers
          // returning 20 ms and 40 ms into the phase, so 100 ms leaves time for both before the
          // links are read.
          s.phase.length = util::milliseconds(100);
          FaultSchedule schedule(*cfg, s, NoPeers);
          schedule.Run();
          EXPECT_TRUE(cfg->IsReliable());
          EXPECT_FALSE(cfg->net()->IsLongReordering());
          // A call over a requests-only link gets no reply and would look like a cut one, hence
          // the link states rather than Reach.
          EXPECT_EQ(LinksText(cfg->Group(0)->Links()), c.during);
          EXPECT_NE(schedule.Summary().find(c.summary), std::string::npos) << schedule.Summary();
          schedule.Restore();
          // Spells out the full mesh in the format of LinksText, with neither ">" nor "down", so a
          // one-way link or a stopped server that outlives Restore fails the comparison.
          std::string all;
          for (int i = 0; i < c.n; i++) {
            std::string to;
            for (int j = 0; j < c.n; j++) {
              if (j != i) to += (to.empty() ? "" : ",") + std::to_string(j);
            }
            all += (i == 0 ? "" : " ") + std::to_string(i) + ":" + to;
          }
          EXPECT_EQ(LinksText(cfg->Group(0)->Links()), all);
        },
        [&] {
          if (cfg != nullptr) cfg->Cleanup();
        });
  }
}

}  // namespace
}  // namespace tester
