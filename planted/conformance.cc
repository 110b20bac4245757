// The conformance suite on every broken variant (planted/register.cc): the tests of a variant
// are named after it
// ("Planted/RaftConformance.VoterRefusesASecondCandidateOfTheTerm/PlantedLockVotesTwiceInATerm"),
// so a filter selects one variant. Every variant is meant to fail here; the planted test and
// tools/planted_bugs.sh say where. The real peers run beside them, for comparison
// ("Planted/RaftConformance.VoterRefusesASecondCandidateOfTheTerm/LockBased").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raftapi/registry.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"

namespace {

std::vector<raftbench::Impl> Variants() {
  std::vector<raftbench::Impl> v;
  for (const raftapi::Implementation& impl : raftapi::Implementations()) {
    bool real = impl.name == "lock-based" || impl.name == "event-driven";
    if (real || impl.name.starts_with("planted-")) v.push_back(raftbench::ImplOf(impl));
  }
  return v;
}

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(Planted, RaftConformance, testing::ValuesIn(Variants()), raftbench::ImplName);

}  // namespace
