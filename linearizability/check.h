// The checker's templates: the search over one partition and the parallel check of a whole
// history. Included by linearizability.h; not meant to be included on its own.
#ifndef LINEARIZABILITY_CHECK_H_
#define LINEARIZABILITY_CHECK_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"
#include "linearizability/parallel.h"
#include "util/clock.h"
#include "util/describe.h"
#include "util/gofmt.h"

namespace linearizability {
namespace internal {

// ---- Model hooks with their defaults ----

template <class M>
bool StatesEqual(const M& m, const typename M::State& a, const typename M::State& b) {
  if constexpr (requires { m.Equal(a, b); }) {
    return m.Equal(a, b);
  } else {
    return util::DeepEqual(a, b);
  }
}

template <class M>
std::string DescribeState(const M& m, const typename M::State& s) {
  if constexpr (requires { m.DescribeState(s); }) {
    return m.DescribeState(s);
  } else {
    return util::GoString(s);
  }
}

template <class M>
std::string DescribePartition(const M& m,
                              const std::vector<Operation<typename M::Input, typename M::Output>>& p,
                              size_t index) {
  if constexpr (requires { m.DescribePartition(p); }) {
    return m.DescribePartition(p);
  } else {
    return "partition " + std::to_string(index);
  }
}

template <class M>
std::string Outcome(const M& m, const typename M::Input& in, const typename M::Output& out) {
  if constexpr (requires { m.Outcome(in, out); }) {
    return m.Outcome(in, out);
  } else {
    return std::string();
  }
}

template <class M>
bool LinearizeEagerly(const M& m, const typename M::State& s, const typename M::Input& in,
                      const typename M::Output& out) {
  if constexpr (requires { m.LinearizeEagerly(s, in, out); }) {
    return m.LinearizeEagerly(s, in, out);
  } else {
    return false;
  }
}

template <class M>
std::vector<std::pair<size_t, size_t>> Precedence(
    const M& m, const std::vector<Operation<typename M::Input, typename M::Output>>& p) {
  if constexpr (requires { m.Precedence(p); }) {
    return m.Precedence(p);
  } else {
    return {};
  }
}

// A deterministic 64-bit mix (splitmix64), for the set hashes of the cache.
inline uint64_t Mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The outcome of searching one partition. Operation indices are positions in the partition
// sorted by call time.
struct SearchOutcome {
  CheckResult result = CheckResult::kUnknown;
  // kOk: one complete linearization. Otherwise the longest partial linearizations recorded,
  // longest first.
  std::vector<std::vector<int>> linearizations;
};

// The depth-first search over the linearizations of one partition. One object per search,
// used by one thread.
//
// The history is a doubly linked list of call and return events in time order; linearizing
// an operation lifts both its events out of the list. At each configuration the candidates
// are the operations whose call comes before the first return left in the list (an
// operation whose return has been passed must already be linearized). Configurations already
// explored (same set of linearized operations, equal state) are not explored again. The set
// is kept compactly: every operation below the highest one linearized is linearized except a
// few holes, and those are all among the current candidates, so (highest + 1, holes) is the
// key, with an incremental hash of the set.
template <class M>
class Search {
 public:
  using In = typename M::Input;
  using Out = typename M::Output;
  using State = typename M::State;
  using Op = Operation<In, Out>;

  // ops: sorted by call time. before: pairs (a, b) of indices into ops; a precedes b.
  // stop and deadline end the search with kUnknown. The referenced objects outlive this one.
  Search(const M& model, const std::vector<Op>& ops,
         const std::vector<std::pair<size_t, size_t>>& before, const std::atomic<bool>* stop,
         util::TimePoint deadline, bool record)
      : model_(model), ops_(ops), stop_(stop), deadline_(deadline), record_(record) {
    const int n = static_cast<int>(ops.size());
    head_ = 2 * n;
    struct Event {
      int64_t time;
      int kind;  // 0 call, 1 return: at equal times calls come first (they overlap)
      int op;
    };
    std::vector<Event> events;
    events.reserve(2 * n);
    for (int i = 0; i < n; ++i) {
      events.push_back({ops[i].Call, 0, i});
      events.push_back({std::max(ops[i].Call, ops[i].Return), 1, i});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      if (a.time != b.time) return a.time < b.time;
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.op < b.op;
    });
    node_op_.resize(2 * n);
    node_is_call_.resize(2 * n);
    call_node_.resize(n);
    ret_node_.resize(n);
    next_.resize(2 * n + 1);
    prev_.resize(2 * n + 1);
    for (int k = 0; k < 2 * n; ++k) {
      node_op_[k] = events[k].op;
      node_is_call_[k] = events[k].kind == 0;
      (events[k].kind == 0 ? call_node_ : ret_node_)[events[k].op] = k;
      next_[k] = k + 1 < 2 * n ? k + 1 : kNil;
      prev_[k] = k == 0 ? head_ : k - 1;
    }
    next_[head_] = n > 0 ? 0 : kNil;
    prev_[head_] = kNil;

