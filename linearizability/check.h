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
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"
#include "linearizability/parallel.h"
#include "linearizability/search.h"
#include "util/clock.h"
#include "util/describe.h"
#include "util/textform.h"

namespace linearizability {
namespace internal {

// Whether some order of ops (sorted by call time) respects both real time (a before b when a
// returned before b was called) and the precedence facts, in time O((n + facts) log n).
// Taking, as long as one is left, any operation that nothing left must precede gives such an
// order whenever one exists: what is left keeps every order it had.
template <class Op>
bool OrderExists(const std::vector<Op>& ops, const Successors& successors) {
  const size_t n = ops.size();
  std::vector<std::pair<int64_t, size_t>> by_return(n);  // (return, operation)
  for (size_t i = 0; i < n; ++i) by_return[i] = {std::max(ops[i].Call, ops[i].Return), i};
  std::sort(by_return.begin(), by_return.end());
  std::vector<int> pending = successors.predecessors;
  std::vector<char> done(n, 0);
  std::vector<size_t> ready;  // called before every return left, and no predecessor left
  size_t called = 0;          // ops[0 .. called) were called before every return left
  size_t first_return = 0;    // in by_return: the first operation not taken
  for (size_t taken = 0; taken < n; ++taken) {
    while (done[by_return[first_return].second]) ++first_return;
    int64_t earliest_return = by_return[first_return].first;
    for (; called < n && ops[called].Call <= earliest_return; ++called) {
      if (pending[called] == 0) ready.push_back(called);
    }
    if (ready.empty()) return false;
    size_t op = ready.back();
    ready.pop_back();
    done[op] = 1;
    for (size_t k = successors.start[op]; k < successors.start[op + 1]; ++k) {
      size_t next = static_cast<size_t>(successors.succ[k]);
      if (--pending[next] == 0 && next < called) ready.push_back(next);
    }
  }
  return true;
}

// One partition sorted by call time, with the model's precedence facts on the sorted
// positions.
template <class M>
struct SortedPartition {
  std::vector<Operation<typename M::Input, typename M::Output>> ops;
  std::vector<std::pair<size_t, size_t>> before;
};

// Takes the operations out of part, sorted by call time.
template <class M>
SortedPartition<M> SortByCall(const M& model,
                              std::vector<Operation<typename M::Input, typename M::Output>>& part) {
  const size_t n = part.size();
  std::vector<size_t> by_call(n);
  std::iota(by_call.begin(), by_call.end(), 0);
  std::stable_sort(by_call.begin(), by_call.end(),
                   [&](size_t a, size_t b) { return part[a].Call < part[b].Call; });
  SortedPartition<M> sorted;
  sorted.before = Precedence(model, part);
  std::vector<size_t> rank(n);  // rank[i]: the sorted position of part[i]
  sorted.ops.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    rank[by_call[k]] = k;
    sorted.ops.push_back(std::move(part[by_call[k]]));
  }
  for (auto& [a, b] : sorted.before) {
    if (a < n && b < n) {
      a = rank[a];
      b = rank[b];
    }
  }
  return sorted;
}

// Searches one sorted partition. When the search is cut short by a limit, decides from real
// time and the precedence facts alone if they admit no order. With record set, the partial
// linearizations of an illegal partition go as far as the model alone allows.
template <class M>
SearchOutcome SearchPartition(const M& model, const SortedPartition<M>& p, const std::atomic<bool>* stop,
                              util::TimePoint deadline, MemoryBudget* budget, bool record) {
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  if (stopped()) return SearchOutcome{CheckResult::kUnknown, Interruption::kStopped, {}};
  SearchOutcome outcome = Search<M>(model, p.ops, p.before, stop, deadline, budget, record).Run();
  if (outcome.result == CheckResult::kUnknown && !p.before.empty() && !stopped() &&
      !OrderExists(p.ops, Successors(p.ops.size(), p.before))) {
    outcome.result = CheckResult::kIllegal;
  }
  if (record && outcome.result == CheckResult::kIllegal && !p.before.empty()) {
    // The precedence facts can stop the longest partial linearization short of what the
    // model alone accepts (an operation blocked by one that can never be placed). For the
    // page, search again on the model alone and keep the longer partial linearizations.
    SearchOutcome display = Search<M>(model, p.ops, {}, stop, deadline, budget, /*record=*/true).Run();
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

// Fills info (its name aside) with what the page shows of one partition.
template <class M>
void DescribePartitionInfo(const M& model, size_t index, const SortedPartition<M>& sorted,
                           SearchOutcome outcome, PartitionInfo* info) {
  info->Index = static_cast<int>(index);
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

// Checks one partition, taking its operations; with info set, fills it for the page. Once stop is set
// (another partition settled the verdict) a partition not yet searched is only described. Returns the verdict
// and what interrupted the search (the linearizations are in info).
template <class M>
SearchOutcome CheckPartition(const M& model,
                             std::vector<Operation<typename M::Input, typename M::Output>>& part,
                             size_t index, const std::atomic<bool>* stop, util::TimePoint deadline,
                             MemoryBudget* budget, PartitionInfo* info) {
  if (info != nullptr) info->Name = internal::DescribePartition(model, part, index);
  SortedPartition<M> sorted = SortByCall(model, part);
  SearchOutcome outcome = SearchPartition(model, sorted, stop, deadline, budget, info != nullptr);
  SearchOutcome summary{outcome.result, outcome.interruption, {}};
  if (info != nullptr) DescribePartitionInfo(model, index, sorted, std::move(outcome), info);
  return summary;
}

// The verdict over all partitions: not linearizable if any is not, else unknown if any is
// unknown (with the limit that ended it, memory before time), else linearizable.
inline std::pair<CheckResult, LimitReached> Verdict(const std::vector<SearchOutcome>& outcomes) {
  CheckResult verdict = CheckResult::kOk;
  LimitReached limit = LimitReached::kNone;
  for (const SearchOutcome& o : outcomes) {
    if (o.result == CheckResult::kIllegal) return {CheckResult::kIllegal, LimitReached::kNone};
    if (o.result != CheckResult::kUnknown) continue;
    verdict = CheckResult::kUnknown;
    if (o.interruption == Interruption::kMemory) {
      limit = LimitReached::kMemory;
    } else if (o.interruption == Interruption::kTime && limit == LimitReached::kNone) {
      limit = LimitReached::kTime;
    }
  }
  return {verdict, limit};
}

// After the search of a partition come steps that take time linear in its size (the order
// check, describing every operation for the page). So that the whole check ends at its
// deadline, each search ends early by an estimate of that time: a multiple of what
// partitioning the history took per operation (work of the same kind, on this machine, under
// its present load), times the operations of the partition; at most half the limit.
struct SearchDeadlines {
  SearchDeadlines(util::TimePoint start, util::TimePoint deadline, util::Duration partitioning,
                  size_t operations)
      : deadline(deadline),
        half_limit((deadline - start) / 2),
        per_operation(4 * partitioning / std::max<size_t>(operations, 1)) {}

  util::TimePoint For(size_t partition_size) const {
    if (deadline == util::TimePoint::max()) return deadline;
    return deadline - std::min<util::Duration>(per_operation * partition_size, half_limit);
  }

  util::TimePoint deadline;
  util::Duration half_limit;
  util::Duration per_operation;
};

template <class M>
std::pair<CheckResult, LinearizationInfo> Check(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    const CheckLimits& limits, bool verbose) {
  util::TimePoint start = util::Now();
  util::TimePoint deadline =
      limits.timeout > std::chrono::nanoseconds::zero() ? start + limits.timeout : util::TimePoint::max();
  auto parts = model.Partition(history);
  const SearchDeadlines deadlines(start, deadline, util::Now() - start, history.size());
  // Largest first, so that the longest searches start early.
  std::vector<size_t> order(parts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return parts[a].size() > parts[b].size(); });
  std::vector<SearchOutcome> outcomes(parts.size());
  std::vector<PartitionInfo> infos(verbose ? parts.size() : 0);
  std::atomic<bool> stop{false};
  MemoryBudget budget(limits.memory);
  RunParallel(parts.size(), [&](size_t k) {
    size_t i = order[k];
    outcomes[i] = CheckPartition(model, parts[i], i, &stop, deadlines.For(parts[i].size()), &budget,
                                 verbose ? &infos[i] : nullptr);
    if (outcomes[i].result == CheckResult::kIllegal) stop.store(true, std::memory_order_relaxed);
  });
  auto [verdict, limit] = Verdict(outcomes);
  LinearizationInfo info;
  info.SetPartitions(std::move(infos));
  info.SetLimit(limit);
  return {verdict, std::move(info)};
}

}  // namespace internal

// Checks history against model within limits. Returns the verdict and what the page needs to
// draw the history (for an unknown verdict, also which limit was reached). May be called
// from any thread; runs the partitions on up to ProcessorCount() threads and stops them all
// at a limit or as soon as one partition is found not linearizable.
template <class M>
std::pair<CheckResult, LinearizationInfo> CheckOperationsVerbose(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    const CheckLimits& limits) {
  return internal::Check(model, history, limits, /*verbose=*/true);
}

// The same with a time limit (zero or less: none) and the default memory bound.
template <class M>
std::pair<CheckResult, LinearizationInfo> CheckOperationsVerbose(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    std::chrono::nanoseconds timeout) {
  return internal::Check(model, history, CheckLimits{timeout}, /*verbose=*/true);
}

// The verdict alone, without the information for the page.
template <class M>
CheckResult CheckOperations(const M& model,
                            const std::vector<Operation<typename M::Input, typename M::Output>>& history,
                            const CheckLimits& limits) {
  return internal::Check(model, history, limits, /*verbose=*/false).first;
}

template <class M>
CheckResult CheckOperations(const M& model,
                            const std::vector<Operation<typename M::Input, typename M::Output>>& history,
                            std::chrono::nanoseconds timeout) {
  return internal::Check(model, history, CheckLimits{timeout}, /*verbose=*/false).first;
}

}  // namespace linearizability

#endif  // LINEARIZABILITY_CHECK_H_
