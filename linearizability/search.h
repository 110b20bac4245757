// The search over the linearizations of one partition, and the model hooks with their
// defaults. Included by check.h; not meant to be included on its own.
#ifndef LINEARIZABILITY_SEARCH_H_
#define LINEARIZABILITY_SEARCH_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"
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
//
// Two hooks of the model prune. An operation the model says may be placed eagerly is placed
// as soon as it is a legal candidate, with no alternative tried: if the configuration after
// it fails, so does the one before. Precedence facts hold an operation back until its
// predecessors are placed.
template <class M>
class Search {
 public:
  using In = typename M::Input;
  using Out = typename M::Output;
  using State = typename M::State;
  using Op = Operation<In, Out>;

  // ops: sorted by call time. before: pairs (a, b) of indices into ops; a precedes b.
  // stop and deadline end the search with kUnknown. The referenced objects outlive this one.
  Search(const M& model, const std::vector<Op>& ops, const std::vector<std::pair<size_t, size_t>>& before,
         const std::atomic<bool>* stop, util::TimePoint deadline, bool record)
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
    state_ = model_.Init();
    high_ = 0;
    hash_ = 0;
    fresh_ = true;
    node_ = next_[head_];
    while (next_[head_] != kNil) {
      if (Interrupted()) return Finish(CheckResult::kUnknown);
      if (fresh_) {
        fresh_ = false;
        node_ = next_[head_];
        Move m = PlaceEagerly();
        if (m == Move::kExhausted) return Finish(CheckResult::kIllegal);
        if (m == Move::kMoved) continue;
      }
      if (!TryCandidate()) return Finish(CheckResult::kIllegal);
    }
    return Finish(CheckResult::kOk);
  }

 private:
  static constexpr int kNil = -1;
  // Bounds on what is kept of partial linearizations (operations summed over all of them).
  static constexpr size_t kMaxRecorded = 256;
  static constexpr size_t kMaxRecordedOps = 4'000'000;

  // What one step of the search did.
  enum class Move {
    kMoved,      // linearized an operation or backtracked to an earlier choice
    kNone,       // nothing to do here
    kExhausted,  // nothing left to undo: no linearization exists
  };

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

  // Checked every 256 steps: the caller's stop flag and the deadline.
  bool Interrupted() {
    if ((++iterations_ & 255) != 0) return false;
    return (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) || util::Now() > deadline_;
  }

  // In a configuration not scanned yet: linearizes the first candidate the model lets us
  // place eagerly, if any; if that configuration was explored already, backtracks.
  Move PlaceEagerly() {
    for (int k = next_[head_]; k != kNil && node_is_call_[k]; k = next_[k]) {
      int op = node_op_[k];
      if (pending_before_[op] > 0) continue;
      if (!LinearizeEagerly(model_, state_, ops_[op].Input, ops_[op].Output)) continue;
      auto [legal, next] = model_.Step(state_, ops_[op].Input, ops_[op].Output);
      if (!legal) continue;
      if (Push(op, std::move(next), /*forced=*/true)) {
        fresh_ = true;
        return Move::kMoved;
      }
      return Backtrack() ? Move::kMoved : Move::kExhausted;
    }
    return Move::kNone;
  }

  // Tries the candidate at node_: linearizes it if legal and new, else moves past it. At
  // the first return (no candidate left) backtracks. Returns false when nothing is left
  // to undo.
  bool TryCandidate() {
    if (!node_is_call_[node_]) return Backtrack();
    int op = node_op_[node_];
    if (pending_before_[op] == 0) {
      auto [legal, next] = model_.Step(state_, ops_[op].Input, ops_[op].Output);
      if (legal && Push(op, std::move(next), /*forced=*/false)) {
        fresh_ = true;
        return true;
      }
    }
    node_ = next_[node_];
    return true;
  }

  // Linearizes op (legal, leading to next) unless the resulting configuration was explored
  // already. Returns whether it did.
  bool Push(int op, State next, bool forced) {
    uint32_t new_high = std::max<uint32_t>(high_, op + 1);
    uint64_t new_hash = hash_ ^ zobrist_[op];
    holes_.clear();
    for (int k = next_[head_]; k != kNil && node_is_call_[k]; k = next_[k]) {
      int o = node_op_[k];
      if (o != op && static_cast<uint32_t>(o) < new_high) holes_.push_back(o);
    }
    if (!CacheInsert(new_hash, new_high, next)) return false;
    stack_.push_back(Frame{op, std::move(state_), forced, high_, hash_});
    Lift(op);
    state_ = std::move(next);
    high_ = new_high;
    hash_ = new_hash;
    return true;
  }

  // Undoes linearizations until one that was a choice, and resumes the scan after it.
  // Returns false when nothing is left to undo: the partition is not linearizable.
  bool Backtrack() {
    RecordStack();
    for (;;) {
      if (stack_.empty()) return false;
      Frame f = std::move(stack_.back());
      stack_.pop_back();
      Unlift(f.op);
      state_ = std::move(f.state_before);
      high_ = f.high_before;
      hash_ = f.hash_before;
      if (!f.forced) {
        node_ = next_[call_node_[f.op]];
        return true;
      }
      // The operation was placed because placing it could not hurt, so this
      // configuration fails as a whole: undo the one before it too.
    }
  }

  // The outcome for result: the linearization found, or the partial ones recorded.
  SearchOutcome Finish(CheckResult result) {
    SearchOutcome out;
    out.result = result;
    if (result == CheckResult::kOk) {
      std::vector<int> order;
      order.reserve(stack_.size());
      for (const Frame& f : stack_) order.push_back(f.op);
      out.linearizations.push_back(std::move(order));
      return out;
    }
    if (result == CheckResult::kUnknown) RecordStack();
    out.linearizations = TakeRecorded();
    return out;
  }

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
    CacheEntry c{
        hash,       high, static_cast<uint32_t>(hole_pool_.size()), static_cast<uint32_t>(holes_.size()),
        it->second, state};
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
  State state_{};      // after the operations on the stack
  uint32_t high_ = 0;  // one more than the highest operation index linearized
  uint64_t hash_ = 0;  // of the set of operations linearized
  bool fresh_ = true;  // the current configuration has not been scanned yet
  int node_ = kNil;    // the candidate to try next
  uint64_t iterations_ = 0;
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

}  // namespace internal
}  // namespace linearizability

#endif  // LINEARIZABILITY_SEARCH_H_