    pending_before_.assign(n, 0);
    std::vector<int> degree(n + 1, 0);
    for (const auto& [a, b] : before) {
      if (a >= ops.size() || b >= ops.size() || a == b) continue;
      ++degree[a];
    }
    succ_start_.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) succ_start_[i + 1] = succ_start_[i] + degree[i];
    succ_.resize(succ_start_[n]);
    std::vector<int> fill(succ_start_.begin(), succ_start_.end() - 1);
    for (const auto& [a, b] : before) {
      if (a >= ops.size() || b >= ops.size() || a == b) continue;
      succ_[fill[a]++] = static_cast<int>(b);
      ++pending_before_[b];
    }
    zobrist_.resize(n);
    for (int i = 0; i < n; ++i) zobrist_[i] = Mix64(static_cast<uint64_t>(i) * 2654435761u + 1);
    longest_through_.assign(n, 0);
  }

  SearchOutcome Run() {
    SearchOutcome out;
    State state = model_.Init();
    uint32_t high = 0;  // one more than the highest operation index linearized
    uint64_t hash = 0;
    bool fresh = true;  // the current configuration has not been scanned yet
    int node = next_[head_];
    uint64_t iterations = 0;

    // Linearizes op (legal, leading to next) unless the resulting configuration was
    // explored already. Returns whether it did.
    auto push = [&](int op, State next, bool forced) -> bool {
      uint32_t new_high = std::max<uint32_t>(high, op + 1);
      uint64_t new_hash = hash ^ zobrist_[op];
      holes_.clear();
      for (int k = next_[head_]; k != kNil && node_is_call_[k]; k = next_[k]) {
        int o = node_op_[k];
        if (o != op && static_cast<uint32_t>(o) < new_high) holes_.push_back(o);
      }
      if (!CacheInsert(new_hash, new_high, next)) return false;
      stack_.push_back(Frame{op, std::move(state), forced, high, hash});
      Lift(op);
      state = std::move(next);
      high = new_high;
      hash = new_hash;
      return true;
    };
    // Undoes linearizations until one that was a choice; resumes the scan after it.
    // Returns false when nothing is left to undo: the partition is not linearizable.
    auto backtrack = [&]() -> bool {
      RecordStack();
      for (;;) {
        if (stack_.empty()) return false;
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Unlift(f.op);
        state = std::move(f.state_before);
        high = f.high_before;
        hash = f.hash_before;
        if (!f.forced) {
          node = next_[call_node_[f.op]];
          return true;
        }
        // The operation was placed because placing it could not hurt, so this
        // configuration fails as a whole: undo the one before it too.
      }
    };

    while (next_[head_] != kNil) {
      if ((++iterations & 255) == 0) {
        if ((stop_ != nullptr && stop_->load(std::memory_order_relaxed)) ||
            util::Now() > deadline_) {
          RecordStack();
          out.result = CheckResult::kUnknown;
          out.linearizations = TakeRecorded();
          return out;
        }
      }
      if (fresh) {
        fresh = false;
        node = next_[head_];
        bool moved = false;
        for (int k = next_[head_]; k != kNil && node_is_call_[k]; k = next_[k]) {
          int op = node_op_[k];
          if (pending_before_[op] > 0) continue;
          if (!LinearizeEagerly(model_, state, ops_[op].Input, ops_[op].Output)) continue;
          auto [legal, next] = model_.Step(state, ops_[op].Input, ops_[op].Output);
          if (!legal) continue;
          if (push(op, std::move(next), /*forced=*/true)) {
            fresh = true;
          } else if (!backtrack()) {
            out.result = CheckResult::kIllegal;
            out.linearizations = TakeRecorded();
            return out;
          }
          moved = true;
          break;
        }
        if (moved) continue;
      }
      if (node_is_call_[node]) {
        int op = node_op_[node];
        if (pending_before_[op] == 0) {
          auto [legal, next] = model_.Step(state, ops_[op].Input, ops_[op].Output);
          if (legal && push(op, std::move(next), /*forced=*/false)) {
            fresh = true;
            continue;
          }
        }
        node = next_[node];
      } else if (!backtrack()) {
        out.result = CheckResult::kIllegal;
        out.linearizations = TakeRecorded();
        return out;
      }
    }
    out.result = CheckResult::kOk;
    std::vector<int> order;
    order.reserve(stack_.size());
    for (const Frame& f : stack_) order.push_back(f.op);
    out.linearizations.push_back(std::move(order));
    return out;
  }

