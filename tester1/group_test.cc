#include "tester1/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tester1/annotation.h"
#include "tester1/config.h"
#include "tester1/echo_testing.h"
#include "tester1/links_testing.h"
#include "util/threads.h"

namespace tester {
namespace {

using test::EchoOf;
using test::EchoStart;
using test::LinksText;

// reach[i][j]: whether the instance in slot i reaches slot j through its own end. All pairs
// are tried at once, since a refused call takes up to 100 ms.
std::vector<std::vector<bool>> ReachMatrix(ServerGrp& grp) {
  const int n = grp.N();
  auto out = std::make_shared<util::Chan<std::pair<int, bool>>>(n * n);
  for (int i = 0; i < n; i++) {
    auto echo = EchoOf(grp, i);
    for (int j = 0; j < n; j++) {
      if (i == j) continue;
      util::Go([echo, i, j, n, out] { out->Send({i * n + j, echo->CallPeer(j)}); });
    }
  }
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, true));
  for (int k = 0; k < n * (n - 1); k++) {
    auto [ij, ok] = *out->Recv();
    reach[ij / n][ij % n] = ok;
  }
  return reach;
}

// Runs body on a fresh configuration of n echo servers, always cleaning up.
void WithGroup(int n, const std::function<void(Config&, ServerGrp&)>& body, FstartServer mks = EchoStart()) {
  std::shared_ptr<Config> cfg;
  RunScenario(
      [&] {
        cfg = Config::MakeConfig(n, true, mks);
        body(*cfg, *cfg->Group(0));
      },
      [&] {
        if (cfg) cfg->Cleanup();
      });
}

TEST(ServerGrp, MakePartitionPutsTheLeaderInTheMinority) {
  const struct {
    int n, l;
    std::vector<int> p1, p2;
  } cases[] = {
      {5, 2, {0, 1, 3}, {4, 2}}, {5, 0, {1, 2, 3}, {4, 0}}, {5, 4, {0, 1, 2}, {3, 4}},
      {3, 1, {0, 2}, {1}},       {3, 0, {1, 2}, {0}},       {3, 2, {0, 1}, {2}},
  };
  auto net = labrpc::MakeNetwork();
  for (const auto& c : cases) {
    ServerGrp grp(net, 0, c.n, EchoStart());
    auto [p1, p2] = grp.MakePartition(c.l);
    EXPECT_EQ(p1, c.p1) << "n=" << c.n << " l=" << c.l;
    EXPECT_EQ(p2, c.p2) << "n=" << c.n << " l=" << c.l;
  }
  net->Cleanup();
}

TEST(ServerGrp, PartitionCutsExactlyTheEndsAcrossTheSides) {
  const struct {
    int n;
    std::vector<int> p1, p2;
  } cases[] = {
      {5, {0, 1, 3}, {4, 2}},
      {3, {0, 2}, {1}},
      {5, {0, 1}, {2, 3}},  // server 4 is in neither list: untouched, still reaches everyone
  };
  for (const auto& c : cases) {
    WithGroup(c.n, [&](Config&, ServerGrp& grp) {
      grp.Partition(c.p1, c.p2);
      auto side = [&](int s) {
        if (std::count(c.p1.begin(), c.p1.end(), s)) return 1;
        if (std::count(c.p2.begin(), c.p2.end(), s)) return 2;
        return 0;
      };
      auto reach = ReachMatrix(grp);
      for (int i = 0; i < c.n; i++) {
        EXPECT_TRUE(grp.IsConnected(i));
        for (int j = 0; j < c.n; j++) {
          if (i == j) continue;
          bool want = side(i) == 0 || side(j) == 0 || side(i) == side(j);
          EXPECT_EQ(reach[i][j], want) << "n=" << c.n << " " << i << "->" << j;
        }
      }
      // Healing reconnects everything.
      grp.ConnectAll();
      reach = ReachMatrix(grp);
      for (int i = 0; i < c.n; i++) {
        for (int j = 0; j < c.n; j++) EXPECT_TRUE(reach[i][j]) << "after ConnectAll " << i << "->" << j;
      }
    });
  }
}

TEST(ServerGrp, DisconnectAllCutsBothDirections) {
  WithGroup(3, [](Config&, ServerGrp& grp) {
    grp.DisconnectAll(0);
    EXPECT_FALSE(grp.IsConnected(0));
    auto reach = ReachMatrix(grp);
    EXPECT_FALSE(reach[0][1]);
    EXPECT_FALSE(reach[2][0]);
    EXPECT_TRUE(reach[1][2]);
    // Reconnecting 0 also re-enables the others' ends toward it, since they are connected.
    grp.ConnectOne(0);
    reach = ReachMatrix(grp);
    EXPECT_TRUE(reach[0][1]);
    EXPECT_TRUE(reach[2][0]);
  });
}

