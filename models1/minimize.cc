#include "models1/minimize.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <utility>

#include "util/clock.h"

namespace models {
namespace {

using linearizability::CheckResult;

bool MayApply(const KvOperation& op) {
  return op.Input.Op == kOpPut && (op.Output.Err == "OK" || op.Output.Err == "ErrMaybe");
}

// The key/value model for a part of one key's history that starts at a later version: the
// key's first state is `initial` (a value no get of the part answers, at the lowest version a
// put of the part asks for), so that the part need not keep every put that brought the key
// there. Every hook of the key/value model holds from such a state too, but for never-legal
// operations, counted from it, and the empty read's precedence pair, which parts that start
// later never need (a part with a read of the empty value starts at version 0).
struct RebasedKvModel {
  using Input = KvInput;
  using Output = KvOutput;
  using State = KvState;

  KvState initial;

  std::vector<std::vector<KvOperation>> Partition(const std::vector<KvOperation>& h) const {
    return GetKvModel().Partition(h);
  }
  State Init() const { return initial; }
  std::pair<bool, State> Step(const State& s, const Input& in, const Output& out) const {
    return GetKvModel().Step(s, in, out);
  }
  std::string DescribeOperation(const Input& in, const Output& out) const {
    return GetKvModel().DescribeOperation(in, out);
  }
  std::string DescribePartition(const std::vector<KvOperation>& p) const {
    return GetKvModel().DescribePartition(p);
  }
  std::string DescribeState(const State& s) const {
    if (initial.Version == 0 || s.Value != initial.Value) return fmt::format("{{{} {}}}", s.Value, s.Version);
    return fmt::format("{{(the value before version {}) {}}}", initial.Version, s.Version);
  }
  std::string Outcome(const Input& in, const Output& out) const { return GetKvModel().Outcome(in, out); }
  bool LinearizeEagerly(const State& s, const Input& in, const Output& out) const {
    return GetKvModel().LinearizeEagerly(s, in, out);
  }
  std::vector<std::pair<size_t, size_t>> Precedence(const std::vector<KvOperation>& p) const {
    return GetKvModel().Precedence(p);
  }
  std::vector<size_t> NeverLegal(const std::vector<KvOperation>& p) const {
    return NeverLegalFrom(initial, p);
  }
  size_t StateHeapBytes(const State& s) const { return GetKvModel().StateHeapBytes(s); }
};

// The model a part is checked with: from the empty value at version 0 when it reads the empty
// value or asks for version 0, else from the lowest version its puts ask for.
RebasedKvModel ModelFor(const std::vector<KvOperation>& ops) {
  uint64_t base = UINT64_MAX;
  bool empty_read = false;
  for (const KvOperation& op : ops) {
    if (MayApply(op)) base = std::min(base, op.Input.Version);
    if (op.Input.Op == kOpGet && op.Output.Value.empty()) empty_read = true;
  }
  if (base == UINT64_MAX || base == 0 || empty_read) return RebasedKvModel{KvState{}};
  // A value no get of the part answers.
  std::string value = "(before)";
  for (bool clash = true; clash;) {
    clash = false;
    for (const KvOperation& op : ops) {
      if (op.Input.Op == kOpGet && op.Output.Value == value) clash = true;
    }
    if (clash) value += "'";
  }
  return RebasedKvModel{KvState{value, base}};
}

// The least time limit of a check of a part.
constexpr std::chrono::nanoseconds kShortestCheck = std::chrono::milliseconds(50);

// The tests of one reduction over the operations of one key (part, in history order). A part
// of it is named by the indices of its operations.
class Reducer {
 public:
  Reducer(const std::vector<KvOperation>& part, bool allow_never_legal, const MinimizeOptions& options)
      : part_(part),
        allow_never_legal_(allow_never_legal),
        limits_(options.limits),
        deadline_(util::Now() + options.total) {
    for (size_t i = 0; i < part.size(); ++i) {
      if (!MayApply(part[i])) continue;
      writers_[part[i].Input.Value].push_back(static_cast<int>(i));
      at_version_[part[i].Input.Version].push_back(static_cast<int>(i));
    }
  }