 private:
  static constexpr int kNil = -1;
  // Bounds on what is kept of partial linearizations (operations summed over all of them).
  static constexpr size_t kMaxRecorded = 256;
  static constexpr size_t kMaxRecordedOps = 4'000'000;

  struct Frame {
    int op;
    State state_before;
    bool forced;  // placed without alternatives (LinearizeEagerly)
    uint32_t high_before;
    uint64_t hash_before;
  };
  struct CacheEntry {
    uint64_t hash;
    uint32_t high;
    uint32_t holes_begin;
    uint32_t holes_size;
    int32_t next;  // next entry with the same hash, or -1
    State state;
  };

  void Unlink(int k) {
    next_[prev_[k]] = next_[k];
    if (next_[k] != kNil) prev_[next_[k]] = prev_[k];
  }
  void Relink(int k) {
    next_[prev_[k]] = k;
    if (next_[k] != kNil) prev_[next_[k]] = k;
  }
  void Lift(int op) {
    Unlink(call_node_[op]);
    Unlink(ret_node_[op]);
    for (int i = succ_start_[op]; i < succ_start_[op + 1]; ++i) --pending_before_[succ_[i]];
  }
  void Unlift(int op) {
    for (int i = succ_start_[op]; i < succ_start_[op + 1]; ++i) ++pending_before_[succ_[i]];
    Relink(ret_node_[op]);
    Relink(call_node_[op]);
  }

  // Adds the configuration (hash, high, holes_, state) to the cache. Returns false if an
  // equal one is there already.
  bool CacheInsert(uint64_t hash, uint32_t high, const State& state) {
    auto [it, inserted] = cache_heads_.try_emplace(hash, -1);
    for (int32_t e = it->second; e != -1; e = cache_[e].next) {
      const CacheEntry& c = cache_[e];
      if (c.high != high || c.holes_size != holes_.size()) continue;
      if (!std::equal(holes_.begin(), holes_.end(), hole_pool_.begin() + c.holes_begin)) continue;
      if (StatesEqual(model_, c.state, state)) return false;
    }
    CacheEntry c{hash, high, static_cast<uint32_t>(hole_pool_.size()),
                 static_cast<uint32_t>(holes_.size()), it->second, state};
    hole_pool_.insert(hole_pool_.end(), holes_.begin(), holes_.end());
    it->second = static_cast<int32_t>(cache_.size());
    cache_.push_back(std::move(c));
    return true;
  }

  // Keeps the current stack as a partial linearization if it is the longest seen, or the
  // longest seen through its last operation (within the bounds).
  void RecordStack() {
    if (!record_ || stack_.empty()) return;
    size_t len = stack_.size();
    bool longest = len > best_.size();
    bool through = len > longest_through_[stack_.back().op] && recorded_.size() < kMaxRecorded &&
                   recorded_ops_ + len <= kMaxRecordedOps;
    if (!longest && !through) return;
    std::vector<int> order;
    order.reserve(len);
    for (const Frame& f : stack_) order.push_back(f.op);
    if (through) {
      for (int op : order) longest_through_[op] = std::max<uint32_t>(longest_through_[op], len);
      recorded_ops_ += len;
      recorded_.push_back(order);
    }
    if (longest) best_ = std::move(order);
  }

