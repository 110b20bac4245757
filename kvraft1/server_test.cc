// The replicated server's state-machine side on its own: requests applied through DoOp, the
// store carried over by Snapshot and Restore, and the fatal lines for what cannot happen.
#include "kvraft1/server.h"

#include <gtest/gtest.h>

#include <string>

#include "labgob/labgob.h"

namespace kvraft {
namespace {

rpc::GetReply GetVia(KVServer& kv, const std::string& key) {
  return kv.DoOp(rpc::GetArgs{key}).As<rpc::GetReply>();
}
rpc::Err PutVia(KVServer& kv, const std::string& key, const std::string& value, rpc::Tversion v) {
  return kv.DoOp(rpc::PutArgs{key, value, v}).As<rpc::PutReply>().Err;
}

TEST(KVServerTest, DoOpAppliesToTheStore) {
  KVServer kv(0);
  EXPECT_EQ(GetVia(kv, "a").Err, rpc::ErrNoKey);
  EXPECT_EQ(PutVia(kv, "a", "x", 0), rpc::OK);
  EXPECT_EQ(PutVia(kv, "a", "y", 0), rpc::ErrVersion);
  EXPECT_EQ(PutVia(kv, "b", "z", 4), rpc::ErrNoKey);
  rpc::GetReply r = GetVia(kv, "a");
  EXPECT_EQ(r.Err, rpc::OK);
  EXPECT_EQ(r.Value, "x");
  EXPECT_EQ(r.Version, 1u);
}

TEST(KVServerTest, SnapshotRestoresIntoAFreshServer) {
  KVServer kv(0);
  ASSERT_EQ(PutVia(kv, "a", "x", 0), rpc::OK);
  ASSERT_EQ(PutVia(kv, "a", "x2", 1), rpc::OK);
  ASSERT_EQ(PutVia(kv, "", "empty key", 0), rpc::OK);
  std::string data = kv.Snapshot();

  KVServer restarted(1);
  restarted.Restore(data);
  rpc::GetReply r = GetVia(restarted, "a");
  EXPECT_EQ(r.Value, "x2");
  EXPECT_EQ(r.Version, 2u);
  EXPECT_EQ(GetVia(restarted, "").Value, "empty key");
  EXPECT_EQ(GetVia(restarted, "b").Err, rpc::ErrNoKey);
  // The restored map is live: versions continue from where they were.
  EXPECT_EQ(PutVia(restarted, "a", "x3", 2), rpc::OK);
  EXPECT_EQ(GetVia(restarted, "a").Version, 3u);
}

TEST(KVServerDeathTest, ImpossibleInputsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(KVServer(7).Restore("\xc1 not a map"), testing::ExitedWithCode(1), "7 couldn't decode kvmap");
  EXPECT_EXIT(KVServer(0).DoOp(labgob::Any(std::string("cmd"))), testing::ExitedWithCode(1),
              "Opcode error \"cmd\" std::");
}

}  // namespace
}  // namespace kvraft
