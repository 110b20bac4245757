// The checker against an exhaustive search over small random key/value histories: the
// verdicts agree, and so do the promises the checks before any search make.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "models1/kv.h"

namespace models {
namespace {

using linearizability::CheckOperations;
using linearizability::CheckOperationsVerbose;
using linearizability::CheckResult;
using linearizability::CheckResultName;

// Whether some order of every operation of h respects real time (a before b whenever a
// returned before b was called), and the extra pairs (a, b) given (a before b), and is legal
// step by step, each key from the initial state. Remaining sets already found hopeless with
// a given store are remembered.
class Exhaustive {
 public:
  explicit Exhaustive(const std::vector<KvOperation>& h, std::vector<std::pair<size_t, size_t>> extra = {})
      : h_(h), extra_(std::move(extra)) {}

  bool Linearizable() {
    std::map<std::string, KvState> store;
    return From((1u << h_.size()) - 1, store);
  }

 private:
  bool From(uint32_t remaining, std::map<std::string, KvState>& store) {
    if (remaining == 0) return true;
    std::string key = std::to_string(remaining);
    for (const auto& [k, s] : store) key += "|" + k + "=" + s.Value + "/" + std::to_string(s.Version);
    if (failed_.count(key) != 0) return false;
    for (size_t j = 0; j < h_.size(); ++j) {
      if ((remaining & (1u << j)) == 0 || !Minimal(remaining, j)) continue;
      const KvOperation& op = h_[j];
      KvState before = store[op.Input.Key];
      auto [legal, next] = GetKvModel().Step(before, op.Input, op.Output);
      if (!legal) continue;
      store[op.Input.Key] = next;
      bool ok = From(remaining & ~(1u << j), store);
      store[op.Input.Key] = before;
      if (ok) return true;
    }
    failed_.insert(key);
    return false;
  }

  // No other remaining operation returned before j was called, or must come before it.
  bool Minimal(uint32_t remaining, size_t j) const {
    for (size_t i = 0; i < h_.size(); ++i) {
      if (i != j && (remaining & (1u << i)) != 0 && h_[i].Return < h_[j].Call) return false;
    }
    for (const auto& [a, b] : extra_) {
      if (b == j && a != j && (remaining & (1u << a)) != 0) return false;
    }
    return true;
  }

  const std::vector<KvOperation>& h_;
  const std::vector<std::pair<size_t, size_t>> extra_;
  std::set<std::string> failed_;
};

// What one random history may contain.
struct Shape {
  int max_ops;
  int keys;
  int instants;  // times are drawn from [0, instants)
  int values;    // values "a", "b", ... plus the empty value
  int versions;  // versions [0, versions)
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::string Value(const Shape& s) {
    int v = Uniform(0, s.values);
    return v == 0 ? "" : std::string(1, static_cast<char>('a' + v - 1));
  }
  std::string Key(const Shape& s) { return "k" + std::to_string(Uniform(0, s.keys - 1)); }
  void Times(const Shape& s, KvOperation* op) {
    op->Call = Uniform(0, s.instants - 1);
    op->Return = Uniform(static_cast<int>(op->Call), s.instants - 1);
  }

  // Every field drawn on its own: mostly not linearizable, and every outcome appears.
  std::vector<KvOperation> Random(const Shape& s) {
    static const char* const kPutErrs[] = {"OK", "ErrVersion", "ErrMaybe", "ErrNoKey"};
    static const char* const kGetErrs[] = {"OK", "ErrNoKey"};
    std::vector<KvOperation> h(Uniform(1, s.max_ops));
    for (size_t i = 0; i < h.size(); ++i) {
      KvOperation& op = h[i];
      op.ClientId = static_cast<int>(i);
      Times(s, &op);
      op.Input.Key = Key(s);
      if (Chance(0.5)) {
        op.Input.Op = kOpPut;
        op.Input.Value = Value(s);
        op.Input.Version = Uniform(0, s.versions - 1);
        op.Output.Err = kPutErrs[Uniform(0, 3)];
      } else {
        op.Output.Value = Value(s);
        op.Output.Version = Uniform(0, s.versions - 1);
        op.Output.Err = kGetErrs[Uniform(0, 1)];
      }
    }
    return h;
  }

