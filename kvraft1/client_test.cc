// The clerk against a scripted group: which answers end an operation, which server it asks
// first, and when a Put's ErrVersion is reported as ErrMaybe.
#include "kvraft1/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace kvraft {
namespace {

// One scripted answer: a lost call, or a reply with this Err (and, for Get, value/version).
struct Answer {
  bool lost = false;
  rpc::Err err;
  std::string value;
  rpc::Tversion version = 0;
};
const Answer kLost{true};

// Answers each server's calls from its own queue, in order; an exhausted queue loses calls.
class FakeClnt {
 public:
  template <class A, class R>
  bool Call(const std::string& server, std::string_view method, const A& /*args*/, R* reply) {
    calls.push_back(server + " " + std::string(method));
    std::deque<Answer>& q = script[server];
    if (q.empty()) return false;
    Answer a = q.front();
    q.pop_front();
    if (a.lost) return false;
    reply->Err = a.err;
    if constexpr (std::is_same_v<R, rpc::GetReply>) {
      reply->Value = a.value;
      reply->Version = a.version;
    }
    return true;
  }

  std::map<std::string, std::deque<Answer>> script;
  std::vector<std::string> calls;
};

const std::vector<std::string> kServers = {"s0", "s1", "s2"};

TEST(ClerkTest, PutOutcomes) {
  const struct {
    const char* name;
    std::map<std::string, std::deque<Answer>> script;
    rpc::Err want;
    int calls;
  } cases[] = {
      {"ok at once", {{"s0", {{false, rpc::OK}}}}, rpc::OK, 1},
      {"version without loss stays ErrVersion", {{"s0", {{false, rpc::ErrVersion}}}}, rpc::ErrVersion, 1},
      {"version after a lost call is ErrMaybe",
       {{"s0", {kLost}}, {"s1", {{false, rpc::ErrVersion}}}},
       rpc::ErrMaybe,
       2},
      {"ok after a lost call stays OK", {{"s0", {kLost}}, {"s1", {{false, rpc::OK}}}}, rpc::OK, 2},
      {"nokey after a lost call stays ErrNoKey",
       {{"s0", {kLost}}, {"s1", {{false, rpc::ErrNoKey}}}},
       rpc::ErrNoKey,
       2},
      // A server that lost its leadership after proposing the write answers ErrWrongLeader,
      // and its proposal may still commit: the next server's ErrVersion may be that write.
      {"version after a wrong leader is ErrMaybe",
       {{"s0", {{false, rpc::ErrWrongLeader}}}, {"s1", {{false, rpc::ErrVersion}}}},
       rpc::ErrMaybe,
       2},
      {"ok after a wrong leader stays OK",
       {{"s0", {{false, rpc::ErrWrongLeader}}}, {"s1", {{false, rpc::OK}}}},
       rpc::OK,
       2},
      // The loss in the first sweep still counts when the final answer comes a sweep later.
      {"loss is remembered across sweeps",
       {{"s0", {kLost, {false, rpc::ErrVersion}}},
        {"s1", {{false, rpc::ErrWrongLeader}}},
        {"s2", {{false, rpc::ErrWrongLeader}}}},
       rpc::ErrMaybe,
       4},
      {"other errors are passed on", {{"s0", {{false, rpc::ErrWrongGroup}}}}, rpc::ErrWrongGroup, 1},
  };
  for (const auto& c : cases) {
    auto clnt = std::make_shared<FakeClnt>();
    clnt->script = c.script;
    BasicClerk<FakeClnt> ck(clnt, kServers);
    EXPECT_EQ(ck.Put("k", "v", 3), c.want) << c.name;
    EXPECT_EQ(static_cast<int>(clnt->calls.size()), c.calls) << c.name;
  }
}

TEST(ClerkTest, GetOutcomesNeverMaybe) {
  const struct {
    const char* name;
    std::map<std::string, std::deque<Answer>> script;
    Answer want;
  } cases[] = {
      {"value", {{"s0", {{false, rpc::OK, "x", 4}}}}, {false, rpc::OK, "x", 4}},
      {"absent key after a lost call",
       {{"s0", {kLost}}, {"s1", {{false, rpc::ErrNoKey}}}},
       {false, rpc::ErrNoKey, "", 0}},
      {"wrong leaders, then a value",
       {{"s0", {{false, rpc::ErrWrongLeader}}}, {"s1", {kLost}}, {"s2", {{false, rpc::OK, "y", 1}}}},
       {false, rpc::OK, "y", 1}},
      {"wrong group is final", {{"s0", {{false, rpc::ErrWrongGroup}}}}, {false, rpc::ErrWrongGroup, "", 0}},
  };
  for (const auto& c : cases) {
    auto clnt = std::make_shared<FakeClnt>();
    clnt->script = c.script;
    BasicClerk<FakeClnt> ck(clnt, kServers);
    auto [value, version, err] = ck.Get("k");
    EXPECT_EQ(err, c.want.err) << c.name;
    EXPECT_EQ(value, c.want.value) << c.name;
    EXPECT_EQ(version, c.want.version) << c.name;
  }
}

TEST(ClerkTest, NextOperationStartsAtLastFinalAnswer) {
  auto clnt = std::make_shared<FakeClnt>();
  clnt->script = {{"s0", {{false, rpc::ErrWrongLeader}}},
                  {"s1", {kLost}},
                  {"s2", {{false, rpc::OK}, {false, rpc::OK, "v", 1}}}};
  BasicClerk<FakeClnt> ck(clnt, kServers);
  EXPECT_EQ(ck.Put("k", "v", 0), rpc::OK);
  auto [value, version, err] = ck.Get("k");
  EXPECT_EQ(err, rpc::OK);
  const std::vector<std::string> want = {"s0 KVServer.Put", "s1 KVServer.Put", "s2 KVServer.Put",
                                         "s2 KVServer.Get"};
  EXPECT_EQ(clnt->calls, want);
}

TEST(ClerkTest, StopTestEndsRetrying) {
  auto clnt = std::make_shared<FakeClnt>();  // every call is lost
  int sweeps = 0;
  BasicClerk<FakeClnt> ck(clnt, kServers, [&] { return ++sweeps >= 3; });
  EXPECT_THROW(ck.Put("k", "v", 0), util::ScenarioStop);
  EXPECT_EQ(clnt->calls.size(), 6u);  // two whole sweeps before the stop test held
}

}  // namespace
}  // namespace kvraft
