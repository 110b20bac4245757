#include "models1/minimize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models1/kv_testing.h"

namespace models {
namespace {

using linearizability::CheckResult;

std::vector<std::string> Described(const std::vector<KvOperation>& ops) {
  std::vector<std::string> out;
  for (const KvOperation& op : ops) out.push_back(GetKvModel().DescribeOperation(op.Input, op.Output));
  return out;
}

// Histories recorded from a linearizable store over several keys, with one read made stale
// half-way: what is left is the put whose value the read answered, the "OK" put that replaced
// it and returned before the read was called, and the read; nothing else shows the fault.
TEST(MinimizeTest, StaleReadComesDownToItsThreeOperations) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    HistoryOptions o;
    o.seed = seed;
    o.clients = 5;
    o.keys = 1 + seed % 3;
    o.ops = 3000;
    o.maybe_fraction = 0.05;
    o.stale_read_at = 0.5;
    int stale = -1;
    const std::vector<KvOperation> h = MakeKvHistory(o, &stale);
    ASSERT_GE(stale, 0);
    const Minimized m = MinimizeHistory(h, MinimizeOptions{});
    EXPECT_TRUE(m.minimal);
    ASSERT_EQ(m.history.size(), 3u) << testing::PrintToString(Described(m.history));
    const KvOperation& read = h[stale];
    const KvOperation *writer = nullptr, *replacer = nullptr;
    for (const KvOperation& op : m.history) {
      EXPECT_EQ(op.Input.Key, read.Input.Key);
      if (op.Input.Op == kOpGet) {
        EXPECT_EQ(op.Call, read.Call);
        EXPECT_EQ(op.Output.Value, read.Output.Value);
      } else if (op.Input.Value == read.Output.Value) {
        writer = &op;
      } else {
        replacer = &op;
      }
    }
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(replacer, nullptr);
    EXPECT_EQ(replacer->Output.Err, "OK");
    EXPECT_EQ(replacer->Input.Version, writer->Input.Version + 1);
    EXPECT_LT(replacer->Return, read.Call);
    // Every operation is one of the history's, unchanged, in its order.
    size_t at = 0;
    for (const KvOperation& op : m.history) {
      while (at < h.size() && !(h[at].Call == op.Call && h[at].ClientId == op.ClientId)) ++at;
      ASSERT_LT(at, h.size()) << "not in the history, or out of its order";
    }
    // The page shows the part, checked from the version it starts at.
    ASSERT_EQ(m.info.Partitions().size(), 1u);
    EXPECT_EQ(m.info.Partitions()[0].Result, CheckResult::kIllegal);
    EXPECT_EQ(m.from_version, writer->Input.Version);
    EXPECT_EQ(m.info.Partitions()[0].InitialState, "{(the value before version " +
                                                       std::to_string(m.from_version) + ") " +
                                                       std::to_string(m.from_version) + "}");
  }
}

// Faults the checks before the search find: one operation legal nowhere stands alone; a cycle
// of orders keeps the two operations on it. The "ErrMaybe" puts around them go.
TEST(MinimizeTest, PlainFaultsKeepOnlyTheirOperations) {
  const struct {
    MaybeShape shape;
    std::vector<std::string> want;
  } cases[] = {
      {MaybeShape::kUnwrittenRead, {"get('k') -> ('nobody', '0', 'OK')"}},
      {MaybeShape::kOrderCycle, {"put('k', 'ok', '0') -> ('OK')", "get('k') -> ('', '0', 'OK')"}},
  };
  for (const auto& c : cases) {
    const Minimized m = MinimizeHistory(MakeMaybeHistory(c.shape, 60), MinimizeOptions{});
    EXPECT_TRUE(m.minimal);
    EXPECT_EQ(Described(m.history), c.want);
    EXPECT_EQ(m.from_version, 0u);
    ASSERT_EQ(m.info.Partitions().size(), 1u);
    EXPECT_EQ(m.info.Partitions()[0].InitialState, "{ 0}");
  }
}

