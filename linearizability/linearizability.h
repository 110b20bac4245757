// A linearizability checker for histories of operations on a concurrent object described by a
// model (the contract below), and the information its HTML visualizer draws.
#ifndef LINEARIZABILITY_LINEARIZABILITY_H_
#define LINEARIZABILITY_LINEARIZABILITY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace linearizability {

// The model a check runs against.
//
// A model M is a constant object with the types M::Input, M::Output and M::State and these
// const member functions, all of which must be safe to call from several threads at once:
//
//   std::vector<std::vector<Operation<Input, Output>>> Partition(
//       const std::vector<Operation<Input, Output>>& history) const;
//       // Independent sub-histories; each is checked on its own from Init().
//   State Init() const;
//   std::pair<bool, State> Step(const State&, const Input&, const Output&) const;
//       // Whether the operation may run in this state and answer Output, and the next state.
//   std::string DescribeOperation(const Input&, const Output&) const;
//
// and optionally (a default is used when absent):
//
//   bool Equal(const State&, const State&) const;        // default: deep equality
//   std::string DescribeState(const State&) const;       // default: "{field field}" form
//   std::string DescribePartition(const std::vector<Operation<Input, Output>>&) const;
//       // A label for the page; default "partition N".
//   std::string Outcome(const Input&, const Output&) const;
//       // A class of outcome; the page gives each its own colour and lets it be hidden.
//   bool LinearizeEagerly(const State&, const Input&, const Output&) const;
//       // A promise: if the operation is legal in this state, it leaves the state unchanged
//       // there and in every state reachable from it. The search then places it at once
//       // and never tries it anywhere later. Default: false.
//   std::vector<std::pair<size_t, size_t>> Precedence(
//       const std::vector<Operation<Input, Output>>& partition) const;
//       // Pairs (a, b) of indices into one partition such that a comes before b in every
//       // legal linearization. The search never places b before a. Default: none.
//   std::vector<size_t> NeverLegal(
//       const std::vector<Operation<Input, Output>>& partition) const;
//       // Indices of operations that Step accepts in no state reachable from Init() by any
//       // sequence of the partition's other operations (each used at most once, real time
//       // ignored): a partition holding one is not linearizable. Default: none.
//   size_t StateHeapBytes(const State&) const;
//       // Bytes a state holds outside its own object, for the memory bound. Default: 0.
//
// LinearizeEagerly, Precedence and NeverLegal only shorten the check; a wrong promise gives
// wrong verdicts.

// One note on the time line of the page (events of the harness). Times are nanoseconds since
// the Unix epoch, on the same time base as the operations.
struct Annotation {
  int ClientId = 0;
  std::string Tag;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Description;
  std::string Details;
  std::string TextColor;
  std::string BackgroundColor;
};

// One operation of a history: who called it, with what input, when (nanoseconds since the
// Unix epoch), what it answered and when it returned.
template <class In, class Out>
struct Operation {
  int ClientId = 0;
  In Input{};
  int64_t Call = 0;
  Out Output{};
  int64_t Return = 0;
};

enum class CheckResult {
  kOk,       // linearizable
  kIllegal,  // not linearizable
  kUnknown,  // a limit was reached (or the check was stopped) before an answer
};

// The memory bound of a check unless the caller sets one: far above what a search reaches
// within the suites' one-second limit, far below the machine's memory.
inline constexpr size_t kDefaultMemoryLimit = size_t{1} << 30;

// The bounds of one check. The check returns within about a millisecond of its timeout
// (plus the time to describe the history for the page, which grows linearly with it), and
// the memory its searches keep stays under the memory bound (plus a 256 KiB allowance for
// each partition being searched, at most one per processor).
struct CheckLimits {
  std::chrono::nanoseconds timeout{0};  // zero or less: none
  size_t memory = kDefaultMemoryLimit;  // bytes kept at once over all partitions; 0: none
};

// Which limit a check reached when its verdict is unknown.
enum class LimitReached {
  kNone,
  kTime,
  kMemory,
};

// How a partition was found not linearizable: what PartitionInfo::Unplaceable holds.
enum class Diagnosis {
  kNone,        // linearizable or unknown
  kSearch,      // every order was tried: the operations that could come next after the
                // longest partial linearization, in order of call
  kNeverLegal,  // operations the model accepts in no state the partition can reach, in order
                // of call
  kOrderCycle,  // operations each of which must come before the next, and the last before the
                // first, by real time or by the model's precedence facts: no order exists
};

