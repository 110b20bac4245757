#include "labrpc/labrpc.h"

#include <gtest/gtest.h>

namespace {

struct JunkArgs {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(JunkArgs, (), (X))
struct JunkReply {
  std::string X;
};
BOOST_DESCRIBE_STRUCT(JunkReply, (), (X))

class JunkServer {
 public:
  void Handler1(const JunkArgs* args, JunkReply* reply) { reply->X = "handler1-" + std::to_string(args->X); }
  int NotAHandler() { return 0; }

 private:
  BOOST_DESCRIBE_CLASS(JunkServer, (), (Handler1, NotAHandler), (), ())
};

TEST(Labrpc, BasicCall) {
  auto net = labrpc::MakeNetwork();
  auto end = net->MakeEnd("end1-99");
  auto srv = labrpc::MakeServer();
  srv->AddService(labrpc::MakeService(std::make_shared<JunkServer>()));
  net->AddServer("server99", srv);
  net->Connect("end1-99", "server99");
  net->Enable("end1-99", true);
  JunkReply reply;
  ASSERT_TRUE(end->Call("JunkServer.Handler1", JunkArgs{111}, &reply));
  EXPECT_EQ(reply.X, "handler1-111");
  EXPECT_EQ(net->GetCount("server99"), 1);
  net->Enable("end1-99", false);
  JunkReply r2;
  EXPECT_FALSE(end->Call("JunkServer.Handler1", JunkArgs{1}, &r2));
  EXPECT_EQ(r2.X, "");
  EXPECT_EQ(net->GetTotalCount(), 2);
  net->Cleanup();
  EXPECT_FALSE(end->Call("JunkServer.Handler1", JunkArgs{1}, &r2));
  EXPECT_EQ(net->GetTotalCount(), 2);
}

}  // namespace