// A read is never left without a put that may have written its value: removing the writer
// makes a read no write explained yet, a fault of the part and not of the history. Here the
// history's fault is the read of "b" after "d" replaced it; left with the late put of "b"
// alone (called after the read returned, so that it cannot explain it) it would make a
// smaller part, illegal for a reason the history does not have. The long refused put keeps
// the late put inside every cut.
TEST(MinimizeTest, ReadsKeepEveryPossibleWriter) {
  auto put = [](int c, int64_t call, int64_t ret, std::string v, uint64_t ver, std::string err) {
    return KvOperation{c, KvInput{kOpPut, "k", std::move(v), ver}, call, KvOutput{"", 0, std::move(err)},
                       ret};
  };
  auto get = [](int c, int64_t call, int64_t ret, std::string v) {
    return KvOperation{c, KvInput{kOpGet, "k", "", 0}, call, KvOutput{std::move(v), 0, "OK"}, ret};
  };
  const std::vector<KvOperation> h = {
      put(0, 0, 10, "a", 0, "OK"),          put(1, 20, 30, "c", 1, "OK"), put(2, 40, 45, "b", 2, "ErrMaybe"),
      put(1, 46, 48, "d", 3, "OK"),         get(3, 50, 55, "b"),          put(2, 60, 70, "b", 9, "ErrMaybe"),
      put(5, 0, 100, "e", 0, "ErrVersion"),
  };
  ASSERT_EQ(linearizability::CheckOperations(GetKvModel(), h, std::chrono::seconds(1)),
            CheckResult::kIllegal);
  const Minimized m = MinimizeHistory(h, MinimizeOptions{});
  EXPECT_TRUE(m.minimal);
  EXPECT_EQ(Described(m.history),
            (std::vector<std::string>{"put('k', 'b', '2') -> ('ErrMaybe')", "put('k', 'd', '3') -> ('OK')",
                                      "get('k') -> ('b', '0', 'OK')"}));
}

// A put is never left without the put that brought the key to its version. Here the fault is
// the read of "b" after "c" replaced it (the other put of "b" asked for a version the key
// never reaches, so only a search finds the fault). The late "ErrMaybe" put asked for version
// 1 too; left as the only one there it would make the put of "c" wait for it past its own
// return: a smaller part, illegal for a reason the history does not have.
TEST(MinimizeTest, PutsKeepWhatBroughtTheKeyToTheirVersion) {
  auto put = [](int c, int64_t call, int64_t ret, std::string v, uint64_t ver, std::string err) {
    return KvOperation{c, KvInput{kOpPut, "k", std::move(v), ver}, call, KvOutput{"", 0, std::move(err)},
                       ret};
  };
  auto get = [](int c, int64_t call, int64_t ret, std::string v) {
    return KvOperation{c, KvInput{kOpGet, "k", "", 0}, call, KvOutput{std::move(v), 0, "OK"}, ret};
  };
  // Recorded with the read first, so that delta debugging meets the puts without it.
  const std::vector<KvOperation> h = {
      get(4, 60, 70, "b"),          put(0, 0, 10, "a", 0, "OK"),        put(1, 20, 30, "b", 1, "OK"),
      put(2, 32, 38, "c", 2, "OK"), put(3, 40, 50, "z", 1, "ErrMaybe"), put(5, 0, 100, "b", 5, "ErrMaybe"),
  };
  const Minimized m = MinimizeHistory(h, MinimizeOptions{});
  EXPECT_TRUE(m.minimal);
  EXPECT_EQ(Described(m.history),
            (std::vector<std::string>{"get('k') -> ('b', '0', 'OK')", "put('k', 'b', '1') -> ('OK')",
                                      "put('k', 'c', '2') -> ('OK')", "put('k', 'b', '5') -> ('ErrMaybe')"}));
  EXPECT_EQ(m.from_version, 1u);
}

// The reduction keeps to its time; what it returns when the time runs out is still illegal.
TEST(MinimizeTest, TimeRunsOut) {
  HistoryOptions o;
  o.ops = 20'000;
  o.stale_read_at = 0.5;
  const std::vector<KvOperation> h = MakeKvHistory(o);
  MinimizeOptions options;
  options.total = std::chrono::nanoseconds(1);
  const Minimized m = MinimizeHistory(h, options);
  EXPECT_FALSE(m.minimal);
  EXPECT_FALSE(m.history.empty());
  EXPECT_LE(m.history.size(), h.size());
}

TEST(MinimizeTest, PagePath) {
  EXPECT_EQ(PagePathFor("/tmp/history-1.min.jsonl"), "/tmp/history-1.min.html");
  EXPECT_EQ(PagePathFor("core"), "core.html");
}

}  // namespace
}  // namespace models
