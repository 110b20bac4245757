#include "models1/kv.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "models1/kv_testing.h"
#include "util/clock.h"
#include "util/sanitizers.h"
#include "util/sim/sim.h"

namespace models {
namespace {

using linearizability::CheckOperations;
using linearizability::CheckOperationsVerbose;
using linearizability::CheckResult;
using std::chrono::milliseconds;

const KvInput kGetK{kOpGet, "k", "", 0};

// How many times slower the sanitizer builds run this code; bounds on time scale with it.
constexpr int kSlowdown = util::kSanitizerSlowdown;

KvOperation Get(int client, int64_t call, int64_t ret, std::string value, uint64_t version = 0,
                std::string err = "OK", std::string key = "k") {
  return KvOperation{client, KvInput{kOpGet, std::move(key), "", 0}, call,
                     KvOutput{std::move(value), version, std::move(err)}, ret};
}

KvOperation Put(int client, int64_t call, int64_t ret, std::string value, uint64_t version, std::string err,
                std::string key = "k") {
  return KvOperation{client, KvInput{kOpPut, std::move(key), std::move(value), version}, call,
                     KvOutput{"", 0, std::move(err)}, ret};
}

TEST(KvModelTest, Step) {
  const KvModel& m = GetKvModel();
  const struct {
    const char* name;
    KvState state;
    KvInput in;
    KvOutput out;
    bool legal;
    KvState next;
  } cases[] = {
      {"get any version and error", {"a", 7}, kGetK, {"a", 1, "ErrWrongLeader"}, true, {"a", 7}},
      {"get other value", {"a", 7}, kGetK, {"b", 7, "OK"}, false, {}},
      {"get of missing key", {"", 0}, kGetK, {"", 0, "ErrNoKey"}, true, {"", 0}},
      {"put at version OK", {"x", 3}, {kOpPut, "k", "y", 3}, {"", 0, "OK"}, true, {"y", 4}},
      {"put at version ErrMaybe applied",
       {"x", 3},
       {kOpPut, "k", "y", 3},
       {"", 0, "ErrMaybe"},
       true,
       {"y", 4}},
      {"put at version ErrVersion", {"x", 3}, {kOpPut, "k", "y", 3}, {"", 0, "ErrVersion"}, false, {}},
      {"put at other version ErrVersion",
       {"x", 3},
       {kOpPut, "k", "y", 2},
       {"", 0, "ErrVersion"},
       true,
       {"x", 3}},
      {"put at other version ErrMaybe", {"x", 3}, {kOpPut, "k", "y", 2}, {"", 0, "ErrMaybe"}, true, {"x", 3}},
      {"put at other version OK", {"x", 3}, {kOpPut, "k", "y", 2}, {"", 0, "OK"}, false, {}},
      {"put at other version ErrNoKey", {"x", 3}, {kOpPut, "k", "y", 2}, {"", 0, "ErrNoKey"}, false, {}},
      {"unknown op", {"x", 3}, {7, "k", "", 0}, {"x", 3, "OK"}, false, {}},
  };
  for (const auto& c : cases) {
    auto [legal, next] = m.Step(c.state, c.in, c.out);
    EXPECT_EQ(legal, c.legal) << c.name;
    if (legal && c.legal) {
      EXPECT_EQ(next.Value, c.next.Value) << c.name;
      EXPECT_EQ(next.Version, c.next.Version) << c.name;
    }
  }
}

TEST(KvModelTest, DescriptionsAndPartition) {
  const KvModel& m = GetKvModel();
  EXPECT_EQ(m.DescribeOperation({kOpGet, "k0", "", 0}, {"v", 2, "OK"}), "get('k0') -> ('v', '2', 'OK')");
  EXPECT_EQ(m.DescribeOperation({kOpPut, "k0", R"({"a": [1, "b"]})", 4}, {"", 0, "ErrMaybe"}),
            R"(put('k0', '{"a": [1, "b"]}', '4') -> ('ErrMaybe'))");
  EXPECT_EQ(m.DescribeOperation({9, "k0", "", 0}, {}), "<invalid>");
  EXPECT_EQ(linearizability::internal::DescribeState(m, KvState{"abc", 3}), "{abc 3}");
  EXPECT_TRUE(linearizability::internal::StatesEqual(m, KvState{"a", 1}, KvState{"a", 1}));
  EXPECT_FALSE(linearizability::internal::StatesEqual(m, KvState{"a", 1}, KvState{"a", 2}));

  EXPECT_TRUE(m.Partition({}).empty());
  auto parts = m.Partition(
      {Get(0, 1, 2, "x", 0, "OK", "k1"), Get(1, 3, 4, "y", 0, "OK", "k0"), Get(2, 5, 6, "z", 0, "OK", "k1")});
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].size(), 1u);
  EXPECT_EQ(parts[0][0].Input.Key, "k0");
  ASSERT_EQ(parts[1].size(), 2u);
  EXPECT_EQ(parts[1][0].Output.Value, "x");
  EXPECT_EQ(parts[1][1].Output.Value, "z");
}