  std::vector<std::vector<int>> TakeRecorded() {
    std::vector<std::vector<int>> all;
    if (!record_) return all;
    all.push_back(best_);
    for (auto& r : recorded_) {
      if (r != best_) all.push_back(std::move(r));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return all;
  }

  // Constant after construction.
  const M& model_;
  const std::vector<Op>& ops_;
  const std::atomic<bool>* const stop_;
  const util::TimePoint deadline_;
  const bool record_;
  int head_ = 0;
  std::vector<int> node_op_;
  std::vector<char> node_is_call_;
  std::vector<int> call_node_, ret_node_;
  std::vector<int> succ_start_, succ_;
  std::vector<uint64_t> zobrist_;

  // Search state.
  std::vector<int> next_, prev_;
  std::vector<int> pending_before_;  // per operation: predecessors not yet linearized
  std::vector<Frame> stack_;
  std::vector<int> holes_;
  std::unordered_map<uint64_t, int32_t> cache_heads_;
  std::vector<CacheEntry> cache_;
  std::vector<int> hole_pool_;

  // Partial linearizations kept for the page.
  std::vector<int> best_;
  std::vector<std::vector<int>> recorded_;
  size_t recorded_ops_ = 0;
  std::vector<uint32_t> longest_through_;
};

// The model's operations with every step legal and no state: a search on it only asks
// whether some order respects both real time and the precedence facts. Every step is
// placed eagerly, so the search never branches and takes time linear in the partition.
template <class M>
struct OrderOnly {
  using Input = typename M::Input;
  using Output = typename M::Output;
  using State = char;
  State Init() const { return 0; }
  std::pair<bool, State> Step(State, const Input&, const Output&) const { return {true, 0}; }
  bool Equal(State, State) const { return true; }
  bool LinearizeEagerly(State, const Input&, const Output&) const { return true; }
};

// Checks one partition; with info set, fills it for the page. Once stop is set (another
// partition settled the verdict) a partition not yet searched is only described.
template <class M>
CheckResult CheckPartition(const M& model,
                           const std::vector<Operation<typename M::Input, typename M::Output>>& part,
                           size_t index, const std::atomic<bool>* stop, util::TimePoint deadline,
                           PartitionInfo* info) {
  using Op = Operation<typename M::Input, typename M::Output>;
  const size_t n = part.size();
  // Sort by call time; rank[i] is the sorted position of part[i].
  std::vector<size_t> by_call(n);
  std::iota(by_call.begin(), by_call.end(), 0);
  std::stable_sort(by_call.begin(), by_call.end(),
                   [&](size_t a, size_t b) { return part[a].Call < part[b].Call; });
  std::vector<size_t> rank(n);
  std::vector<Op> ops;
  ops.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    rank[by_call[k]] = k;
    ops.push_back(part[by_call[k]]);
  }
  std::vector<std::pair<size_t, size_t>> before = Precedence(model, part);
  for (auto& [a, b] : before) {
    if (a < n && b < n) {
      a = rank[a];
      b = rank[b];
    }
  }

