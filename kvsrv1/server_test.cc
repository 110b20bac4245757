#include "kvsrv1/server.h"

#include <gtest/gtest.h>

#include <string>

#include "labgob/labgob.h"

namespace kvsrv {
namespace {

// One step against a store, with the outcome it must have and the key's state afterwards
// (read back with Get; want_version 0 means the key must be absent).
struct Step {
  bool put;
  std::string key;
  std::string value;
  rpc::Tversion version;
  rpc::Err want_err;
  std::string want_value;
  rpc::Tversion want_version;
};

TEST(KVServer, ConditionalWrites) {
  const Step steps[] = {
      {true, "k", "a", 0, rpc::OK, "a", 1},            // version 0 creates the key at 1
      {true, "k", "b", 0, rpc::ErrVersion, "a", 1},    // a second create is refused
      {true, "k", "b", 1, rpc::OK, "b", 2},            // the current version writes
      {true, "k", "c", 1, rpc::ErrVersion, "b", 2},    // repeating that Put is refused
      {true, "k", "b", 2, rpc::OK, "b", 3},            // writing the same value is a write
      {true, "k", "z", 9, rpc::ErrVersion, "b", 3},    // a future version is refused too
      {true, "absent", "x", 5, rpc::ErrNoKey, "", 0},  // no create at a version other than 0
      {true, "", "", 0, rpc::OK, "", 1},               // empty key and value are valid
      {true, "", "e", 1, rpc::OK, "e", 2},
      {true, std::string("a\0b", 3), "v", 0, rpc::OK, "v", 1},  // keys are compared byte for byte
      {true, "a", "w", 1, rpc::ErrNoKey, "", 0},
  };
  auto kv = MakeKVServer();
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "Put(" << s.key << ", " << s.value << ", " << s.version << ")");
    rpc::PutArgs args{s.key, s.value, s.version};
    rpc::PutReply reply;
    kv->Put(&args, &reply);
    EXPECT_EQ(reply.Err, s.want_err);
    rpc::GetArgs gargs{s.key};
    rpc::GetReply greply;
    kv->Get(&gargs, &greply);
    if (s.want_version == 0) {
      EXPECT_EQ(greply.Err, rpc::ErrNoKey);
    } else {
      EXPECT_EQ(greply.Err, rpc::OK);
      EXPECT_EQ(greply.Value, s.want_value);
      EXPECT_EQ(greply.Version, s.want_version);
    }
  }
  EXPECT_EQ(kv->State()->size(), 3u);
}

TEST(KVServer, GetOfAbsentKeyLeavesReplyAlone) {
  auto kv = MakeKVServer();
  rpc::GetArgs args{"nope"};
  rpc::GetReply reply{"stale", 7, ""};
  kv->Get(&args, &reply);
  EXPECT_EQ(reply.Err, rpc::ErrNoKey);
  EXPECT_EQ(reply.Value, "stale");
  EXPECT_EQ(reply.Version, 7u);
}

TEST(KVServer, StateAndRestoreHandOverTheLiveMap) {
  auto kv = MakeKVServer();
  auto m = std::make_shared<Tkvmap>();
  (*m)["x"] = std::make_shared<KV>(KV{"old", 4});
  kv->Restore(m);
  EXPECT_EQ(kv->State(), m);  // the very map, not a copy

  rpc::GetArgs gargs{"x"};
  rpc::GetReply greply;
  kv->Get(&gargs, &greply);
  EXPECT_EQ(greply.Value, "old");
  EXPECT_EQ(greply.Version, 4u);

  rpc::PutArgs pargs{"x", "new", 4};
  rpc::PutReply preply;
  kv->Put(&pargs, &preply);
  EXPECT_EQ(preply.Err, rpc::OK);
  // A Put updates the entry in place, so a holder of the map sees it.
  EXPECT_EQ((*m)["x"]->Value, "new");
  EXPECT_EQ((*m)["x"]->Version, 5u);
}

// The state travels in snapshots and the records in RPCs; both must come back as they went.
TEST(KVServer, RecordsAndStateSurviveTheEncoder) {
  auto kv = MakeKVServer();
  for (const char* k : {"a", "b", ""}) {
    rpc::PutArgs args{k, std::string("v-") + k, 0};
    rpc::PutReply reply;
    kv->Put(&args, &reply);
    ASSERT_EQ(reply.Err, rpc::OK);
  }
  std::string bytes;
  ASSERT_FALSE(labgob::EncodeToString(*kv->State(), &bytes));
  Tkvmap back;
  labgob::LabDecoder dec(bytes);
  ASSERT_FALSE(dec.Decode(&back));
  auto restored = MakeKVServer();
  restored->Restore(std::make_shared<Tkvmap>(std::move(back)));
  for (const char* k : {"a", "b", ""}) {
    rpc::GetArgs args{k};
    rpc::GetReply reply;
    restored->Get(&args, &reply);
    EXPECT_EQ(reply.Err, rpc::OK);
    EXPECT_EQ(reply.Value, std::string("v-") + k);
    EXPECT_EQ(reply.Version, 1u);
  }

  rpc::GetReply r{"val", 3, rpc::ErrVersion};
  std::string rb;
  ASSERT_FALSE(labgob::EncodeToString(r, &rb));
  rpc::GetReply r2;
  labgob::LabDecoder d2(rb);
  ASSERT_FALSE(d2.Decode(&r2));
  EXPECT_EQ(r2.Value, "val");
  EXPECT_EQ(r2.Version, 3u);
  EXPECT_EQ(r2.Err, rpc::ErrVersion);
  EXPECT_EQ(fmt::format("{}", r), "{val 3 ErrVersion}");
}

}  // namespace
}  // namespace kvsrv