// The operations the model accepts in no state a partition can reach, whatever the order.
TEST(KvModelTest, NeverLegal) {
  const struct {
    const char* name;
    std::vector<KvOperation> partition;
    std::vector<size_t> never;
  } cases[] = {
      {"empty read", {Get(0, 0, 1, ""), Get(1, 0, 1, "", 0, "ErrNoKey")}, {}},
      {"read of a value nobody wrote", {Put(0, 0, 1, "a", 0, "OK"), Get(1, 0, 1, "b")}, {1}},
      {"read of what an ErrMaybe put wrote", {Put(0, 0, 1, "a", 0, "ErrMaybe"), Get(1, 0, 1, "a")}, {}},
      {"read of what an ErrVersion put sent",
       {Put(0, 0, 1, "a", 0, "ErrVersion"), Get(1, 0, 1, "a")},
       {0, 1}},
      // Version 2 is out of reach: nothing may apply at version 1.
      {"read of a put's value at a version out of reach",
       {Put(0, 0, 1, "a", 0, "OK"), Put(1, 0, 1, "c", 2, "ErrMaybe"), Get(2, 0, 1, "c")},
       {2}},
      {"chain of versions", {Put(0, 0, 1, "a", 1, "OK"), Put(1, 0, 1, "b", 0, "ErrMaybe")}, {}},
      {"OK put at a version out of reach",
       {Put(0, 0, 1, "a", 1, "OK"), Put(1, 0, 1, "b", 1, "ErrMaybe")},
       {0}},
      {"ErrVersion at version 0 with nothing to move it", {Put(0, 0, 1, "a", 0, "ErrVersion")}, {0}},
      {"ErrVersion at version 0 after a put",
       {Put(0, 0, 1, "a", 0, "ErrVersion"), Put(1, 0, 1, "b", 0, "OK")},
       {}},
      {"ErrVersion at another version", {Put(0, 0, 1, "a", 3, "ErrVersion")}, {}},
      {"ErrMaybe anywhere", {Put(0, 0, 1, "a", 7, "ErrMaybe")}, {}},
      {"put answered ErrNoKey", {Put(0, 0, 1, "a", 0, "ErrNoKey")}, {0}},
      {"unknown kind", {KvOperation{0, KvInput{5, "k", "", 0}, 0, KvOutput{}, 1}}, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetKvModel().NeverLegal(c.partition), c.never) << c.name;
  }
}

