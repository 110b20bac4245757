// The checker's templates: the check of one partition and the parallel check of a whole
// history. Included by linearizability.h; not meant to be included on its own.
#ifndef LINEARIZABILITY_CHECK_H_
#define LINEARIZABILITY_CHECK_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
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

// Operations of ops (sorted by call time) that must each come before the next, and the last
// before the first, by real time (a before b when a returned before b was called) or by the
// precedence facts; empty when some order respects both. Time O((n + facts) log n).
//
// Taking, as long as one is left, any operation that nothing left must precede gives such an
// order whenever one exists: what is left keeps every order it had. When none can be taken,
// every operation left has a predecessor left (the one that returns first precedes every
// operation called after it returned; one called before that waits for a fact), and walking
// back from predecessor to predecessor must come round: that is the cycle.
template <class Op>
std::vector<int> OrderCycle(const std::vector<Op>& ops, const Successors& successors) {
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
    if (ready.empty()) {
      // Stuck. One predecessor left for each operation left: by a fact, else by real time.
      const size_t first = by_return[first_return].second;
      std::vector<int> pred(n, -1);
      for (size_t a = 0; a < n; ++a) {
        if (done[a]) continue;
        for (size_t k = successors.start[a]; k < successors.start[a + 1]; ++k) {
          int b = successors.succ[k];
          if (!done[b]) pred[b] = static_cast<int>(a);
        }
      }
      std::vector<int> walk;
      std::vector<int> seen_at(n, -1);
      int x = static_cast<int>(first);
      while (seen_at[x] < 0) {
        seen_at[x] = static_cast<int>(walk.size());
        walk.push_back(x);
        x = pred[x] >= 0 ? pred[x] : static_cast<int>(first);
      }
      // walk[seen_at[x] ..] goes backwards in time: reverse it, then start at the operation
      // called first.
      std::vector<int> cycle(walk.rbegin(), walk.rend() - seen_at[x]);
      std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
      return cycle;
    }
    size_t op = ready.back();
    ready.pop_back();
    done[op] = 1;
    for (size_t k = successors.start[op]; k < successors.start[op + 1]; ++k) {
      size_t next = static_cast<size_t>(successors.succ[k]);
      if (--pending[next] == 0 && next < called) ready.push_back(next);
    }
  }
  return {};
}

// Whether some order of ops (sorted by call time) respects both real time and the precedence
// facts.
template <class Op>
bool OrderExists(const std::vector<Op>& ops, const Successors& successors) {
  return OrderCycle(ops, successors).empty();
}

// One partition sorted by call time, with the model's precedence facts and the operations it
// never accepts, on the sorted positions.
template <class M>
struct SortedPartition {
  std::vector<Operation<typename M::Input, typename M::Output>> ops;
  std::vector<std::pair<size_t, size_t>> before;
  std::vector<int> never_legal;  // ascending
};

// Takes the operations out of part, sorted by call time (in place, so that no second copy of
// the partition is ever held).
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
  std::vector<size_t> never = NeverLegal(model, part);
  std::vector<size_t> rank(n);  // rank[i]: the sorted position of part[i]
  for (size_t k = 0; k < n; ++k) rank[by_call[k]] = k;
  // Each cycle of the permutation moves its operations one step along it.
  for (size_t start = 0; start < n; ++start) {
    if (by_call[start] == start) continue;
    auto held = std::move(part[start]);
    size_t at = start;
    while (by_call[at] != start) {
      size_t from = by_call[at];
      part[at] = std::move(part[from]);
      by_call[at] = at;
      at = from;
    }
    part[at] = std::move(held);
    by_call[at] = at;
  }
  sorted.ops = std::move(part);
  for (auto& [a, b] : sorted.before) {
    if (a < n && b < n) {
      a = rank[a];
      b = rank[b];
    }
  }
  for (size_t i : never) {
    if (i < n) sorted.never_legal.push_back(static_cast<int>(rank[i]));
  }
  std::sort(sorted.never_legal.begin(), sorted.never_legal.end());
  sorted.never_legal.erase(std::unique(sorted.never_legal.begin(), sorted.never_legal.end()),
                           sorted.never_legal.end());
  return sorted;
}

