// The search over the linearizations of one partition, and the model hooks with their
// defaults. Included by check.h; not meant to be included on its own.
#ifndef LINEARIZABILITY_SEARCH_H_
#define LINEARIZABILITY_SEARCH_H_

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"
#include "util/clock.h"
#include "util/describe.h"
#include "util/sim/sim.h"
#include "util/splitmix64.h"
#include "util/textform.h"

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

template <class M>
std::vector<size_t> NeverLegal(const M& m,
                               const std::vector<Operation<typename M::Input, typename M::Output>>& p) {
  if constexpr (requires { m.NeverLegal(p); }) {
    return m.NeverLegal(p);
  } else {
    return {};
  }
}

// Bytes a state holds outside its own object (a long string's buffer, say), for the memory
// bound. Default: none.
template <class M>
size_t StateHeapBytes(const M& m, const typename M::State& s) {
  if constexpr (requires { m.StateHeapBytes(s); }) {
    return m.StateHeapBytes(s);
  } else {
    return 0;
  }
}

// The memory the searches of one check may keep, shared by the partitions searched side by
// side. Each search takes what it needs in chunks and gives it all back when it ends. Safe to
// call from any thread.
class MemoryBudget {
 public:
  // bytes == 0: unbounded.
  explicit MemoryBudget(size_t bytes) : unbounded_(bytes == 0), left_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes bytes, or nothing and returns false when fewer are left.
  bool Take(size_t bytes) {
    if (unbounded_) return true;
    size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) {
        exhausted_.store(true, std::memory_order_relaxed);
        return false;
      }
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t bytes) {
    if (!unbounded_) left_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Whether a Take was ever refused.
  bool Exhausted() const { return exhausted_.load(std::memory_order_relaxed); }

 private:
  const bool unbounded_;
  std::atomic<size_t> left_;
  std::atomic<bool> exhausted_{false};
};

