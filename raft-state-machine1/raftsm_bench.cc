// The Raft benchmarks (raftapi/raft_benchmarks.h) on the event-driven peer.
#include "raft-state-machine1/api.h"
#include "raftapi/raft_benchmarks.h"
#include "raftapi/raft_testing.h"

namespace {
// The failure text is the same string that register.cc gives, so a change to one must be made in
// the other.
const raftapi::test::Impl kEventDriven{"EventDriven", raftsm::Make, "readPersist: decode failed",
                                       raftapi::test::kEventDrivenLayout};
}  // namespace

int main(int argc, char** argv) {
  // Registration comes first, so that the run finds the benchmarks.
  raftapi::test::RegisterRaftBenchmarks(kEventDriven);
  return raftapi::test::RunBenchmarks(argc, argv);
}