// What the check of one partition found: the search's outcome, and for a partition found not
// linearizable how, with the operations that show it.
struct PartitionOutcome {
  SearchOutcome search;
  Diagnosis how = Diagnosis::kNone;
  std::vector<int> culprits;  // kNeverLegal, kOrderCycle: what PartitionInfo::Unplaceable gets
};

// How long the search for the page's partial linearizations may take, once a partition is
// known not to be linearizable: they only illustrate a verdict already given.
inline constexpr util::Duration kIllustrationTime = std::chrono::milliseconds(200);

// What a search keeps besides the verdict.
enum class Keep {
  kVerdict,         // nothing
  kLinearizations,  // the partial linearizations the search found
  kIllustration,    // those, and for a partition found not linearizable partial
                    // linearizations that go as far as the model alone allows within
                    // kIllustrationTime (for the page)
};

// Checks one sorted partition: first the two questions that take linear time (an operation
// never legal; no order at all), then the search.
template <class M>
PartitionOutcome SearchPartition(const M& model, const SortedPartition<M>& p, const std::atomic<bool>* stop,
                                 util::TimePoint deadline, MemoryBudget* budget, Keep keep) {
  const bool record = keep != Keep::kVerdict;
  PartitionOutcome out;
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  if (stopped()) {
    out.search = SearchOutcome{CheckResult::kUnknown, Interruption::kStopped, {}};
    return out;
  }
  if (!p.never_legal.empty()) {
    out.how = Diagnosis::kNeverLegal;
    out.culprits = p.never_legal;
  } else if (!p.before.empty()) {
    out.culprits = OrderCycle(p.ops, Successors(p.ops.size(), p.before));
    if (!out.culprits.empty()) out.how = Diagnosis::kOrderCycle;
  }
  if (out.how != Diagnosis::kNone) {
    out.search.result = CheckResult::kIllegal;
  } else {
    out.search = Search<M>(model, p.ops, p.before, stop, deadline, budget, record).Run();
    if (out.search.result == CheckResult::kIllegal) out.how = Diagnosis::kSearch;
  }
  if (keep == Keep::kIllustration && out.search.result == CheckResult::kIllegal &&
      (out.how != Diagnosis::kSearch || !p.before.empty())) {
    // Either no search ran, or the precedence facts stopped the longest partial
    // linearization short of what the model alone accepts (an operation held back by one
    // that can never be placed). For the page, search on the model alone, briefly, and keep
    // the longer partial linearizations.
    util::TimePoint until = std::min(deadline, util::Now() + kIllustrationTime);
    SearchOutcome display = Search<M>(model, p.ops, {}, stop, until, budget, /*record=*/true).Run();
    if (!display.linearizations.empty() &&
        (out.search.linearizations.empty() ||
         display.linearizations[0].size() > out.search.linearizations[0].size())) {
      out.search.linearizations = std::move(display.linearizations);
    }
  }
  return out;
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

inline LimitReached LimitOf(Interruption i) {
  switch (i) {
    case Interruption::kTime:
      return LimitReached::kTime;
    case Interruption::kMemory:
      return LimitReached::kMemory;
    default:
      return LimitReached::kNone;
  }
}

// Fills info (its name aside) with what the page shows of one partition.
template <class M>
void DescribePartitionInfo(const M& model, size_t index, const SortedPartition<M>& sorted,
                           PartitionOutcome outcome, PartitionInfo* info) {
  info->Index = static_cast<int>(index);
  info->Result = outcome.search.result;
  info->InitialState = internal::DescribeState(model, model.Init());
  info->Operations.reserve(sorted.ops.size());
  for (const auto& op : sorted.ops) {
    info->Operations.push_back(OperationInfo{op.ClientId, op.Call, std::max(op.Call, op.Return),
                                             model.DescribeOperation(op.Input, op.Output),
                                             internal::Outcome(model, op.Input, op.Output)});
  }
  DescribeLinearizations(model, sorted.ops, std::move(outcome.search.linearizations), info);
  if (outcome.search.result == CheckResult::kIllegal) {
    info->How = outcome.how;
    info->Unplaceable = outcome.how == Diagnosis::kSearch ? Unplaceable(sorted.ops, *info) : outcome.culprits;
  } else if (outcome.search.result == CheckResult::kUnknown) {
    info->Limit = LimitOf(outcome.search.interruption);
  }
}

// The verdict over all partitions: not linearizable if any is not, else unknown if any is
// unknown (with the limit that ended it, memory before time), else linearizable.
inline std::pair<CheckResult, LimitReached> Verdict(const std::vector<PartitionOutcome>& outcomes) {
  CheckResult verdict = CheckResult::kOk;
  LimitReached limit = LimitReached::kNone;
  for (const PartitionOutcome& po : outcomes) {
    const SearchOutcome& o = po.search;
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

// After the search of a partition come steps that take time linear in its size (describing
// every operation for the page). So that the whole check ends at its deadline, each search
// ends early by an estimate of that time: a multiple of what partitioning the history took
// per operation (work of the same kind, on this machine, under its present load), times the
// operations of the partition; at most half the limit.
struct SearchDeadlines {
  SearchDeadlines(util::TimePoint start, util::TimePoint check_deadline, util::Duration partitioning,
                  size_t operations)
      : deadline(check_deadline),
        half_limit((check_deadline - start) / 2),
        per_operation(4 * partitioning / std::max<size_t>(operations, 1)) {}

  util::TimePoint For(size_t partition_size) const {
    if (deadline == util::TimePoint::max()) return deadline;
    return deadline - std::min<util::Duration>(per_operation * partition_size, half_limit);
  }

  util::TimePoint deadline;
  util::Duration half_limit;
  util::Duration per_operation;
};

// Checks history; with detail set, describes for the page the partitions it asks for. With
// release set (history itself), frees the history once it is partitioned.
template <class M>
std::pair<CheckResult, LinearizationInfo> Check(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    const CheckLimits& limits, std::optional<Detail> detail,
    std::vector<Operation<typename M::Input, typename M::Output>>* release = nullptr) {
  util::TimePoint start = util::Now();
  util::TimePoint deadline =
      limits.timeout > std::chrono::nanoseconds::zero() ? start + limits.timeout : util::TimePoint::max();
  auto parts = model.Partition(history);
  const size_t operations = history.size();
  if (release != nullptr) std::vector<Operation<typename M::Input, typename M::Output>>().swap(*release);
  const SearchDeadlines deadlines(start, deadline, util::Now() - start, operations);
  const size_t n = parts.size();
  // Largest first, so that the longest searches start early.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return parts[a].size() > parts[b].size(); });
  std::vector<SortedPartition<M>> sorted(n);
  std::vector<PartitionOutcome> outcomes(n);
  std::vector<std::optional<PartitionInfo>> infos(detail ? n : 0);
  std::atomic<bool> stop{false};
  std::atomic<int> first_illegal{-1};
  MemoryBudget budget(limits.memory);
  // Describes partition i now if the detail asked for does not depend on the verdict.
  auto describe_now = [&](size_t i) {
    return *detail == Detail::kAll ||
           (*detail == Detail::kIllegalOnly && outcomes[i].search.result == CheckResult::kIllegal);
  };
  auto describe = [&](size_t i, std::string name) {
    infos[i].emplace();
    infos[i]->Name = std::move(name);
    DescribePartitionInfo(model, i, sorted[i], std::move(outcomes[i]), &*infos[i]);
  };
  std::vector<std::string> names(detail ? n : 0);
  const Keep keep = !detail                           ? Keep::kVerdict
                    : *detail == Detail::kIllegalOnly ? Keep::kLinearizations
                                                      : Keep::kIllustration;
  RunParallel(n, [&](size_t k) {
    size_t i = order[k];
    if (detail) names[i] = internal::DescribePartition(model, parts[i], i);
    sorted[i] = SortByCall(model, parts[i]);
    outcomes[i] =
        SearchPartition(model, sorted[i], &stop, deadlines.For(sorted[i].ops.size()), &budget, keep);
    if (outcomes[i].search.result == CheckResult::kIllegal) {
      int none = -1;
      first_illegal.compare_exchange_strong(none, static_cast<int>(i));
      stop.store(true, std::memory_order_relaxed);
    }
    // What is described now, or never, is dropped but for what the verdict needs.
    const Interruption interruption = outcomes[i].search.interruption;
    const CheckResult result = outcomes[i].search.result;
    const bool now = detail && describe_now(i);
    if (now) describe(i, std::move(names[i]));
    if (!detail || now || *detail == Detail::kIllegalOnly) {
      sorted[i] = SortedPartition<M>{};
      outcomes[i].search = SearchOutcome{result, interruption, {}};
    }
  });
  auto [verdict, limit] = Verdict(outcomes);
  if (detail && *detail == Detail::kAllIfIllegal && verdict == CheckResult::kIllegal) {
    RunParallel(n, [&](size_t i) { describe(i, std::move(names[i])); });
  }
  LinearizationInfo info;
  std::vector<PartitionInfo> described;
  for (auto& p : infos) {
    if (!p) continue;
    if (p->Result == CheckResult::kUnknown && p->Limit == LimitReached::kNone)
      p->StoppedBy = first_illegal.load();
    described.push_back(std::move(*p));
  }
  info.SetPartitions(std::move(described));
  info.SetLimit(limit);
  return {verdict, std::move(info)};
}

}  // namespace internal

// What the page needs to draw history without checking it (a history cut short by a failure
// elsewhere, whose operations still under way are missing): every partition, each marked
// unchecked.
template <class M>
LinearizationInfo DescribeUnchecked(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history) {
  auto parts = model.Partition(history);
  std::vector<PartitionInfo> described(parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    described[i].Name = internal::DescribePartition(model, parts[i], i);
    internal::SortedPartition<M> sorted = internal::SortByCall(model, parts[i]);
    internal::PartitionOutcome outcome;
    outcome.search.result = CheckResult::kUnknown;
    internal::DescribePartitionInfo(model, i, sorted, std::move(outcome), &described[i]);
    described[i].Checked = false;
  }
  LinearizationInfo info;
  info.SetPartitions(std::move(described));
  return info;
}

// Checks history against model within limits. Returns the verdict and what the page needs to
// draw the history (for an unknown verdict, also which limit was reached), for the partitions
// detail names. May be called from any thread; runs the partitions on up to ProcessorCount()
// threads and stops them all at a limit or as soon as one partition is found not
// linearizable.
//
// A history is linearizable when the model can execute every operation atomically at some
// instant of its interval [Call, Return], in an order that respects real time, with every step
// legal. Each partition is first asked two questions that take time linear in its size (is
// there an operation the model accepts in no state the partition can reach? do real time and
// the model's order facts admit any order at all?), and only then searched depth first over
// linearization orders (Wing and Gong's search, with Lowe's just-in-time linearization and a
// cache of explored configurations: the operations linearized so far with the model state they
// lead to). So a history that is plainly illegal is called so at once, however many concurrent
// operations would make the search long.
template <class M>
std::pair<CheckResult, LinearizationInfo> CheckOperationsVerbose(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    const CheckLimits& limits, Detail detail = Detail::kAll) {
  return internal::Check(model, history, limits, detail);
}

// The same, taking the history: it is freed once partitioned, so that the check never holds
// two copies of it.
template <class M>
std::pair<CheckResult, LinearizationInfo> CheckOperationsVerbose(
    const M& model, std::vector<Operation<typename M::Input, typename M::Output>>&& history,
    const CheckLimits& limits, Detail detail = Detail::kAll) {
  return internal::Check(model, history, limits, detail, &history);
}

// The same with a time limit (zero or less: none) and the default memory bound.
template <class M>
std::pair<CheckResult, LinearizationInfo> CheckOperationsVerbose(
    const M& model, const std::vector<Operation<typename M::Input, typename M::Output>>& history,
    std::chrono::nanoseconds timeout, Detail detail = Detail::kAll) {
  return internal::Check(model, history, CheckLimits{timeout}, detail);
}

// The verdict alone, without the information for the page.
template <class M>
CheckResult CheckOperations(const M& model,
                            const std::vector<Operation<typename M::Input, typename M::Output>>& history,
                            const CheckLimits& limits) {
  return internal::Check(model, history, limits, std::nullopt).first;
}

template <class M>
CheckResult CheckOperations(const M& model,
                            const std::vector<Operation<typename M::Input, typename M::Output>>& history,
                            std::chrono::nanoseconds timeout) {
  return internal::Check(model, history, CheckLimits{timeout}, std::nullopt).first;
}

}  // namespace linearizability

#endif  // LINEARIZABILITY_CHECK_H_