// Small histories whose verdict is known by hand. Times are in arbitrary units.
TEST(KvCheckTest, HandMadeHistories) {
  const struct {
    const char* name;
    std::vector<KvOperation> history;
    CheckResult want;
  } cases[] = {
      {"empty", {}, CheckResult::kOk},
      {"get after put", {Put(0, 0, 10, "a", 0, "OK"), Get(1, 20, 30, "a", 1)}, CheckResult::kOk},
      {"get after put answers any version",
       {Put(0, 0, 10, "a", 0, "OK"), Get(1, 20, 30, "a", 9, "ErrWrongLeader")},
       CheckResult::kOk},
      {"stale empty read after put",
       {Put(0, 0, 10, "a", 0, "OK"), Get(1, 20, 30, "")},
       CheckResult::kIllegal},
      {"empty read concurrent with put",
       {Put(0, 0, 10, "a", 0, "OK"), Get(1, 5, 30, "", 0, "ErrNoKey")},
       CheckResult::kOk},
      {"wrong version answered OK", {Put(0, 0, 10, "a", 1, "OK")}, CheckResult::kIllegal},
      {"wrong version answered ErrVersion",
       {Put(0, 0, 10, "a", 1, "ErrVersion"), Get(1, 20, 30, "", 0, "ErrNoKey")},
       CheckResult::kOk},
      {"matching version answered ErrVersion", {Put(0, 0, 10, "a", 0, "ErrVersion")}, CheckResult::kIllegal},
      {"ErrVersion placed after the version moved on",
       {Put(0, 0, 100, "a", 0, "ErrVersion"), Put(1, 10, 20, "b", 0, "OK"), Get(2, 200, 210, "b", 1)},
       CheckResult::kOk},
      {"two OK puts at one version",
       {Put(0, 0, 10, "a", 0, "OK"), Put(1, 0, 10, "b", 0, "OK")},
       CheckResult::kIllegal},
      {"chain of versions out of real-time order",
       {Put(0, 0, 10, "b", 1, "OK"), Put(1, 20, 30, "a", 0, "OK")},
       CheckResult::kIllegal},
      {"ErrMaybe applied", {Put(0, 0, 10, "a", 0, "ErrMaybe"), Get(1, 20, 30, "a", 1)}, CheckResult::kOk},
      {"ErrMaybe at the matching version counts as applied",
       {Put(0, 0, 10, "a", 0, "ErrMaybe"), Get(1, 20, 30, "", 0, "ErrNoKey")},
       CheckResult::kIllegal},
      {"ErrMaybe not applied after an overlapping put moved the version",
       {Put(0, 0, 100, "a", 0, "ErrMaybe"), Put(1, 10, 20, "b", 0, "OK"), Get(2, 200, 210, "b", 1)},
       CheckResult::kOk},
      {"ErrMaybe seen then unseen",
       {Put(0, 0, 10, "a", 0, "ErrMaybe"), Get(1, 20, 30, "a", 1), Get(1, 40, 50, "")},
       CheckResult::kIllegal},
      // The concurrent OK put took version 0, so the ErrMaybe put cannot have applied.
      {"ErrMaybe beaten by an OK put",
       {Put(0, 0, 100, "a", 0, "ErrMaybe"), Put(1, 10, 20, "b", 0, "OK"), Get(2, 200, 210, "a", 2)},
       CheckResult::kIllegal},
      // ... but after a put at version 0 it may apply at version 1 only if it asked for 1.
      {"ErrMaybe applied after an OK put",
       {Put(0, 0, 100, "a", 1, "ErrMaybe"), Put(1, 10, 20, "b", 0, "OK"), Get(2, 200, 210, "a", 2)},
       CheckResult::kOk},
      {"different keys never constrain each other",
       {Put(0, 0, 10, "a", 0, "OK", "x"), Get(1, 20, 30, "", 0, "ErrNoKey", "y"),
        Put(1, 40, 50, "b", 0, "OK", "y"), Get(0, 60, 70, "a", 1, "OK", "x")},
       CheckResult::kOk},
      {"one bad key makes the history illegal",
       {Put(0, 0, 10, "a", 0, "OK", "x"), Get(1, 20, 30, "a", 1, "OK", "x"),
        Put(1, 40, 50, "b", 0, "OK", "y"), Get(0, 60, 70, "", 0, "ErrNoKey", "y")},
       CheckResult::kIllegal},
      {"invalid op", {KvOperation{0, KvInput{5, "k", "", 0}, 0, KvOutput{}, 10}}, CheckResult::kIllegal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOperations(GetKvModel(), c.history, milliseconds(0)), c.want) << c.name;
    EXPECT_EQ(CheckOperationsVerbose(GetKvModel(), c.history, milliseconds(0)).first, c.want) << c.name;
  }
}

