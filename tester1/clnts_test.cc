#include "tester1/clnts.h"

#include <gtest/gtest.h>

#include <set>

#include "tester1/config.h"
#include "tester1/echo_testing.h"

namespace tester {
namespace {

using test::EchoArgs;
using test::EchoReply;

TEST(Randstring, LengthAlphabetAndFreshness) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int n : {0, 1, 2, 3, 5, 20, 33}) {
    std::set<std::string> seen;
    for (int k = 0; k < 50; k++) {
      std::string s = Randstring(n);
      ASSERT_EQ(s.size(), static_cast<size_t>(n));
      for (char c : s) ASSERT_NE(alphabet.find(c), std::string::npos) << "n=" << n << " " << s;
      seen.insert(s);
    }
    if (n >= 20) {
      EXPECT_EQ(seen.size(), 50u) << "n=" << n;  // 120 random bits each
    }
  }
}

bool Reaches(Clnt& c, int server) {
  EchoReply reply;
  bool ok = c.Call(ServerName(0, server), "Echo.Echo1", EchoArgs{"x"}, &reply);
  return ok && reply.Me == server;
}

TEST(Clnts, ReachabilityFollowsTheAllowedList) {
  std::shared_ptr<Config> cfg;
  RunScenario(
      [&] {
        cfg = Config::MakeConfig(5, true, test::EchoStart());
        auto c = cfg->MakeClientTo({ServerName(0, 0), ServerName(0, 1)});
        EXPECT_TRUE(Reaches(*c, 0));
        EXPECT_TRUE(Reaches(*c, 1));
        EXPECT_FALSE(Reaches(*c, 2));  // an end to a server not on the list starts disabled

        c->ConnectAll();
        EXPECT_TRUE(Reaches(*c, 2));  // the existing end is enabled
        EXPECT_TRUE(Reaches(*c, 3));  // and a new one starts enabled

        c->DisconnectAll();
        EXPECT_FALSE(Reaches(*c, 0));
        EXPECT_FALSE(Reaches(*c, 4));  // an empty list allows nothing, later ends included

        auto none = cfg->MakeClientTo({});
        EXPECT_FALSE(Reaches(*none, 0));
        auto all = cfg->MakeClient();
        EXPECT_TRUE(Reaches(*all, 4));

        cfg->DeleteClient(all);
        EXPECT_FALSE(Reaches(*all, 4));  // its ends are gone from the network
        cfg->DeleteClient(all);          // no longer in the set: ignored
        auto stranger = std::make_shared<Clnt>(cfg->net(), std::nullopt);
        cfg->DeleteClient(stranger);  // never in the set: ignored
        EXPECT_TRUE(Reaches(*stranger, 1));
      },
      [&] {
        if (cfg) cfg->Cleanup();
      });
}

TEST(Clnts, CleanupRemovesEveryClientsEnds) {
  auto net = labrpc::MakeNetwork();
  auto srv = labrpc::MakeServer();
  auto echo = std::make_shared<test::Echo>(EndList{}, 0, 0, MakePersister());
  srv->AddService(echo->MakeRpcService());
  net->AddServer(ServerName(0, 0), srv);

  Clnts clnts(net);
  auto a = clnts.MakeClient();
  auto b = clnts.MakeClient();
  ASSERT_TRUE(Reaches(*a, 0));
  ASSERT_TRUE(Reaches(*b, 0));
  EXPECT_EQ(echo->calls.load(), 2);
  clnts.cleanup();
  EXPECT_FALSE(Reaches(*a, 0));
  EXPECT_FALSE(Reaches(*b, 0));
  EXPECT_EQ(echo->calls.load(), 2);
  net->Cleanup();
}

}  // namespace
}  // namespace tester
