// The checker's templates: the check of one partition and the parallel check of a whole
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
#include "linearizability/search.h"
#include "util/clock.h"
#include "util/describe.h"
#include "util/gofmt.h"

namespace linearizability {
namespace internal {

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

// One partition sorted by call time, with the model's precedence facts on the sorted
// positions.
template <class M>
struct SortedPartition {
  std::vector<Operation<typename M::Input, typename M::Output>> ops;
  std::vector<std::pair<size_t, size_t>> before;
};

template <class M>
SortedPartition<M> SortByCall(const M& model,
                              const std::vector<Operation<typename M::Input, typename M::Output>>& part) {
  const size_t n = part.size();
  std::vector<size_t> by_call(n);
  std::iota(by_call.begin(), by_call.end(), 0);
  std::stable_sort(by_call.begin(), by_call.end(),
                   [&](size_t a, size_t b) { return part[a].Call < part[b].Call; });
  SortedPartition<M> sorted;
  std::vector<size_t> rank(n);  // rank[i]: the sorted position of part[i]
  sorted.ops.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    rank[by_call[k]] = k;
    sorted.ops.push_back(part[by_call[k]]);
  }
  sorted.before = Precedence(model, part);
  for (auto& [a, b] : sorted.before) {
    if (a < n && b < n) {
      a = rank[a];
      b = rank[b];
    }
  }
  return sorted;
}

// Searches one sorted partition. When the search runs out of time, decides from real time
// and the precedence facts alone if they admit no order. With record set, the partial
// linearizations of an illegal partition go as far as the model alone allows.
template <class M>
SearchOutcome SearchPartition(const M& model, const SortedPartition<M>& p, const std::atomic<bool>* stop,
                              util::TimePoint deadline, bool record) {
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  if (stopped()) return SearchOutcome{};
  Search<M> search(model, p.ops, p.before, stop, deadline, record);
  SearchOutcome outcome = search.Run();
  if (outcome.result == CheckResult::kUnknown && !p.before.empty() && !stopped()) {
    // Out of time. If real time and the facts alone admit no order, the verdict is known
    // all the same (this takes linear time).
    OrderOnly<M> order_only;
    Search<OrderOnly<M>> order(order_only, p.ops, p.before, nullptr, util::TimePoint::max(),
                               /*record=*/false);
    if (order.Run().result == CheckResult::kIllegal) outcome.result = CheckResult::kIllegal;
  }
  if (record && outcome.result == CheckResult::kIllegal && !p.before.empty()) {
    // The precedence facts can stop the longest partial linearization short of what the
    // model alone accepts (an operation blocked by one that can never be placed). For the
    // page, search again on the model alone and keep the longer partial linearizations.
    Search<M> plain(model, p.ops, {}, stop, deadline, /*record=*/true);
    SearchOutcome display = plain.Run();
    if (!display.linearizations.empty() &&
        (outcome.linearizations.empty() ||
         display.linearizations[0].size() > outcome.linearizations[0].size())) {
      outcome.linearizations = std::move(display.linearizations);
    }
  }
  return outcome;
}

// The page's view of the linearizations found: the state after each step, and for each
// operation the longest linearization through it.
template <class M>
void DescribeLinearizations(const M& model,
                            const std::vector<Operation<typename M::Input, typename M::Output>>& ops,
                            std::vector<std::vector<int>> linearizations, PartitionInfo* info) {
  info->LongestThrough.assign(ops.size(), -1);
  for (auto& order : linearizations) {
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
}

// What could come next after the longest partial linearization: the operations not in it
// whose call is no later than the first return among them.
template <class Op>
std::vector<int> Unplaceable(const std::vector<Op>& ops, const PartitionInfo& info) {
  const size_t n = ops.size();
  std::vector<char> placed(n, 0);
  if (!info.Linearizations.empty()) {
    for (int op : info.Linearizations[0].Ops) placed[op] = 1;
  }
  int64_t first_return = INT64_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (!placed[i]) first_return = std::min(first_return, std::max(ops[i].Call, ops[i].Return));
  }
  std::vector<int> unplaceable;
  for (size_t i = 0; i < n; ++i) {
    if (!placed[i] && ops[i].Call <= first_return) unplaceable.push_back(static_cast<int>(i));
  }
  return unplaceable;
}

// Fills info with what the page shows of one partition.
template <class M>
void DescribePartitionInfo(const M& model,
                           const std::vector<Operation<typename M::Input, typename M::Output>>& part,
                           size_t index, const SortedPartition<M>& sorted, SearchOutcome outcome,
                           PartitionInfo* info) {
  info->Index = static_cast<int>(index);
  info->Name = internal::DescribePartition(model, part, index);
  info->Result = outcome.result;
  info->InitialState = internal::DescribeState(model, model.Init());
  info->Operations.reserve(sorted.ops.size());
  for (const auto& op : sorted.ops) {
    info->Operations.push_back(OperationInfo{op.ClientId, op.Call, std::max(op.Call, op.Return),
                                             model.DescribeOperation(op.Input, op.Output),
                                             internal::Outcome(model, op.Input, op.Output)});
  }
  DescribeLinearizations(model, sorted.ops, std::move(outcome.linearizations), info);
  if (outcome.result == CheckResult::kIllegal) info->Unplaceable = Unplaceable(sorted.ops, *info);
}

// Checks one partition; with info set, fills it for the page. Once stop is set (another
// partition settled the verdict) a partition not yet searched is only described.
template <class M>
CheckResult CheckPartition(const M& model,
                           const std::vector<Operation<typename M::Input, typename M::Output>>& part,
                           size_t index, const std::atomic<bool>* stop, util::TimePoint deadline,
                           PartitionInfo* info) {
  SortedPartition<M> sorted = SortByCall(model, part);
  SearchOutcome outcome = SearchPartition(model, sorted, stop, deadline, info != nullptr);
  CheckResult result = outcome.result;
  if (info != nullptr) DescribePartitionInfo(model, part, index, sorted, std::move(outcome), info);
  return result;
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
    CheckResult r = CheckPartition(model, parts[i], i, &stop, deadline, verbose ? &infos[i] : nullptr);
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
CheckResult CheckOperations(const M& model,
                            const std::vector<Operation<typename M::Input, typename M::Output>>& history,
                            std::chrono::nanoseconds timeout) {
  return internal::Check(model, history, timeout, /*verbose=*/false).first;
}

}  // namespace linearizability

#endif  // LINEARIZABILITY_CHECK_H_