// Many overlapping "ErrMaybe" puts, each of which may or may not have applied, and two reads
// that only a search over which of them applied can find contradictory.
std::vector<KvOperation> HardHistory(std::string key = "k") {
  return MakeMaybeHistory(MaybeShape::kHard, 40, key);
}

TEST(KvCheckTest, TimeLimitGivesUnknown) {
  auto start = std::chrono::steady_clock::now();
  auto [result, info] = CheckOperationsVerbose(GetKvModel(), HardHistory(), milliseconds(100));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, CheckResult::kUnknown);
  EXPECT_EQ(info.Limit(), linearizability::LimitReached::kTime);
  EXPECT_LT(took, milliseconds(2000));
  ASSERT_EQ(info.Partitions().size(), 1u);
  EXPECT_EQ(info.Partitions()[0].Result, CheckResult::kUnknown);
}

// With no time limit, the memory bound alone ends the search; it is shared by all partitions,
// and a partition found not linearizable still decides the verdict.
TEST(KvCheckTest, MemoryLimitGivesUnknown) {
  const linearizability::CheckLimits limits{std::chrono::nanoseconds(0), size_t{1} << 20};
  std::vector<KvOperation> two = HardHistory("a");
  for (const KvOperation& op : HardHistory("b")) two.push_back(op);
  for (const auto& h : {HardHistory(), two}) {
    auto [result, info] = CheckOperationsVerbose(GetKvModel(), h, limits);
    EXPECT_EQ(result, CheckResult::kUnknown);
    EXPECT_EQ(info.Limit(), linearizability::LimitReached::kMemory);
    EXPECT_EQ(CheckOperations(GetKvModel(), h, limits), CheckResult::kUnknown);
  }
  two.push_back(Put(0, 2000, 2010, "x", 0, "OK", "c"));
  two.push_back(Get(1, 2020, 2030, "", 0, "ErrNoKey", "c"));
  auto [result, info] = CheckOperationsVerbose(GetKvModel(), two, limits);
  EXPECT_EQ(result, CheckResult::kIllegal);
  EXPECT_EQ(info.Limit(), linearizability::LimitReached::kNone);
}