  // A run of a correct store, each operation taking effect at a random instant of its
  // interval, answered as the clerk would answer (some puts "ErrMaybe", applied or not);
  // then, with some chance, one answer or one version changed. These sit near the border
  // between the two verdicts, where a wrong pruning promise shows.
  std::vector<KvOperation> NearlyCorrect(const Shape& s) {
    struct Timed {
      KvOperation op;
      int effect;
    };
    std::vector<Timed> ops(Uniform(1, s.max_ops));
    for (size_t i = 0; i < ops.size(); ++i) {
      KvOperation& op = ops[i].op;
      op.ClientId = static_cast<int>(i);
      Times(s, &op);
      ops[i].effect = Uniform(static_cast<int>(op.Call), static_cast<int>(op.Return));
      op.Input.Key = Key(s);
      op.Input.Op = Chance(0.55) ? kOpPut : kOpGet;
    }
    std::stable_sort(ops.begin(), ops.end(),
                     [](const Timed& a, const Timed& b) { return a.effect < b.effect; });
    std::map<std::string, KvState> store;
    for (Timed& t : ops) {
      KvOperation& op = t.op;
      KvState& st = store[op.Input.Key];
      if (op.Input.Op == kOpPut) {
        op.Input.Value = Value(s);
        // Mostly the current version, as a client that just read it would send.
        op.Input.Version = Chance(0.6) ? st.Version : Uniform(0, s.versions - 1);
        bool maybe = Chance(0.3);
        // An "ErrMaybe" put at the current version may or may not have applied.
        bool apply = op.Input.Version == st.Version && (!maybe || Chance(0.5));
        op.Output.Err = maybe ? "ErrMaybe" : apply ? "OK" : "ErrVersion";
        if (apply) st = KvState{op.Input.Value, st.Version + 1};
      } else {
        op.Output = KvOutput{st.Value, st.Version, st.Version == 0 ? "ErrNoKey" : "OK"};
      }
    }
    std::vector<KvOperation> h;
    for (Timed& t : ops) h.push_back(t.op);
    if (Chance(0.5)) {
      KvOperation& op = h[Uniform(0, static_cast<int>(h.size()) - 1)];
      switch (Uniform(0, 3)) {
        case 0:
          if (op.Input.Op == kOpGet) {
            op.Output.Value = Value(s);
          } else {
            op.Output.Err = op.Output.Err == "OK" ? "ErrVersion" : "OK";
          }
          break;
        case 1:
          if (op.Input.Op == kOpPut) op.Output.Err = "ErrMaybe";
          break;
        case 2:
          op.Input.Version = Uniform(0, s.versions - 1);
          break;
        case 3:
          Times(s, &op);
          break;
      }
    }
    return h;
  }

