/*
 * Names verdicts, and gathers annotations and counts operations for a checked history.
 */
#include "linearizability/linearizability.h"

namespace linearizability {

const char* CheckResultName(CheckResult r) {
  switch (r) {
    case CheckResult::kOk:
      return "Ok";
    case CheckResult::kIllegal:
      return "Illegal";
    case CheckResult::kUnknown:
      return "Unknown";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

// Repeated calls append, keeping earlier notes and any duplicates.
void LinearizationInfo::AddAnnotations(const std::vector<Annotation>& annotations) {
  annotations_.insert(annotations_.end(), annotations.begin(), annotations.end());
}

// Counts described partitions only, so under kIllegalOnly a linearizable history gives 0.
size_t LinearizationInfo::OperationCount() const {
  size_t n = 0;
  for (const PartitionInfo& p : partitions_) n += p.Operations.size();
  return n;
}

}  // namespace linearizability