// A growable array that never moves its elements, in chunks of 16, 32, ... up to 4096
// elements and then 4096 each: its memory grows with its size without a vector's doubling,
// which briefly needs three times the contents and copies them, and a small array stays
// small. Chunks are kept when elements are popped.
template <class T>
class ChunkedArray {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) {
    auto [c, o] = Locate(i);
    return chunks_[c][o];
  }
  const T& operator[](size_t i) const {
    auto [c, o] = Locate(i);
    return chunks_[c][o];
  }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // Drops the last element; its slot is reset to T{} so that what it held is freed, while the
  // chunk stays for the next push_back.
  void pop_back() { (*this)[--size_] = T{}; }
  // Bytes the next push_back allocates.
  size_t NextAllocation() const { return size_ < capacity_ ? 0 : ChunkSize(chunks_.size()) * sizeof(T); }
  void push_back(T v) {
    if (size_ == capacity_) {
      size_t n = ChunkSize(chunks_.size());
      chunks_.push_back(std::make_unique<T[]>(n));
      capacity_ += n;
    }
    (*this)[size_++] = std::move(v);
  }

 private:
  static constexpr int kFirstBits = 4;
  static constexpr int kLastBits = 12;
  // Elements in the chunks that double: 16 + 32 + ... + 4096.
  static constexpr size_t kDoubling = (size_t{1} << (kLastBits + 1)) - (size_t{1} << kFirstBits);

  static size_t ChunkSize(size_t chunk) {
    return size_t{1} << std::min<size_t>(kFirstBits + chunk, kLastBits);
  }
  static std::pair<size_t, size_t> Locate(size_t i) {
    if (i < kDoubling) {
      size_t j = i + (size_t{1} << kFirstBits);
      int bits = std::bit_width(j) - 1;
      return {static_cast<size_t>(bits - kFirstBits), j - (size_t{1} << bits)};
    }
    size_t k = i - kDoubling;
    return {kLastBits - kFirstBits + 1 + (k >> kLastBits), k & ((size_t{1} << kLastBits) - 1)};
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Pairs (a, b) of operation indices, a before b, as each operation's list of successors.
// Pairs out of range or of an operation with itself are left out.
struct Successors {
  Successors(size_t n, const std::vector<std::pair<size_t, size_t>>& before)
      : start(n + 1, 0), predecessors(n, 0) {
    for (const auto& [a, b] : before) {
      if (a < n && b < n && a != b) ++start[a + 1];
    }
    for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    succ.resize(start[n]);
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (const auto& [a, b] : before) {
      if (a < n && b < n && a != b) {
        succ[fill[a]++] = static_cast<int>(b);
        ++predecessors[b];
      }
    }
  }
  size_t Bytes() const {
    return start.capacity() * sizeof(size_t) + (succ.capacity() + predecessors.capacity()) * sizeof(int);
  }

  std::vector<size_t> start;  // op's successors: succ[start[op]] .. succ[start[op + 1] - 1]
  std::vector<int> succ;
  std::vector<int> predecessors;  // per operation: how many pairs name it second
};

// Why a search ended without an answer.
enum class Interruption { kNone, kStopped, kTime, kMemory };

// The outcome of searching one partition. Operation indices are positions in the partition
// sorted by call time.
struct SearchOutcome {
  CheckResult result = CheckResult::kUnknown;
  Interruption interruption = Interruption::kNone;  // for kUnknown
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
//
// Limits: the clock is read after every few thousand units of work (a unit is one event
// scanned or one operation copied), so the search ends soon after its deadline however wide
// the history; and every structure that grows with the search is charged to the budget, the
// search ending as soon as the budget refuses more.
template <class M>
class Search {
 public:
  using In = typename M::Input;
  using Out = typename M::Output;
  using State = typename M::State;
  using Op = Operation<In, Out>;

  // ops: sorted by call time. before: pairs (a, b) of indices into ops; a precedes b.
  // stop, deadline and budget end the search with kUnknown. The referenced objects outlive
  // this one.
  Search(const M& model, const std::vector<Op>& ops, const std::vector<std::pair<size_t, size_t>>& before,
         const std::atomic<bool>* stop, util::TimePoint deadline, MemoryBudget* budget, bool record)
      : model_(model),
        ops_(ops),
        stop_(stop),
        deadline_(deadline),
        budget_(budget),
        record_(record),
        successors_(ops.size(), before),
        pending_before_(successors_.predecessors) {
    BuildEventList();
    const size_t n = ops.size();
    zobrist_.resize(n);
    for (size_t i = 0; i < n; ++i)
      zobrist_[i] = util::SplitMix64Hash(static_cast<uint64_t>(i) * 2654435761u + 1);
    longest_through_.assign(n, 0);
    slots_.assign(kInitialSlots, kNil);
    Charge(successors_.Bytes() +
           (pending_before_.capacity() + node_op_.capacity() + call_node_.capacity() + ret_node_.capacity() +
            next_.capacity() + prev_.capacity() + slots_.capacity()) *
               sizeof(int) +
           node_is_call_.capacity() + zobrist_.capacity() * sizeof(uint64_t) +
           longest_through_.capacity() * sizeof(uint32_t));
  }
  ~Search() {
    if (budget_ != nullptr) budget_->Give(charged_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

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
  static constexpr size_t kMaxRecordedOps = 1'000'000;
  // Units of work between two reads of the clock (some tens of microseconds).
  static constexpr uint64_t kWorkBetweenClockReads = 1 << 14;
  // What those units count for on the simulated clock, which does not move while a thread
  // computes: so the time limit is a budget of work there, the same on every machine.
  static constexpr util::Duration kSimulatedTimeBetweenClockReads = util::microseconds(40);
  // The budget is taken in chunks of this many bytes, beyond a small allowance that every
  // search has, so that a small partition is never starved by large ones searched beside it.
  static constexpr size_t kChargeChunk = size_t{1} << 20;
  static constexpr size_t kUncharged = size_t{256} << 10;
  static constexpr size_t kInitialSlots = 16;

  // What one step of the search did.
  enum class Move {
    kMoved,      // linearized an operation or backtracked to an earlier choice
    kNone,       // nothing to do here
    kExhausted,  // nothing left to undo: no linearization exists
  };

  struct Frame {
    int op = 0;
    State state_before{};
    bool forced = false;  // placed without alternatives (LinearizeEagerly)
    uint32_t high_before = 0;
    uint64_t hash_before = 0;
  };
  struct CacheEntry {
    uint64_t hash = 0;
    uint64_t holes_begin = 0;  // in hole_pool_
    uint32_t holes_size = 0;
    uint32_t high = 0;
    State state{};
  };

  // The list of call and return events in time order; at equal times calls come first, so
  // operations that touch at one instant overlap.
  void BuildEventList() {
    const int n = static_cast<int>(ops_.size());
    head_ = 2 * n;
    struct Event {
      int64_t time;
      int kind;  // 0 call, 1 return
      int op;
    };
    std::vector<Event> events;
    events.reserve(2 * n);
    for (int i = 0; i < n; ++i) {
      events.push_back({ops_[i].Call, 0, i});
      events.push_back({std::max(ops_[i].Call, ops_[i].Return), 1, i});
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
  }

  // Ends the search when the budget has refused memory, the caller's stop flag is set, or
  // (read after every kWorkBetweenClockReads units of work) the deadline has passed.
  bool Interrupted() {
    ++work_;
    if (interruption_ != Interruption::kNone) return true;
    if (work_ < next_clock_read_) return false;
    next_clock_read_ = work_ + kWorkBetweenClockReads;
    util::SimAdvance(kSimulatedTimeBetweenClockReads);
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      interruption_ = Interruption::kStopped;
    } else if (util::Now() > deadline_) {
      interruption_ = Interruption::kTime;
    }
    return interruption_ != Interruption::kNone;
  }

  // Counts bytes the search now keeps, taking them from the budget; once the budget
  // refuses, the search ends at its next step.
  void Charge(size_t bytes) {
    used_ += bytes;
    if (used_ <= kUncharged + charged_ || budget_ == nullptr) return;
    size_t want = std::max(kChargeChunk, used_ - kUncharged - charged_);
    if (budget_->Take(want)) {
      charged_ += want;
    } else {
      interruption_ = Interruption::kMemory;
    }
  }
  size_t FrameBytes(const Frame& f) const { return StateHeapBytes(model_, f.state_before); }

  // In a configuration not scanned yet: linearizes the first candidate the model lets us
  // place eagerly, if any; if that configuration was explored already, backtracks.
  Move PlaceEagerly() {
    for (int k = next_[head_]; k != kNil && node_is_call_[k]; k = next_[k]) {
      ++work_;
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
    work_ += holes_.size();
    if (!CacheInsert(new_hash, new_high, next)) return false;
    Charge(stack_.NextAllocation());
    stack_.push_back(Frame{op, std::move(state_), forced, high_, hash_});
    Charge(FrameBytes(stack_.back()));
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
      if (stack_.size() == 0) return false;
      Frame f = std::move(stack_.back());
      stack_.pop_back();
      best_agrees_ = std::min(best_agrees_, stack_.size());
      used_ -= FrameBytes(f);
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
      for (size_t k = 0; k < stack_.size(); ++k) order.push_back(stack_[k].op);
      out.linearizations.push_back(std::move(order));
      return out;
    }
    if (result == CheckResult::kUnknown) {
      out.interruption = interruption_;
      RecordStack();
    }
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
    for (size_t i = successors_.start[op]; i < successors_.start[op + 1]; ++i) {
      --pending_before_[successors_.succ[i]];
    }
  }
  void Unlift(int op) {
    for (size_t i = successors_.start[op]; i < successors_.start[op + 1]; ++i) {
      ++pending_before_[successors_.succ[i]];
    }
    Relink(ret_node_[op]);
    Relink(call_node_[op]);
  }

  bool SameConfiguration(const CacheEntry& c, uint64_t hash, uint32_t high, const State& state) {
    if (c.hash != hash || c.high != high || c.holes_size != holes_.size()) return false;
    work_ += holes_.size();
    for (size_t i = 0; i < holes_.size(); ++i) {
      if (hole_pool_[c.holes_begin + i] != holes_[i]) return false;
    }
    return StatesEqual(model_, c.state, state);
  }

  // Adds the configuration (hash, high, holes_, state) to the cache. Returns false if an
  // equal one is there already. The cache is an open-addressing table of entry indices.
  bool CacheInsert(uint64_t hash, uint32_t high, const State& state) {
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (; slots_[i] != kNil; i = (i + 1) & mask) {
      ++work_;
      if (SameConfiguration(cache_[slots_[i]], hash, high, state)) return false;
    }
    Charge(cache_.NextAllocation());
    for (int h : holes_) {
      Charge(hole_pool_.NextAllocation());
      hole_pool_.push_back(h);
    }
    Charge(StateHeapBytes(model_, state));
    slots_[i] = static_cast<int>(cache_.size());
    cache_.push_back(CacheEntry{hash, hole_pool_.size() - holes_.size(), static_cast<uint32_t>(holes_.size()),
                                high, state});
    if (2 * cache_.size() > slots_.size()) GrowSlots();
    return true;
  }

  // Doubles the table. The old one is freed only after the new one is filled, so both are
  // charged while that happens.
  void GrowSlots() {
    Charge(2 * slots_.size() * sizeof(int));
    std::vector<int> slots(2 * slots_.size(), kNil);
    size_t mask = slots.size() - 1;
    for (size_t e = 0; e < cache_.size(); ++e) {
      size_t i = cache_[e].hash & mask;
      while (slots[i] != kNil) i = (i + 1) & mask;
      slots[i] = static_cast<int>(e);
    }
    work_ += cache_.size();
    used_ -= slots_.size() * sizeof(int);
    slots_ = std::move(slots);
  }

  // Keeps the current stack as a partial linearization if it is the longest seen, or the
  // longest seen through its last operation (within the bounds). The longest one shares its
  // first best_agrees_ operations with the stack, so only the rest is copied: each operation
  // pushed is copied at most once, and recording costs time linear in the search, however
  // deep the stack when it backtracks.
  void RecordStack() {
    if (!record_ || stack_.size() == 0) return;
    size_t len = stack_.size();
    if (len > best_.size()) {
      Charge((len - best_.size()) * sizeof(int));
      best_.resize(best_agrees_);
      work_ += len - best_agrees_;
      for (size_t k = best_agrees_; k < len; ++k) best_.push_back(stack_[k].op);
      best_agrees_ = len;
    }
    bool through = len > longest_through_[stack_.back().op] && recorded_.size() < kMaxRecorded &&
                   recorded_ops_ + len <= kMaxRecordedOps;
    if (!through) return;
    work_ += 2 * len;
    std::vector<int> order;
    order.reserve(len);
    for (size_t k = 0; k < len; ++k) order.push_back(stack_[k].op);
    for (int op : order) longest_through_[op] = std::max<uint32_t>(longest_through_[op], len);
    recorded_ops_ += len;
    recorded_.push_back(std::move(order));
    Charge(len * sizeof(int));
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
  MemoryBudget* const budget_;  // may be null: unbounded
  const bool record_;
  const Successors successors_;
  int head_ = 0;
  std::vector<int> node_op_;
  std::vector<char> node_is_call_;
  std::vector<int> call_node_, ret_node_;
  std::vector<uint64_t> zobrist_;

  // Search state.
  State state_{};      // after the operations on the stack
  uint32_t high_ = 0;  // one more than the highest operation index linearized
  uint64_t hash_ = 0;  // of the set of operations linearized
  bool fresh_ = true;  // the current configuration has not been scanned yet
  int node_ = kNil;    // the candidate to try next
  std::vector<int> next_, prev_;
  std::vector<int> pending_before_;  // per operation: predecessors not yet linearized
  ChunkedArray<Frame> stack_;
  std::vector<int> holes_;
  std::vector<int> slots_;  // of the cache: entry index or kNil; a power of two long
  ChunkedArray<CacheEntry> cache_;
  ChunkedArray<int> hole_pool_;

  // Limits.
  uint64_t work_ = 0;
  uint64_t next_clock_read_ = 0;  // the first step reads the clock
  size_t used_ = 0;               // bytes the search keeps (an estimate)
  size_t charged_ = 0;            // bytes taken from the budget
  Interruption interruption_ = Interruption::kNone;

  // Partial linearizations kept for the page.
  std::vector<int> best_;
  size_t best_agrees_ = 0;  // best_ and the stack hold the same first best_agrees_ operations
  std::vector<std::vector<int>> recorded_;
  size_t recorded_ops_ = 0;
  std::vector<uint32_t> longest_through_;
};

}  // namespace internal
}  // namespace linearizability

#endif  // LINEARIZABILITY_SEARCH_H_