  bool OutOfTime() const { return util::Now() >= deadline_; }
  size_t checks() const { return checks_; }

  // kept with what it needs, ascending: every put that may have written the value of a get
  // in it, and, for every put in it that may apply at a version above the lowest one the part
  // asks for, the put answered "OK" at the version before, or else every put that may have
  // applied there; of the puts that may have, the ones called before that get or put
  // returned, the only ones that can have done it. So no put that may explain what an
  // operation of the part saw is left out while the operation stays.
  std::vector<int> Closure(const std::vector<int>& kept) const {
    std::vector<int> all = kept;
    auto add_called_before = [&](const std::vector<int>& puts, int64_t ret) {
      for (int j : puts) {
        if (part_[j].Call <= ret) all.push_back(j);
      }
    };
    for (int i : kept) {
      const KvOperation& op = part_[i];
      if (op.Input.Op != kOpGet) continue;
      auto it = writers_.find(op.Output.Value);
      if (it != writers_.end()) add_called_before(it->second, op.Return);
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const uint64_t base = ModelFor(Operations(all)).initial.Version;
    std::vector<char> in(part_.size(), 0);
    for (int i : all) in[i] = 1;
    for (size_t k = 0; k < all.size(); ++k) {
      const KvOperation& op = part_[all[k]];
      if (!MayApply(op) || op.Input.Version <= base) continue;
      auto it = at_version_.find(op.Input.Version - 1);
      if (it == at_version_.end()) continue;
      // One put applies at a version, and one answered "OK" certainly did: when there is one,
      // it alone brought the key to the next version (if too late for op, that is the fault).
      std::vector<int> ok, called;
      for (int j : it->second) {
        if (part_[j].Output.Err == "OK") ok.push_back(j);
        if (part_[j].Call <= op.Return) called.push_back(j);
      }
      for (int j : ok.empty() ? called : ok) {
        if (!in[j]) {
          in[j] = 1;
          all.push_back(j);
        }
      }
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  std::vector<KvOperation> Operations(const std::vector<int>& indices) const {
    std::vector<KvOperation> ops;
    ops.reserve(indices.size());
    for (int i : indices) ops.push_back(part_[i]);
    return ops;
  }

  // Whether the closure of kept is a part the rules accept and the checker finds illegal
  // (from the state ModelFor gives it) within its limits and the time left.
  bool Illegal(const std::vector<int>& kept) {
    if (OutOfTime()) return false;
    std::vector<KvOperation> ops = Operations(Closure(kept));
    if (ops.empty()) return false;
    const RebasedKvModel model = allow_never_legal_ ? RebasedKvModel{KvState{}} : ModelFor(ops);
    if (!allow_never_legal_ && !model.NeverLegal(ops).empty()) return false;
    linearizability::CheckLimits limits = limits_;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - util::Now());
    if (limits.timeout <= std::chrono::nanoseconds::zero() || left < limits.timeout) limits.timeout = left;
    if (limits.timeout <= std::chrono::nanoseconds::zero()) return false;
    ++checks_;
    return linearizability::CheckOperations(model, ops, limits) == CheckResult::kIllegal;
  }

 private:
  const std::vector<KvOperation>& part_;
  const bool allow_never_legal_;
  const linearizability::CheckLimits limits_;
  const util::TimePoint deadline_;
  std::map<std::string, std::vector<int>> writers_;  // value -> puts that may have written it
  std::map<uint64_t, std::vector<int>> at_version_;  // version -> puts that may have applied at it
  size_t checks_ = 0;
};

// Removes from items what it can while fixed and what is left of items stay illegal, by
// ddmin: try each of n chunks alone, then each complement, and refine n when neither helps.
// What is kept is always a closed part (with what its operations need, Reducer::Closure), so
// that an operation kept only for what it brings along can go once that is kept for itself.
// items ends 1-minimal unless the time runs out, which returns false.
bool DeltaDebug(Reducer* r, const std::vector<int>& fixed, std::vector<int>* items) {
  auto with_fixed = [&](const std::vector<int>& some) {
    std::vector<int> all = fixed;
    all.insert(all.end(), some.begin(), some.end());
    return all;
  };
  // The closure of fixed and some, less fixed.
  auto closed = [&](const std::vector<int>& some) {
    std::vector<int> all = r->Closure(with_fixed(some)), out;
    std::vector<int> sorted_fixed = fixed;
    std::sort(sorted_fixed.begin(), sorted_fixed.end());
    std::set_difference(all.begin(), all.end(), sorted_fixed.begin(), sorted_fixed.end(),
                        std::back_inserter(out));
    return out;
  };
  if (!items->empty() && r->Illegal(fixed)) {
    *items = closed({});
    return !r->OutOfTime();
  }
  // Takes candidate if its closure is smaller than what is kept and still illegal.
  auto take = [&](const std::vector<int>& candidate) {
    std::vector<int> c = closed(candidate);
    if (c.size() >= items->size() || !r->Illegal(with_fixed(c))) return false;
    *items = std::move(c);
    return true;
  };
  size_t n = 2;
  while (items->size() >= 2) {
    if (r->OutOfTime()) return false;
    const size_t size = items->size();
    std::vector<std::vector<int>> chunks(n);
    for (size_t k = 0; k < size; ++k) chunks[k * n / size].push_back((*items)[k]);
    bool reduced = false;
    for (const auto& chunk : chunks) {
      if (take(chunk)) {
        n = 2;
        reduced = true;
        break;
      }
    }
    for (size_t c = 0; !reduced && n > 2 && c < n; ++c) {
      std::vector<int> complement;
      for (size_t d = 0; d < n; ++d) {
        if (d != c) complement.insert(complement.end(), chunks[d].begin(), chunks[d].end());
      }
      if (take(complement)) {
        n = std::max<size_t>(n - 1, 2);
        reduced = true;
      }
    }
    if (reduced) continue;
    if (n >= size) break;
    n = std::min(2 * n, size);
  }
  return !r->OutOfTime();
}

// The shortest part of part (indices in call order) that ends at an instant no operation
// spans and is still illegal: whatever linearizes a longer such part linearizes this one
// first, so the search over the cuts is a binary one.
std::vector<int> ShortestIllegalPrefix(const std::vector<KvOperation>& part, Reducer* r) {
  std::vector<int> by_call(part.size());
  std::iota(by_call.begin(), by_call.end(), 0);
  std::stable_sort(by_call.begin(), by_call.end(), [&](int a, int b) { return part[a].Call < part[b].Call; });
  std::vector<size_t> cuts;  // prefix lengths
  int64_t last_return = INT64_MIN;
  for (size_t k = 0; k < by_call.size(); ++k) {
    if (k > 0 && last_return < part[by_call[k]].Call) cuts.push_back(k);
    last_return = std::max(last_return, std::max(part[by_call[k]].Call, part[by_call[k]].Return));
  }
  cuts.push_back(by_call.size());
  auto prefix = [&](size_t length) { return std::vector<int>(by_call.begin(), by_call.begin() + length); };
  size_t lo = 0, hi = cuts.size() - 1;  // cuts[hi] is illegal (the whole part)
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r->Illegal(prefix(cuts[mid]))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return prefix(cuts[hi]);
}

}  // namespace

Minimized MinimizeHistory(const std::vector<KvOperation>& history, const MinimizeOptions& options) {
  Minimized out;
  const util::TimePoint start = util::Now();
  auto [verdict, found] = linearizability::CheckOperationsVerbose(GetKvModel(), history, options.limits,
                                                                  linearizability::Detail::kIllegalOnly);
  // A part that is illegal is mostly found so as fast as the history was; one that takes much
  // longer is mostly a legal one the search is slow to prove, and counts as legal.
  MinimizeOptions each = options;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(util::Now() - start);
  each.limits.timeout = std::max<std::chrono::nanoseconds>(4 * took, kShortestCheck);
  if (options.limits.timeout > std::chrono::nanoseconds::zero()) {
    each.limits.timeout = std::min(each.limits.timeout, options.limits.timeout);
  }
  if (verdict != CheckResult::kIllegal || found.Partitions().empty()) {
    out.history = history;
    out.info = linearizability::CheckOperationsVerbose(GetKvModel(), history, options.limits).second;
    return out;
  }
  // The smallest key found illegal.
  const linearizability::PartitionInfo* chosen = &found.Partitions()[0];
  for (const auto& p : found.Partitions()) {
    if (p.Operations.size() < chosen->Operations.size()) chosen = &p;
  }
  const std::vector<KvOperation> part = std::move(GetKvModel().Partition(history).at(chosen->Index));
  const bool never_legal = chosen->How == linearizability::Diagnosis::kNeverLegal;
  Reducer r(part, never_legal, each);

  std::vector<int> kept;
  bool started = false;  // kept holds an illegal part the reduction started from
  bool done = false;
  if (never_legal) {
    // One operation that is legal nowhere shows the fault by itself.
    for (size_t i : GetKvModel().NeverLegal(part)) {
      if (r.Illegal({static_cast<int>(i)})) {
        kept = {static_cast<int>(i)};
        started = done = true;
        break;
      }
    }
  }
  if (!started && chosen->How == linearizability::Diagnosis::kOrderCycle) {
    // The operations on the cycle, which the page numbers in order of call.
    std::vector<int> by_call(part.size());
    std::iota(by_call.begin(), by_call.end(), 0);
    std::stable_sort(by_call.begin(), by_call.end(),
                     [&](int a, int b) { return part[a].Call < part[b].Call; });
    std::vector<int> cycle;
    for (int i : chosen->Unplaceable) cycle.push_back(by_call.at(i));
    if (r.Illegal(cycle)) {
      kept = r.Closure(cycle);
      started = true;
      done = DeltaDebug(&r, {}, &kept);
    }
  }
  if (!started) {
    kept = ShortestIllegalPrefix(part, &r);
    // Reads first: removing a read never changes what the others see.
    std::vector<int> reads, writes;
    for (int i : kept)
      (part[i].Input.Op == kOpGet || part[i].Output.Err == "ErrVersion" ? reads : writes).push_back(i);
    done = DeltaDebug(&r, writes, &reads);
    kept = writes;
    kept.insert(kept.end(), reads.begin(), reads.end());
    std::sort(kept.begin(), kept.end());  // in the history's order
    done = done && DeltaDebug(&r, {}, &kept);
  }
  out.minimal = done && !r.OutOfTime();
  out.checks = r.checks();
  out.history = r.Operations(r.Closure(kept));
  const RebasedKvModel model = never_legal ? RebasedKvModel{KvState{}} : ModelFor(out.history);
  out.from_version = model.initial.Version;
  out.info = linearizability::CheckOperationsVerbose(model, out.history, options.limits).second;
  return out;
}

std::string PagePathFor(const std::string& jsonl_path) {
  constexpr std::string_view kJsonl = ".jsonl";
  if (jsonl_path.size() >= kJsonl.size() &&
      jsonl_path.compare(jsonl_path.size() - kJsonl.size(), kJsonl.size(), kJsonl) == 0) {
    return jsonl_path.substr(0, jsonl_path.size() - kJsonl.size()) + ".html";
  }
  return jsonl_path + ".html";
}

}  // namespace models