// A server connected again while another is cut off: ConnectOne opens its ends toward the one
// cut off too, JoinConnected leaves that one cut off in both directions.
TEST(ServerGrp, JoinConnectedLeavesServersThatAreCutOffCutOff) {
  const struct {
    const char* name;
    void (ServerGrp::*connect)(int);
    bool reachesCutOff;
  } cases[] = {
      {"ConnectOne", &ServerGrp::ConnectOne, true},
      {"JoinConnected", &ServerGrp::JoinConnected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithGroup(3, [&](Config&, ServerGrp& grp) {
      grp.DisconnectAll(0);
      grp.DisconnectAll(1);
      (grp.*c.connect)(0);
      EXPECT_TRUE(grp.IsConnected(0));
      EXPECT_FALSE(grp.IsConnected(1));
      auto reach = ReachMatrix(grp);
      EXPECT_TRUE(reach[0][2]);
      EXPECT_TRUE(reach[2][0]);
      EXPECT_EQ(reach[0][1], c.reachesCutOff);
      EXPECT_FALSE(reach[1][0]);
      EXPECT_FALSE(reach[1][2]);
      EXPECT_FALSE(reach[2][1]);
    });
  }
}

// A one-way link carries the requests and not their replies; Links reads every layout the
// group's operations make, and the watch runs once per operation, after it.
TEST(ServerGrp, SetLinkMakesOneWayLinksAndLinksReadsTheLayout) {
  WithGroup(3, [](Config&, ServerGrp& grp) {
    int changes = 0;
    grp.WatchChanges([&changes] { ++changes; });
    EXPECT_EQ(LinksText(grp.Links()), "0:1,2 1:0,2 2:0,1");

    grp.SetLink(0, 1, Link::kRequestsOnly);
    grp.SetLink(1, 0, Link::kCut);
    EXPECT_EQ(LinksText(grp.Links()), "0:1>,2 1:2 2:0,1");
    EXPECT_FALSE(EchoOf(grp, 0)->CallPeer(1));
    EXPECT_EQ(EchoOf(grp, 1)->calls.load(), 1);  // the request arrived; its reply did not
    EXPECT_FALSE(EchoOf(grp, 1)->CallPeer(0));
    EXPECT_EQ(EchoOf(grp, 0)->calls.load(), 0);

    grp.ShutdownServer(2);
    EXPECT_EQ(LinksText(grp.Links()), "0:1> 1:- 2:down");
    grp.StartServer(2);
    EXPECT_EQ(LinksText(grp.Links()), "0:1> 1:- 2:-");
    grp.ConnectOne(2);
    EXPECT_EQ(LinksText(grp.Links()), "0:1>,2 1:2 2:0,1");
    grp.Partition({0, 1}, {2});
    EXPECT_EQ(LinksText(grp.Links()), "0:1 1:0 2:-");
    grp.SetLink(2, 0, Link::kBoth);
    EXPECT_EQ(LinksText(grp.Links()), "0:1 1:0 2:0");
    grp.ConnectAll();
    EXPECT_EQ(LinksText(grp.Links()), "0:1,2 1:0,2 2:0,1");
    EXPECT_TRUE(EchoOf(grp, 0)->CallPeer(1));
    EXPECT_EQ(changes, 8);
    grp.WatchChanges(nullptr);
  });
}

TEST(ServerGrp, RestartGetsNewEndsAndTheOldRecordStaysCutOff) {
  WithGroup(3, [](Config& cfg, ServerGrp& grp) {
    auto old = EchoOf(grp, 1);
    const std::vector<std::string> oldNames = grp.Srv(1)->EndNames();
    auto clnt = cfg.MakeClient();
    test::EchoReply reply;
    ASSERT_TRUE(clnt->Call(ServerName(0, 1), "Echo.Echo1", test::EchoArgs{"a"}, &reply));
    EXPECT_EQ(grp.RpcCount(1), 1);

    grp.ShutdownServer(1);
    EXPECT_FALSE(grp.IsConnected(1));
    EXPECT_TRUE(grp.Services()[1].empty());
    EXPECT_FALSE(old->CallPeer(0));
    EXPECT_FALSE(clnt->Call(ServerName(0, 1), "Echo.Echo1", test::EchoArgs{"a"}, &reply));
    while (old->kills() == 0) util::SleepFor(util::milliseconds(1));  // Kill runs on its own thread

    grp.StartServer(1);
    auto fresh = EchoOf(grp, 1);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh, old);
    const std::vector<std::string> newNames = grp.Srv(1)->EndNames();
    for (int j = 0; j < 3; j++) EXPECT_NE(newNames[j], oldNames[j]) << j;
    EXPECT_EQ(grp.RpcCount(1), 0);  // a new RPC server counts from zero
    EXPECT_FALSE(grp.IsConnected(1));
    EXPECT_FALSE(fresh->CallPeer(0));           // the new record's ends start disabled
    EXPECT_FALSE(EchoOf(grp, 0)->CallPeer(1));  // shutdown disabled the others' ends toward 1

    // Reconnecting another server enables all of its ends, the one toward 1 included, and
    // that end reaches the new instance.
    grp.ConnectOne(2);
    EXPECT_TRUE(EchoOf(grp, 2)->CallPeer(1));
    EXPECT_EQ(fresh->calls.load(), 1);
    EXPECT_FALSE(fresh->CallPeer(0));

    grp.ConnectOne(1);
    EXPECT_TRUE(fresh->CallPeer(0));
    EXPECT_TRUE(EchoOf(grp, 0)->CallPeer(1));
    EXPECT_FALSE(old->CallPeer(0));  // the replaced record's ends stay disabled
    EXPECT_FALSE(old->CallPeer(2));
    EXPECT_EQ(old->kills(), 1);
  });
}

