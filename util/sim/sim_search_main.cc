// Prints how often each scheduling strategy finds the ordering bugs of
// util/sim/ordering_bug_testing.h: for every bug and strategy, the seeds (1 to N) whose run shows
// the bug. A measurement, not a test: the figures go into the scheduler's documentation.
//
//   sim-search [SEEDS]     (default 10000)
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/sim/ordering_bug_testing.h"
#include "util/sim/sim.h"

namespace {

struct Column {
  std::string name;
  util::SimStrategy strategy;
};

// The pct strategy of the given depth, its change points over k steps.
util::SimStrategy Pct(int depth, uint64_t k) {
  util::SimStrategy s;
  s.scheduler = util::SimScheduler::kPct;
  s.depth = depth;
  s.steps = k;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (seeds < 1) {
    fmt::print(stderr, "usage: sim-search [SEEDS]\n");
    return 2;
  }
  const std::vector<util::OrderingBug> bugs = {
      {.depth = 2, .gap = util::StepGap::kHandOff, .target = 3},
      {.depth = 2, .gap = util::StepGap::kLockRelease},
      {.depth = 2, .gap = util::StepGap::kHandOff},
      {.depth = 3, .gap = util::StepGap::kLockRelease},
      {.depth = 3, .gap = util::StepGap::kHandOff},
  };
  util::SimStart(1);
  fmt::print(
      "seeds 1-{}; k: the steps of one run of the program under the pct strategy; a cell is the seeds "
      "that found the bug\n\n",
      seeds);
  fmt::print(
      "| bug | k | random | pct d=2 | pct d=3 | pct d=2, 10k | pct d=3, 10k |\n"
      "|---|---|---|---|---|---|---|\n");
  for (const util::OrderingBug& bug : bugs) {
    util::SimSetStrategy(Pct(1, 1));
    const uint64_t k = util::RunOrderingBug(bug, 0).steps;
    const std::vector<Column> columns = {
        {"random", util::SimStrategy{}},  {"pct d=2", Pct(2, k)},           {"pct d=3", Pct(3, k)},
        {"pct d=2, 10k", Pct(2, 10 * k)}, {"pct d=3, 10k", Pct(3, 10 * k)},
    };
    std::string row = fmt::format("| {} | {} |", util::Describe(bug), k);
    for (const Column& c : columns) {
      util::SimSetStrategy(c.strategy);
      int found = 0;
      for (int seed = 1; seed <= seeds; ++seed) found += util::RunOrderingBug(bug, seed).found ? 1 : 0;
      row += fmt::format(" {} ({:.2f}%) |", found, 100.0 * found / seeds);
    }
    fmt::print("{}\n", row);
  }
  util::SimSetStrategy(util::SimStrategy{});
  util::SimStop();
  return 0;
}
