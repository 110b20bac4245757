/*
 * Turns verdicts into text and maintains the annotations and operation count of a checked history.
 */
#include "linearizability/linearizability.h"

#include <ostream>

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
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& os, CheckResult r) { return os << CheckResultName(r); }

void LinearizationInfo::AddAnnotations(const std::vector<Annotation>& annotations) {
  // Appends, so repeated calls accumulate.
  annotations_.insert(annotations_.end(), annotations.begin(), annotations.end());
}

size_t LinearizationInfo::OperationCount() const {
  size_t n = 0;
  // Partitions left out under Detail are not counted.
  for (const PartitionInfo& p : partitions_) n += p.Operations.size();
  return n;
}

}  // namespace linearizability