TEST(ServerGrp, RestartReadsThePersisterAsItWasAtShutdown) {
  WithGroup(3, [](Config&, ServerGrp& grp) {
    auto old = EchoOf(grp, 0);
    old->Save("before");
    EchoOf(grp, 2)->Save("xy");
    grp.ShutdownServer(0);
    old->Save("written after the shutdown");  // a killed instance may go on writing
    grp.StartServer(0);
    auto fresh = EchoOf(grp, 0);
    EXPECT_EQ(fresh->persister()->ReadRaftState(), "before");
    EXPECT_NE(fresh->persister(), old->persister());
    EXPECT_EQ(grp.LogSize(), 6);
    fresh->persister()->Save("s", "snapshot");
    EXPECT_EQ(grp.SnapshotSize(), 8);
    EXPECT_EQ(old->persister()->ReadRaftState(), "written after the shutdown");
  });
}

TEST(ServerGrp, ShutdownKillsOnThreadsOfTheirOwnAndCleanupKillsTheRest) {
  std::vector<std::shared_ptr<test::Echo>> echos;
  WithGroup(
      3,
      [&](Config& cfg, ServerGrp& grp) {
        for (int i = 0; i < 3; i++) echos.push_back(EchoOf(grp, i));
        grp.ShutdownServer(2);  // returns although Kill is blocked
        while (echos[2]->kills() == 0) util::SleepFor(util::milliseconds(1));
        echos[2]->ReleaseKill();
        for (auto& e : echos) e->ReleaseKill();  // Cleanup kills on its own thread
        (void)cfg;
      },
      EchoStart(/*block_kill=*/true));
  ASSERT_EQ(echos.size(), 3u);
  EXPECT_EQ(echos[0]->kills(), 1);
  EXPECT_EQ(echos[1]->kills(), 1);
  EXPECT_EQ(echos[2]->kills(), 1);  // a shut-down server is not killed again
}

TEST(ServerGrp, ShutdownFailsACallWhoseHandlerIsRunning) {
  WithGroup(3, [](Config& cfg, ServerGrp& grp) {
    auto echo = EchoOf(grp, 0);
    auto clnt = cfg.MakeClient();
    auto result = std::make_shared<util::Chan<bool>>(1);
    util::Go([clnt, result] {
      test::EchoReply reply;
      result->Send(clnt->Call(ServerName(0, 0), "Echo.Slow", test::EchoArgs{"s"}, &reply));
    });
    while (echo->slow_started.load() == 0) util::SleepFor(util::milliseconds(1));
    grp.ShutdownServer(0);
    echo->Release();  // the handler completes, but after its server went away
    EXPECT_FALSE(*result->Recv());
  });
}

