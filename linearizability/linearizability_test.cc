/*
 * Runs the checker and the visualizer on small hand-built and random histories. W and R build
 * operations on integer registers, RegisterModel splits them by key and judges each step, and the
 * tests compare the verdict, the recorded partial linearizations and the time taken with what the
 * history allows. The ordering check is tested apart from the model, against brute force over
 * permutations. The page tests write to a C stream and look at the resulting text or the reported
 * error.
 */
#include "linearizability/linearizability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace linearizability {
namespace {

using std::chrono::milliseconds;

// A plain read/write register per key, with none of the optional hooks, so the checker's
// defaults and its unpruned search are what is tested here.
struct RegIn {
  int key = 0;
  bool write = false;
  // Meaningful for writes only; R leaves it 0 and Step does not look at it for a read.
  int value = 0;
};
struct RegOut {
  // The value a read returned. A write leaves it 0, and Step ignores it.
  int value = 0;
};
struct RegisterModel {
  using Input = RegIn;
  using Output = RegOut;
  using State = int;
  using Op = Operation<RegIn, RegOut>;
  std::vector<std::vector<Op>> Partition(const std::vector<Op>& history) const {
    // An ordered map makes partitions come out by ascending key, so key 0 is partition 0 in the
    // tests below. Within a key, operations keep their order in the history.
    std::map<int, std::vector<Op>> by_key;
    for (const Op& op : history) by_key[op.Input.key].push_back(op);
    std::vector<std::vector<Op>> parts;
    for (auto& [k, ops] : by_key) parts.push_back(ops);
    return parts;
  }
  int Init() const { return 0; }
  // A write is legal in any state and replaces it; a read is legal only if it returned the current
  // state, which it leaves alone. From Init's 0, w(1) gives state 1, after which a read of 1
  // passes and a read of 0 is refused.
  std::pair<bool, int> Step(int s, const RegIn& in, const RegOut& out) const {
    if (in.write) return {true, in.value};
    return {out.value == s, s};
  }
  std::string DescribeOperation(const RegIn& in, const RegOut& out) const {
    return in.write ? "w(" + std::to_string(in.value) + ")" : "r() " + std::to_string(out.value);
  }
};
using Op = RegisterModel::Op;

// The arguments run client, call time, return time, value; key comes last so that single-register
// histories can omit it.
Op W(int client, int64_t call, int64_t ret, int v, int key = 0) {
  return Op{client, RegIn{key, true, v}, call, RegOut{}, ret};
}
Op R(int client, int64_t call, int64_t ret, int v, int key = 0) {
  return Op{client, RegIn{key, false, 0}, call, RegOut{v}, ret};
}

TEST(CheckTest, RegisterHistories) {
  const struct {
    const char* name;
    std::vector<Op> history;
    CheckResult want;
  } cases[] = {
      {"empty", {}, CheckResult::kOk},
      {"read of the initial value", {R(0, 0, 1, 0)}, CheckResult::kOk},
      {"sequential write then read", {W(0, 0, 10, 1), R(1, 11, 20, 1)}, CheckResult::kOk},
      {"read of an old value after a newer write returned",
       {W(0, 0, 10, 1), W(0, 11, 20, 2), R(1, 21, 30, 1)},
       CheckResult::kIllegal},
      {"concurrent writes seen in either order",
       {W(0, 0, 100, 1), W(1, 0, 100, 2), R(2, 10, 20, 2), R(2, 30, 40, 1)},
       CheckResult::kOk},
      {"two readers disagree on the order of two writes",
       {W(0, 0, 100, 1), W(1, 0, 100, 2), R(2, 110, 120, 1), R(3, 110, 120, 2)},
       CheckResult::kIllegal},
      {"read overlapping the write may see either",
       {W(0, 0, 100, 1), R(1, 50, 60, 0), R(2, 70, 80, 1)},
       CheckResult::kOk},
      {"new then old while the write runs",
       {W(0, 0, 100, 1), R(1, 50, 60, 1), R(1, 70, 80, 0)},
       CheckResult::kIllegal},
      {"equal times overlap", {W(0, 0, 10, 1), R(1, 10, 20, 0)}, CheckResult::kOk},
      {"a value nobody wrote", {R(0, 0, 10, 7)}, CheckResult::kIllegal},
  };
  for (const auto& c : cases) {
    // A limit of 0 means no time limit, so these cases must be decided and cannot end as kUnknown.
    auto [result, info] = CheckOperationsVerbose(RegisterModel{}, c.history, milliseconds(0));
    EXPECT_EQ(result, c.want) << c.name;
    EXPECT_EQ(CheckOperations(RegisterModel{}, c.history, milliseconds(0)), c.want) << c.name;
    // An empty history yields no partitions, so at(0) would throw for it.
    if (result == CheckResult::kOk && !c.history.empty()) {
      // The linearization found is complete and legal in its order.
      const PartitionInfo& p = info.Partitions().at(0);
      ASSERT_EQ(p.Linearizations.size(), 1u) << c.name;
      EXPECT_EQ(p.Linearizations[0].Ops.size(), c.history.size()) << c.name;
    }
  }
}

TEST(CheckTest, InfoOfIllegalPartition) {
  // Key 0 gets three operations and key 1 only the last read. In partition 0 real time forces
  // w(1), w(2), then the read; the state is 2 by then, so the read of 1 cannot be placed.
  std::vector<Op> h = {W(0, 0, 10, 1), W(0, 11, 20, 2), R(1, 21, 30, 1), R(2, 0, 5, 0, 1)};
  auto [result, info] = CheckOperationsVerbose(RegisterModel{}, h, milliseconds(0));
  ASSERT_EQ(result, CheckResult::kIllegal);
  ASSERT_EQ(info.Partitions().size(), 2u);
  EXPECT_EQ(info.OperationCount(), 4u);
  const PartitionInfo& p = info.Partitions()[0];
  EXPECT_EQ(p.Name, "partition 0");
  EXPECT_EQ(p.InitialState, "0");
  ASSERT_FALSE(p.Linearizations.empty());
  // Numbers are positions within the partition, not in h: the two writes fit, leaving states 1 and
  // then 2.
  EXPECT_EQ(p.Linearizations[0].Ops, (std::vector<int>{0, 1}));
  EXPECT_EQ(p.Linearizations[0].StatesAfter, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(p.How, Diagnosis::kSearch);
  EXPECT_EQ(p.Unplaceable, (std::vector<int>{2}));
  // For each operation, the index in Linearizations of the longest one containing it. Both writes
  // are in number 0; the read is in none, hence -1.
  EXPECT_EQ(p.LongestThrough, (std::vector<int>{0, 0, -1}));
  EXPECT_EQ(p.Operations[2].Description, "r() 1");
  // The other partition was checked (or described) on its own.
  EXPECT_EQ(info.Partitions()[1].Operations.size(), 1u);
}

// Thirty concurrent writes and a read of a value none of them wrote: every order of the
// writes has to be tried before the search can give up.
std::vector<Op> HardPartition(int key) {
  std::vector<Op> h;
  // The writes share the interval 0 to 100, so real time orders none of them. The read starts at
  // 200, after they have returned, and so can only come last.
  for (int i = 0; i < 30; ++i) h.push_back(W(i, 0, 100, i + 1, key));
  h.push_back(R(99, 200, 300, 1000, key));
  return h;
}

TEST(CheckTest, TimeLimitGivesUnknown) {
  auto start = std::chrono::steady_clock::now();
  // Caching explored configurations does not make this small: a set of writes plus the last value
  // written gives about 30 * 2^29, or 16 billion, configurations, far beyond 50 ms.
  auto [result, info] = CheckOperationsVerbose(RegisterModel{}, HardPartition(0), milliseconds(50));
  EXPECT_EQ(result, CheckResult::kUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  // An interrupted search still records the operations on its stack, so a partial linearization is
  // available.
  EXPECT_FALSE(info.Partitions().at(0).Linearizations.empty());
}

TEST(CheckTest, IllegalPartitionStopsTheOthers) {
  // With one processor RunParallel takes the pieces in turn on the calling thread, and the hard
  // partition would hold up the illegal one.
  if (ProcessorCount() < 2) GTEST_SKIP() << "needs two processors to run partitions side by side";
  std::vector<Op> h = HardPartition(0);
  // Key 1 sorts after the hard key 0, so the quick refusal comes from the later partition while
  // the first is still being searched.
  for (Op op : {W(0, 0, 10, 1, 1), W(0, 11, 20, 2, 1), R(1, 21, 30, 1, 1)}) h.push_back(op);
  auto start = std::chrono::steady_clock::now();
  // No time limit: only the illegal partition can end the hard one's search.
  EXPECT_EQ(CheckOperations(RegisterModel{}, h, milliseconds(0)), CheckResult::kIllegal);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

// The order check that decides a partition before its search, against every permutation:
// small sets of intervals at a few instants, with random precedence pairs (some out of range
// or of an operation with itself, which do not count). When no order exists, the cycle it
// names is one: distinct operations, each before the next by real time or by a pair.
TEST(CheckTest, OrderCycleAgreesWithEveryPermutation) {
  // The fixed seed repeats the same rounds on each run, so a round number in a failure message can
  // be reproduced.
  std::mt19937 rng(7);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Rounds counted by outcome: index 0 where no order exists, index 1 where one does.
  int verdicts[2] = {0, 0};
  for (int round = 0; round < 3000; ++round) {
    // Six operations mean at most 720 permutations per round.
    const size_t n = uniform(1, 6);
    std::vector<Op> ops;
    for (size_t i = 0; i < n; ++i) {
      int call = uniform(0, 5);
      ops.push_back(W(0, call, uniform(call - 1, 6), 0));  // a return before its call counts as the call
    }
    // Sorting comes before the pairs are drawn, so that indices in before and in the cycle both
    // refer to positions by call time.
    std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.Call < b.Call; });
    std::vector<std::pair<size_t, size_t>> before;
    // Both bounds are inclusive, so n itself can be drawn, which is the out-of-range index.
    for (int k = uniform(0, 4); k > 0; --k) before.emplace_back(uniform(0, n), uniform(0, n));
    std::vector<size_t> perm(n);
    // next_permutation visits all orders only when started from the ascending one.
    std::iota(perm.begin(), perm.end(), 0);
    bool want = false;
    do {
      std::vector<size_t> pos(n);
      // Inverts perm: pos[op] is the place of op in this order, so pos[a] > pos[b] means a comes
      // after b.
      for (size_t k = 0; k < n; ++k) pos[perm[k]] = k;
      bool ok = true;
      for (size_t a = 0; a < n && ok; ++a) {
        for (size_t b = 0; b < n && ok; ++b) {
          // The comparison is strict, so intervals that touch may go either way: 0 to 3 and 3 to 5
          // are unordered, while 0 to 2 must precede 3 to 5.
          if (a != b && std::max(ops[a].Call, ops[a].Return) < ops[b].Call && pos[a] > pos[b]) ok = false;
        }
      }
      for (const auto& [a, b] : before) {
        if (a < n && b < n && a != b && pos[a] > pos[b]) ok = false;
      }
      want = want || ok;
    } while (!want && std::next_permutation(perm.begin(), perm.end()));
    ++verdicts[want];
    const std::vector<int> cycle = internal::OrderCycle(ops, internal::Successors(n, before));
    EXPECT_EQ(cycle.empty(), want) << "round " << round;
    std::vector<int> distinct = cycle;
    std::sort(distinct.begin(), distinct.end());
    // After sorting, duplicates are adjacent, and unique returns the end only if it found none.
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "round " << round;
    for (size_t k = 0; k < cycle.size(); ++k) {
      // The index wraps around, so the last operation is also checked to precede the first, which
      // closes the cycle.
      const size_t a = cycle[k], b = cycle[(k + 1) % cycle.size()];
      const bool real_time = std::max(ops[a].Call, ops[a].Return) < ops[b].Call;
      const bool fact = std::find(before.begin(), before.end(), std::make_pair(a, b)) != before.end();
      EXPECT_TRUE(a != b && (real_time || fact)) << "round " << round << ": " << a << " -> " << b;
    }
  }
  // Both outcomes must be common among the 3000 rounds; otherwise the comparison would exercise
  // mostly one answer.
  EXPECT_GT(verdicts[0], 300);
  EXPECT_GT(verdicts[1], 300);
}

TEST(VisualizeTest, PageIsSelfContainedAndEscapesText) {
  std::vector<Op> h = {W(0, 0, 10, 1), R(1, 21, 30, 5)};
  auto [result, info] = CheckOperationsVerbose(RegisterModel{}, h, milliseconds(0));
  ASSERT_EQ(result, CheckResult::kIllegal);
  // The label would close the page's data element and start a script of its own if it were written
  // unescaped.
  info.AddAnnotations({Annotation{0, "</script><script>alert(1)</script>", 5, 6, "d", "", "", ""}});
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string error;
  ASSERT_TRUE(Visualize(info, f, &error)) << error;
  std::string page;
  // C requires repositioning between writing and reading the same stream; this also returns to the
  // start of the page.
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) page.append(buf, n);
  std::fclose(f);
  EXPECT_NE(page.find("r() 5"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script>\\u003cscript>alert"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);
}

TEST(VisualizeTest, WriteErrorIsReported) {
  // This Linux device opens normally but refuses writes as if the disk were full. Since stdio
  // buffers output, such a failure may surface only at a flush.
  std::FILE* f = std::fopen("/dev/full", "w");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  LinearizationInfo info = CheckOperationsVerbose(RegisterModel{}, {}, milliseconds(0)).second;
  std::string error;
  EXPECT_FALSE(Visualize(info, f, &error));
  EXPECT_FALSE(error.empty());
  std::fclose(f);
}

}  // namespace
}  // namespace linearizability