  SearchOutcome outcome;
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
    outcome.result = CheckResult::kUnknown;
  } else {
    Search<M> search(model, ops, before, stop, deadline, info != nullptr);
    outcome = search.Run();
    if (outcome.result == CheckResult::kUnknown && !before.empty() &&
        !(stop != nullptr && stop->load(std::memory_order_relaxed))) {
      // Out of time. If real time and the facts alone admit no order, the verdict is known
      // all the same (this takes linear time).
      OrderOnly<M> order_only;
      Search<OrderOnly<M>> order(order_only, ops, before, nullptr, util::TimePoint::max(),
                                 /*record=*/false);
      if (order.Run().result == CheckResult::kIllegal) outcome.result = CheckResult::kIllegal;
    }
    if (info != nullptr && outcome.result == CheckResult::kIllegal && !before.empty()) {
      // The precedence facts can stop the longest partial linearization short of what the
      // model alone accepts (an operation blocked by one that can never be placed). For the
      // page, search again on the model alone and keep the longer partial linearizations.
      Search<M> plain(model, ops, {}, stop, deadline, /*record=*/true);
      SearchOutcome display = plain.Run();
      if (!display.linearizations.empty() &&
          (outcome.linearizations.empty() ||
           display.linearizations[0].size() > outcome.linearizations[0].size())) {
        outcome.linearizations = std::move(display.linearizations);
      }
    }
  }
  if (info == nullptr) return outcome.result;

  info->Index = static_cast<int>(index);
  info->Name = internal::DescribePartition(model, part, index);
  info->Result = outcome.result;
  info->InitialState = internal::DescribeState(model, model.Init());
  info->Operations.reserve(n);
  for (const Op& op : ops) {
    info->Operations.push_back(OperationInfo{op.ClientId, op.Call, std::max(op.Call, op.Return),
                                             model.DescribeOperation(op.Input, op.Output),
                                             internal::Outcome(model, op.Input, op.Output)});
  }
  info->LongestThrough.assign(n, -1);
  for (auto& order : outcome.linearizations) {
    PartialLinearization lin;
    typename M::State state = model.Init();
    lin.StatesAfter.reserve(order.size());
    for (int op : order) {
      state = model.Step(state, ops[op].Input, ops[op].Output).second;
      lin.StatesAfter.push_back(internal::DescribeState(model, state));
    }
    int id = static_cast<int>(info->Linearizations.size());
    for (int op : order) {
      if (info->LongestThrough[op] == -1) info->LongestThrough[op] = id;  // longest first
    }
    lin.Ops = std::move(order);
    info->Linearizations.push_back(std::move(lin));
  }
  if (outcome.result == CheckResult::kIllegal) {
    // What could come next after the longest partial linearization: the operations not in
    // it whose call is no later than the first return among them.
    std::vector<char> placed(n, 0);
    if (!info->Linearizations.empty()) {
      for (int op : info->Linearizations[0].Ops) placed[op] = 1;
    }
    int64_t first_return = INT64_MAX;
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i]) first_return = std::min(first_return, std::max(ops[i].Call, ops[i].Return));
    }
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i] && ops[i].Call <= first_return) info->Unplaceable.push_back(static_cast<int>(i));
    }
  }
  return outcome.result;
}

template <class M>
std::pair<CheckResult, LinearizationInfo> Check(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    std::chrono::nanoseconds timeout, bool verbose) {
  auto parts = model.Partition(history);
  util::TimePoint deadline =
      timeout > std::chrono::nanoseconds::zero() ? util::Now() + timeout : util::TimePoint::max();
  // Largest first, so that the longest searches start early.
  std::vector<size_t> order(parts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return parts[a].size() > parts[b].size(); });
  std::vector<CheckResult> results(parts.size(), CheckResult::kUnknown);
  std::vector<PartitionInfo> infos(verbose ? parts.size() : 0);
  std::atomic<bool> stop{false};
  RunParallel(parts.size(), [&](size_t k) {
    size_t i = order[k];
    CheckResult r =
        CheckPartition(model, parts[i], i, &stop, deadline, verbose ? &infos[i] : nullptr);
    results[i] = r;
    if (r == CheckResult::kIllegal) stop.store(true, std::memory_order_relaxed);
  });
  CheckResult verdict = CheckResult::kOk;
  for (CheckResult r : results) {
    if (r == CheckResult::kIllegal) {
      verdict = CheckResult::kIllegal;
      break;
    }
    if (r == CheckResult::kUnknown) verdict = CheckResult::kUnknown;
  }
  LinearizationInfo info;
  info.SetPartitions(std::move(infos));
  return {verdict, std::move(info)};
}

}  // namespace internal

// Checks history against model within timeout (zero or less: no limit). Returns the verdict
// and what the page needs to draw the history. May be called from any thread; runs the
// partitions on up to ProcessorCount() threads and stops them all at the time limit or as
// soon as one partition is found not linearizable.
template <class M>
std::pair<CheckResult, LinearizationInfo> CheckOperationsVerbose(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    std::chrono::nanoseconds timeout) {
  return internal::Check(model, history, timeout, /*verbose=*/true);
}

// The verdict alone, without the information for the page.
template <class M>
CheckResult CheckOperations(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    std::chrono::nanoseconds timeout) {
  return internal::Check(model, history, timeout, /*verbose=*/false).first;
}

}  // namespace linearizability

#endif  // LINEARIZABILITY_CHECK_H_