// The group's events leave notes on the store in the order they happened: each partition
// layout lasts until the next layout or the heal, a shut-down server is down until its
// restart, and the heal, the restart and single servers cut off or reconnected are points.
TEST(ServerGrp, EventsLeaveNotesInTheOrderTheyHappened) {
  WithGroup(5, [](Config& cfg, ServerGrp& grp) {
    EXPECT_TRUE(cfg.RetrieveAnnotations().empty());  // bringing the group up is not an event
    grp.Partition({0, 1, 3}, {4, 2});
    grp.Partition({0, 1, 2}, {3});  // server 4 is in neither side
    grp.ConnectAll();
    grp.ShutdownServer(2);
    grp.DisconnectAll(0);
    grp.ConnectOne(0);
    grp.StartServer(2);
    grp.ConnectOne(2);
    cfg.SetReliable(false);
    cfg.SetReliable(true);
    grp.ShutdownServer(4);  // stays down: its note is closed when the notes are retrieved
    const int64_t before = timestamp();
    std::vector<linearizability::Annotation> got = cfg.RetrieveAnnotations();
    std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });

    const struct {
      const char* tag;
      const char* desc;
      const char* color_kind;
    } want[] = {
        {"partition", "partition [0 1 3] | [4 2]", "partition"},
        {"partition", "partition [0 1 2] | [3]", "partition"},
        {"heal", "connect all", "heal"},
        {"server-0-2 down", "shutdown server-0-2", "down"},
        {"server-0-0 disconnect", "disconnect server-0-0", "link"},
        {"server-0-0 connect", "connect server-0-0", "link"},
        {"server-0-2 restart", "restart server-0-2", "restart"},
        {"server-0-2 connect", "connect server-0-2", "link"},
        {"network", "network unreliable", "network"},
        {"network", "network reliable", "network"},
        {"server-0-4 down", "shutdown server-0-4", "down"},
    };
    ASSERT_EQ(got.size(), std::size(want));
    std::map<std::string, std::set<std::string>> colors;  // kind -> background colours
    for (size_t k = 0; k < got.size(); k++) {
      SCOPED_TRACE(got[k].Tag);
      EXPECT_EQ(got[k].Tag, want[k].tag);
      EXPECT_EQ(got[k].Description, want[k].desc);
      EXPECT_EQ(got[k].ClientId, 0);
      EXPECT_LE(got[k].Start, got[k].End);
      EXPECT_FALSE(got[k].Details.empty());
      colors[want[k].color_kind].insert(got[k].BackgroundColor);
    }
    // One colour per kind, and no two kinds alike.
    std::set<std::string> all;
    for (const auto& [kind, set] : colors) {
      EXPECT_EQ(set.size(), 1u) << kind;
      all.insert(set.begin(), set.end());
    }
    EXPECT_EQ(all.size(), colors.size());

    // The layouts follow each other and the heal ends the second; the server is down until
    // its restart. These were closed by the events themselves, before the retrieval.
    EXPECT_LT(got[0].Start, got[0].End);
    EXPECT_LE(got[0].End, got[1].Start);
    EXPECT_LE(got[1].End, got[2].Start);
    EXPECT_GE(got[3].End, got[5].Start);
    EXPECT_LE(got[3].End, got[6].Start);
    for (int k : {0, 1, 3}) EXPECT_LT(got[k].End, before) << got[k].Tag;
    EXPECT_LT(got[10].Start, before);
    EXPECT_GE(got[10].End, before);
    EXPECT_NE(got[1].Details.find("group 0"), std::string::npos) << got[1].Details;
    EXPECT_NE(got[1].Details.find("servers [4] are in neither side"), std::string::npos) << got[1].Details;
  });
}

TEST(Groups, SecondGroupStartsConnectedAndExitGroupShutsItDown) {
  WithGroup(1, [](Config& cfg, ServerGrp&) {
    cfg.MakeGroupStart(7, 3, EchoStart());
    std::shared_ptr<ServerGrp> grp = cfg.Group(7);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->SrvNames(), (std::vector<std::string>{"server-7-0", "server-7-1", "server-7-2"}));
    EXPECT_EQ(grp->SrvNamesTo({2, 0}), (std::vector<std::string>{"server-7-2", "server-7-0"}));
    EXPECT_EQ(grp->GetConnected(), std::vector<bool>(3, true));
    auto reach = ReachMatrix(*grp);
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) EXPECT_TRUE(reach[i][j]) << i << "->" << j;
    }
    auto clnt = cfg.MakeClient();
    test::EchoReply reply;
    EXPECT_TRUE(clnt->Call("server-7-2", "Echo.Echo1", test::EchoArgs{"g"}, &reply));
    EXPECT_EQ(reply.Me, 2);

    std::vector<std::shared_ptr<test::Echo>> echos;
    for (int i = 0; i < 3; i++) echos.push_back(EchoOf(*grp, i));
    cfg.ExitGroup(7);
    EXPECT_EQ(cfg.Group(7), nullptr);
    EXPECT_FALSE(clnt->Call("server-7-2", "Echo.Echo1", test::EchoArgs{"g"}, &reply));
    for (auto& e : echos) {
      while (e->kills() == 0) util::SleepFor(util::milliseconds(1));
    }
    EXPECT_NE(cfg.Group(0), nullptr);
  });
}

}  // namespace
}  // namespace tester
