// The conformance suite on every broken variant of a peer (planted/register.cc), beside the
// real peers. Every variant is meant to fail here; the planted test and tools/planted_bugs.sh
// say where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planted/faults.h"
#include "raftapi/registry.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"

namespace {

bool OfTheClerk(const std::string& name) {
  for (planted::Fault f : planted::All()) {
    if (planted::InTheClerk(f) && name.ends_with(planted::Name(f))) return true;
  }
  return false;
}

// The tests of a variant are named after it
// ("Planted/RaftConformance.VoterRefusesASecondCandidateOfTheTerm/PlantedLockVotesTwiceInATerm"),
// so a filter selects one variant; the real peers' tests likewise
// ("Planted/RaftConformance.VoterRefusesASecondCandidateOfTheTerm/LockBased"). The variants of
// a broken clerk are left out: their peers are the real ones, and no clerk runs here.
std::vector<raftbench::Impl> Variants() {
  std::vector<raftbench::Impl> v;
  for (const raftapi::Implementation& impl : raftapi::Implementations()) {
    bool real = impl.name == "lock-based" || impl.name == "event-driven";
    bool planted = impl.name.starts_with("planted-") && !OfTheClerk(impl.name);
    if (real || planted) v.push_back(raftbench::ImplOf(impl));
  }
  return v;
}

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(Planted, RaftConformance, testing::ValuesIn(Variants()), raftbench::ImplName);

}  // namespace