// The processor time the calling thread has used: unlike the time on the clock, it does not
// grow while the machine is busy with other work.
std::chrono::nanoseconds ThreadTime() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A history as wide as the suites can make it: a few "OK" puts and tens of thousands of
// "ErrMaybe" puts that all overlap. Running out of a tiny limit must end the check soon after
// it, whatever the width: no step after the search may take time that grows faster than the
// history. One partition is checked on the calling thread, so its processor time is the
// check's work.
TEST(KvCheckTest, TimeLimitKeptOnWideHistories) {
  std::vector<KvOperation> h;
  for (int i = 0; i < 10; ++i) h.push_back(Put(0, 10 * i, 10 * i + 5, "ok" + std::to_string(i), i, "OK"));
  for (int i = 0; i < 60'000; ++i) {
    h.push_back(Put(1 + i, 1, 1'000'000'000, "m" + std::to_string(i), i % 50, "ErrMaybe"));
  }
  for (bool verbose : {false, true}) {
    auto start = ThreadTime();
    CheckResult result = verbose ? CheckOperationsVerbose(GetKvModel(), h, milliseconds(1)).first
                                 : CheckOperations(GetKvModel(), h, milliseconds(1));
    auto took = ThreadTime() - start;
    EXPECT_NE(result, CheckResult::kIllegal) << "verbose " << verbose;
    // Generous: the same check takes seconds when a step after the limit is quadratic.
    EXPECT_LT(took, kSlowdown * milliseconds(1000)) << "verbose " << verbose;
  }
}

// The same ambiguity, but the put answered "OK" at version 1 returned before a get that
// still answers the value of version 0 was called: the orders the facts of the versioned
// register impose contradict real time, so the verdict is known although the search ran out.
TEST(KvCheckTest, ContradictoryOrderIsIllegalEvenWhenTheSearchRunsOut) {
  std::vector<KvOperation> h = {Put(0, 0, 10, "a", 0, "OK"), Put(0, 20, 30, "b", 1, "OK"),
                                Get(1, 40, 50, "a", 1)};
  for (int i = 0; i < 40; ++i) {
    h.push_back(Put(10 + i, 0, 1000, "m" + std::to_string(i), 2 + i / 2, "ErrMaybe"));
  }
  auto [result, info] = CheckOperationsVerbose(GetKvModel(), h, milliseconds(100));
  EXPECT_EQ(result, CheckResult::kIllegal);
  EXPECT_EQ(info.Partitions().at(0).Result, CheckResult::kIllegal);
}

TEST(KvCheckTest, IllegalInfoNamesUnplaceableOperations) {
  std::vector<KvOperation> h = {Put(0, 0, 10, "a", 0, "OK"), Get(1, 20, 30, "a", 1),
                                Put(0, 40, 50, "b", 1, "OK"), Get(1, 60, 70, "a", 2),
                                Get(2, 0, 5, "", 0, "ErrNoKey", "other")};
  auto [result, info] = CheckOperationsVerbose(GetKvModel(), h, milliseconds(0));
  ASSERT_EQ(result, CheckResult::kIllegal);
  ASSERT_EQ(info.Partitions().size(), 2u);
  const auto& p = info.Partitions()[0];
  EXPECT_EQ(p.Name, "key 'k'");
  EXPECT_EQ(p.Result, CheckResult::kIllegal);
  ASSERT_EQ(p.Operations.size(), 4u);
  ASSERT_FALSE(p.Linearizations.empty());
  EXPECT_EQ(p.Linearizations[0].Ops, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(p.Linearizations[0].StatesAfter, (std::vector<std::string>{"{a 1}", "{a 1}", "{b 2}"}));
  // The get of "a" must come before the put of the next version, which returned before the
  // get was called.
  EXPECT_EQ(p.How, linearizability::Diagnosis::kOrderCycle);
  EXPECT_EQ(p.Unplaceable, (std::vector<int>{2, 3}));
  EXPECT_EQ(p.Operations[3].Description, "get('k') -> ('a', '2', 'OK')");
  EXPECT_EQ(p.Operations[3].Outcome, "OK");
}

// The work a check does, on the simulated clock, where its time limit is a budget of work,
// the same on every machine and every run.
template <class F>
util::Duration SimulatedWork(F&& check) {
  util::SimStart(1);
  util::TimePoint start = util::Now();
  check();
  util::Duration work = util::Now() - start;
  util::SimStop();
  return work;
}

// A read no write can explain, and a put and a get that real time and the model's order facts
// put both ways round, are illegal whatever the order of the concurrent "ErrMaybe" puts
// around them: decided before any search, so at once however many there are, with the
// operations that show it.
TEST(KvCheckTest, PlainlyIllegalHistoriesAreDecidedWithoutSearching) {
  const milliseconds limit(1000);
  for (int n : {20, 24, 40, 60, 200}) {
    for (MaybeShape shape : {MaybeShape::kUnwrittenRead, MaybeShape::kOrderCycle}) {
      const bool unwritten = shape == MaybeShape::kUnwrittenRead;
      SCOPED_TRACE(std::string(unwritten ? "unwritten read" : "order cycle") + " after " + std::to_string(n) +
                   " puts");
      const std::vector<KvOperation> h = MakeMaybeHistory(shape, n);
      CheckResult quiet = CheckResult::kOk;
      const util::Duration work = SimulatedWork([&] { quiet = CheckOperations(GetKvModel(), h, limit); });
      EXPECT_EQ(quiet, CheckResult::kIllegal);
      EXPECT_LT(work, limit / 100);
      auto [result, info] =
          CheckOperationsVerbose(GetKvModel(), h, limit, linearizability::Detail::kIllegalOnly);
      ASSERT_EQ(result, CheckResult::kIllegal);
      ASSERT_EQ(info.Partitions().size(), 1u);
      const auto& p = info.Partitions()[0];
      std::vector<std::string> shown;
      for (int i : p.Unplaceable) shown.push_back(p.Operations.at(i).Description);
      if (unwritten) {
        EXPECT_EQ(p.How, linearizability::Diagnosis::kNeverLegal);
        EXPECT_EQ(shown, (std::vector<std::string>{"get('k') -> ('nobody', '0', 'OK')"}));
      } else {
        // The put returned before the get was called; the get of the empty value must come
        // before the put that moved the key past version 0.
        EXPECT_EQ(p.How, linearizability::Diagnosis::kOrderCycle);
        EXPECT_EQ(shown,
                  (std::vector<std::string>{"put('k', 'ok', '0') -> ('OK')", "get('k') -> ('', '0', 'OK')"}));
      }
    }
  }
}

// Histories recorded from a linearizable store are judged linearizable; the same histories
// with one read made stale are not.
TEST(KvCheckTest, RandomizedHistories) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    HistoryOptions o;
    o.seed = seed;
    o.clients = 2 + seed % 8;
    o.keys = 1 + seed % 4;
    o.ops = 300 + 50 * (seed % 5);
    o.maybe_fraction = (seed % 3) * 0.05;
    o.stuck_fraction = (seed % 2) * 0.01;
    o.stuck_ns = 30'000'000;
    auto good = MakeKvHistory(o);
    EXPECT_EQ(CheckOperations(GetKvModel(), good, milliseconds(0)), CheckResult::kOk) << "seed " << seed;
    o.stale_read_at = 0.5;
    int stale = -1;
    auto bad = MakeKvHistory(o, &stale);
    ASSERT_GE(stale, 0) << "seed " << seed;
    EXPECT_EQ(CheckOperations(GetKvModel(), bad, milliseconds(0)), CheckResult::kIllegal) << "seed " << seed;
  }
}

// A history in which the search backtracks once at every depth: at each stage an "ErrMaybe"
// put at the current version, called first, looks applicable but is not (the "OK" put beside
// it takes the version, and a get after both reads the "OK" put's value). Keeping the longest
// partial linearization for the page must not copy the whole stack at each of those
// backtracks: the work per operation (on the simulated clock, where the search's work is
// counted the same on every machine) stays flat as the history grows tenfold.
TEST(KvCheckTest, BacktrackingAtEveryDepthCostsWorkLinearInTheLength) {
  auto history = [](int stages) {
    std::vector<KvOperation> h;
    for (int i = 0; i < stages; ++i) {
      const int64_t t = 40 * int64_t{i};
      const std::string value = "p" + std::to_string(i);
      h.push_back(Put(0, t, t + 10, "m" + std::to_string(i), i, "ErrMaybe"));
      h.push_back(Put(1, t + 1, t + 11, value, i, "OK"));
      h.push_back(Get(2, t + 20, t + 30, value, i + 1));
    }
    return h;
  };
  const int stages[2] = {2'000, 20'000};
  double per_op[2];
  for (int k = 0; k < 2; ++k) {
    const std::vector<KvOperation> h = history(stages[k]);
    CheckResult result = CheckResult::kUnknown;
    util::Duration work =
        SimulatedWork([&] { result = CheckOperationsVerbose(GetKvModel(), h, milliseconds(0)).first; });
    EXPECT_EQ(result, CheckResult::kOk);
    per_op[k] = static_cast<double>(work.count()) / h.size();
  }
  EXPECT_LT(per_op[1], 2 * per_op[0]);
}

}  // namespace
}  // namespace models
