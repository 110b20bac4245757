// Reduces a key/value history that is not linearizable to a smallest part of it that still is
// not: the operations that show the fault, with their own times, inputs and outputs.
#ifndef MODELS1_MINIMIZE_H_
#define MODELS1_MINIMIZE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linearizability/linearizability.h"
#include "models1/kv.h"

namespace models {

struct MinimizeOptions {
  // The limits of each check the reduction makes; an unknown verdict counts as linearizable.
  linearizability::CheckLimits limits{std::chrono::seconds(1)};
  // The whole reduction; once it is spent, the smallest illegal part found so far is returned.
  std::chrono::nanoseconds total = std::chrono::seconds(60);
};

struct Minimized {
  // Operations of the history, in its order, unchanged. Not linearizable, if the history was
  // found so.
  std::vector<KvOperation> history;
  // Whether the reduction ran to its end: no single operation can then be removed (with the
  // reads that need it) leaving an illegal part the rules accept.
  bool minimal = false;
  // The version the part is checked from (its value then unknown), 0 for the key's first
  // state.
  uint64_t from_version = 0;
  // The checks it made.
  size_t checks = 0;
  // What the page draws of the part (every partition described).
  linearizability::LinearizationInfo info;
};

// Reduces history, found not linearizable within options.limits, to a smallest part that is
// still not (a history that is not found so is returned whole, not minimal).
//
// The reduction keeps one key (keys never constrain each other), cuts the history at the
// earliest instant no operation spans after which the part before is still illegal, and then
// removes operations by delta debugging (Zeller and Hildebrandt's ddmin, reads first, then
// writes) as long as the rest stays illegal. A part is checked from the key's state at the
// lowest version its puts ask for (its value then unknown), so that it need not keep every put
// that brought the key there; from version 0 when it reads the empty value. Two rules keep the
// part showing the fault the history has rather than one made by removing operations: a read
// is never kept without every put that may have written the value it answered, and a part
// with an operation the model accepts in no state it can reach is not taken unless the
// history's own fault is of that kind.
Minimized MinimizeHistory(const std::vector<KvOperation>& history, const MinimizeOptions& options);

// The page beside a JSON Lines file: ".jsonl" replaced by ".html", or ".html" appended.
std::string PagePathFor(const std::string& jsonl_path);

}  // namespace models

#endif  // MODELS1_MINIMIZE_H_