// Which partitions a verbose check describes for the page. Describing costs time and memory
// linear in the operations described, far more than checking an easy history.
enum class Detail {
  kAll,           // every partition
  kAllIfIllegal,  // every partition when the verdict is "not linearizable"; none otherwise
  kIllegalOnly,   // only the partitions found not linearizable
};

// "Ok", "Illegal" or "Unknown".
const char* CheckResultName(CheckResult r);
std::ostream& operator<<(std::ostream& os, CheckResult r);

// One operation as the page shows it.
struct OperationInfo {
  int ClientId = 0;
  int64_t Call = 0;
  int64_t Return = 0;
  std::string Description;
  std::string Outcome;
};

// A sequence of operations of one partition that the model accepts in this order, with the
// model state after each of them.
struct PartialLinearization {
  std::vector<int> Ops;                  // indices into PartitionInfo::Operations
  std::vector<std::string> StatesAfter;  // StatesAfter[k]: the state after Ops[k]
};

// What the checker found for one partition.
struct PartitionInfo {
  int Index = 0;  // position in the model's Partition() result
  std::string Name;
  CheckResult Result = CheckResult::kUnknown;
  std::string InitialState;
  std::vector<OperationInfo> Operations;  // in order of call time
  // Longest first. For a linearizable partition: one complete linearization. Otherwise the
  // longest partial linearizations found, so that every operation that appears in any of
  // them appears in the longest one recorded through it.
  std::vector<PartialLinearization> Linearizations;
  // For each operation, the index of the longest linearization through it, or -1.
  std::vector<int> LongestThrough;
  // Not linearizable: the operations that show it, as Diagnosis says.
  Diagnosis How = Diagnosis::kNone;
  std::vector<int> Unplaceable;
  // Unknown: the limit that ended its search, or (kNone) that the check stopped once the
  // partition of index StoppedBy was found not linearizable.
  LimitReached Limit = LimitReached::kNone;
  int StoppedBy = -1;
  // False for a partition only described, never checked (DescribeUnchecked).
  bool Checked = true;
};

// Everything the visualizer needs to draw a checked history: a type-erased (all strings)
// copyable value. Made by CheckOperationsVerbose; annotations are added afterwards. Holds
// the partitions the check was asked to describe (Detail), in the model's partition order.
class LinearizationInfo {
 public:
  LinearizationInfo() = default;

  void AddAnnotations(const std::vector<Annotation>& annotations);
  // Names a lane of annotations (the ClientId they carry) on the page; a lane without a name
  // is shown by its number.
  void NameAnnotationLane(int lane, std::string name) { lane_names_[lane] = std::move(name); }

  const std::vector<PartitionInfo>& Partitions() const { return partitions_; }
  const std::vector<Annotation>& Annotations() const { return annotations_; }
  const std::map<int, std::string>& AnnotationLaneNames() const { return lane_names_; }
  // A moment the page marks across the whole history (where a failure was seen), with a
  // label; the page opens on it unless it has an operation that shows a fault. Time as the
  // operations'; 0: none.
  void SetMoment(int64_t time, std::string label) {
    moment_ = time;
    moment_label_ = std::move(label);
  }
  int64_t Moment() const { return moment_; }
  const std::string& MomentLabel() const { return moment_label_; }
  size_t OperationCount() const;
  // For an unknown verdict: the limit that ended the check.
  LimitReached Limit() const { return limit_; }

  // Used by the checker.
  void SetPartitions(std::vector<PartitionInfo> partitions) { partitions_ = std::move(partitions); }
  void SetLimit(LimitReached limit) { limit_ = limit; }

 private:
  std::vector<PartitionInfo> partitions_;
  LimitReached limit_ = LimitReached::kNone;
  std::vector<Annotation> annotations_;
  std::map<int, std::string> lane_names_;
  int64_t moment_ = 0;
  std::string moment_label_;
};

// Writes one self-contained HTML page (no external resources) drawing the history of info
// with its annotations. Returns false and sets *error (when error is not null) on failure.
bool Visualize(const LinearizationInfo& info, std::FILE* out, std::string* error);

// The same, in the (model, info, file) shape; the model's descriptions are already in info.
template <class M>
bool Visualize(const M& /*model*/, const LinearizationInfo& info, std::FILE* out, std::string* error) {
  return Visualize(info, out, error);
}

}  // namespace linearizability

#include "linearizability/check.h"  // IWYU pragma: export

#endif  // LINEARIZABILITY_LINEARIZABILITY_H_