 private:
  std::mt19937_64 rng_;
};

// Whether op (index j of part) is legal in some state that a sequence of the other operations
// of part reaches from the initial state, each used at most once, real time ignored.
bool LegalSomewhere(const std::vector<KvOperation>& part, size_t j) {
  std::set<std::pair<uint32_t, std::pair<std::string, uint64_t>>> seen;
  std::vector<std::pair<uint32_t, KvState>> todo = {{0u, KvState{}}};
  while (!todo.empty()) {
    auto [used, state] = todo.back();
    todo.pop_back();
    if (!seen.insert({used, {state.Value, state.Version}}).second) continue;
    if (GetKvModel().Step(state, part[j].Input, part[j].Output).first) return true;
    for (size_t i = 0; i < part.size(); ++i) {
      if (i == j || (used & (1u << i)) != 0) continue;
      auto [legal, next] = GetKvModel().Step(state, part[i].Input, part[i].Output);
      if (legal) todo.push_back({used | (1u << i), next});
    }
  }
  return false;
}

// How many histories each check before the search decided.
struct PreChecks {
  int never_legal = 0;
  int order_cycle = 0;
};

// Holds the model's promises and the checks before the search to theirs on h (linearizable:
// the exhaustive verdict); counts the histories the checks decided.
void ExpectPreChecksHold(const std::vector<KvOperation>& h, bool linearizable, PreChecks* decided,
                         const std::string& shown) {
  bool never_any = false, cycle_any = false;
  for (auto part : GetKvModel().Partition(h)) {
    // A precedence pair (a, b) holds in every linearization: none puts b first.
    if (Exhaustive(part).Linearizable()) {
      for (const auto& [a, b] : GetKvModel().Precedence(part)) {
        EXPECT_FALSE(Exhaustive(part, {{b, a}}).Linearizable())
            << "the pair " << a << " before " << b << " is broken by a linearization\n"
            << shown;
      }
    }
    for (size_t j : GetKvModel().NeverLegal(part)) {
      never_any = true;
      EXPECT_FALSE(LegalSomewhere(part, j)) << "called never legal: " << j << "\n" << shown;
    }
    auto sorted = linearizability::internal::SortByCall(GetKvModel(), part);
    std::vector<int> cycle = linearizability::internal::OrderCycle(
        sorted.ops, linearizability::internal::Successors(sorted.ops.size(), sorted.before));
    if (cycle.empty()) continue;
    cycle_any = true;
    std::set<std::pair<size_t, size_t>> facts(sorted.before.begin(), sorted.before.end());
    for (size_t k = 0; k < cycle.size(); ++k) {
      const int a = cycle[k], b = cycle[(k + 1) % cycle.size()];
      const bool real_time = std::max(sorted.ops[a].Call, sorted.ops[a].Return) < sorted.ops[b].Call;
      EXPECT_TRUE(real_time || facts.count({size_t(a), size_t(b)}) != 0)
          << "no edge " << a << " -> " << b << " in the cycle\n"
          << shown;
    }
  }
  if (never_any || cycle_any) {
    EXPECT_FALSE(linearizable) << "a pre-check calls a legal history illegal\n" << shown;
  }
  decided->never_legal += never_any;
  decided->order_cycle += cycle_any;
}

std::string Show(const std::vector<KvOperation>& h) {
  std::string out;
  for (const KvOperation& op : h) {
    out += "  client " + std::to_string(op.ClientId) + " [" + std::to_string(op.Call) + ", " +
           std::to_string(op.Return) + "] " + op.Input.Key + ": " +
           GetKvModel().DescribeOperation(op.Input, op.Output) + "\n";
  }
  return out;
}

// Every partition's linearization on the page covers its partition exactly once, in an order
// that respects real time, with every step legal (and, for a partition found not
// linearizable, as far as it goes).
void ExpectLinearizationsHold(const linearizability::LinearizationInfo& info,
                              const std::vector<KvOperation>& h) {
  auto parts = GetKvModel().Partition(h);
  for (const auto& p : info.Partitions()) {
    if (p.Linearizations.empty()) {
      EXPECT_NE(p.Result, CheckResult::kOk) << "key " << p.Name << "\n" << Show(h);
      continue;
    }
    const auto& ops = p.Operations;
    const auto& order = p.Linearizations[0].Ops;
    if (p.Result == CheckResult::kOk) {
      EXPECT_EQ(order.size(), ops.size()) << p.Name << "\n" << Show(h);
    }
    // Recover each operation of the page from its description and times.
    std::vector<const KvOperation*> source(ops.size(), nullptr);
    std::vector<bool> used(parts[p.Index].size(), false);
    for (size_t i = 0; i < ops.size(); ++i) {
      for (size_t k = 0; k < parts[p.Index].size(); ++k) {
        const KvOperation& op = parts[p.Index][k];
        if (!used[k] && op.ClientId == ops[i].ClientId && op.Call == ops[i].Call) {
          used[k] = true;
          source[i] = &op;
          break;
        }
      }
      ASSERT_NE(source[i], nullptr);
    }
    KvState state;
    std::vector<bool> placed(ops.size(), false);
    for (size_t k = 0; k < order.size(); ++k) {
      int i = order[k];
      ASSERT_FALSE(placed[i]) << "placed twice\n" << Show(h);
      for (size_t j = 0; j < ops.size(); ++j) {
        if (!placed[j] && j != static_cast<size_t>(i)) {
          EXPECT_FALSE(source[j]->Return < source[i]->Call) << "real time broken in " << p.Name << "\n"
                                                            << Show(h);
        }
      }
      placed[i] = true;
      auto [legal, next] = GetKvModel().Step(state, source[i]->Input, source[i]->Output);
      EXPECT_TRUE(legal) << "illegal step in " << p.Name << "\n" << Show(h);
      state = next;
      EXPECT_EQ(p.Linearizations[0].StatesAfter[k],
                "{" + state.Value + " " + std::to_string(state.Version) + "}");
    }
  }
}

// The checker against an exhaustive search. Small random histories (up to ten operations on
// one to three keys, times drawn from a handful of instants so that many coincide, every
// outcome a clerk can record) are judged by the checker, with all of the key/value model's
// pruning, and by a search written here that tries every order the real-time rule allows
// with nothing but Step. The verdicts must agree, and every linearization the checker hands
// to the page must be one the model and real time accept. The checks that decide a partition
// before any search are held to their own promises too: an operation the model calls never
// legal is legal in no state any sequence of the other operations reaches, and an order
// cycle is made of real edges (real time or precedence facts) in a history the exhaustive
// search finds illegal; and every precedence pair the model gives holds in every
// linearization of a partition that has one.
TEST(KvExhaustiveTest, CheckerAgreesWithExhaustiveSearch) {
  const struct {
    const char* name;
    Shape shape;
    bool nearly_correct;
    int histories;
  } cases[] = {
      {"one key, random fields", {8, 1, 4, 2, 3}, false, 2500},
      {"three keys, random fields", {8, 3, 5, 2, 2}, false, 600},
      {"one key, nearly correct", {10, 1, 5, 3, 3}, true, 3000},
      {"one key, few instants, nearly correct", {9, 1, 3, 2, 2}, true, 2500},
      {"two keys, nearly correct", {10, 2, 6, 2, 3}, true, 1200},
  };
  Generator gen(20240601);
  PreChecks decided;
  int total = 0;
  for (const auto& c : cases) {
    int verdicts[2] = {0, 0};
    int disagreements = 0;
    for (int n = 0; n < c.histories && disagreements < 5; ++n) {
      std::vector<KvOperation> h = c.nearly_correct ? gen.NearlyCorrect(c.shape) : gen.Random(c.shape);
      bool want = Exhaustive(h).Linearizable();
      ++verdicts[want];
      ++total;
      ExpectPreChecksHold(h, want, &decided, Show(h));
      CheckResult expected = want ? CheckResult::kOk : CheckResult::kIllegal;
      auto [got, info] = CheckOperationsVerbose(GetKvModel(), h, std::chrono::nanoseconds(0));
      // The verdict alone takes another path (nothing recorded for the page); every few
      // histories, check that one too.
      CheckResult quiet = n % 4 == 0 ? CheckOperations(GetKvModel(), h, std::chrono::nanoseconds(0)) : got;
      if (got != expected || quiet != expected) {
        ++disagreements;
        ADD_FAILURE() << c.name << ": exhaustive search says " << CheckResultName(expected)
                      << ", checker says " << CheckResultName(got) << " (verdict alone "
                      << CheckResultName(quiet) << ") for\n"
                      << Show(h);
        continue;
      }
      ExpectLinearizationsHold(info, h);
    }
    // Both verdicts must be well represented, or the comparison proves little.
    EXPECT_GT(verdicts[0], c.histories / 20) << c.name;
    EXPECT_GT(verdicts[1], c.histories / 20) << c.name;
  }
  // The checks before the search must have had their say often enough to prove something.
  EXPECT_GT(decided.never_legal, total / 20);
  EXPECT_GT(decided.order_cycle, total / 50);
}

}  // namespace
}  // namespace models
