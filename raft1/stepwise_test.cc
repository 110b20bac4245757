// The conformance suite on a build of this peer that takes no hint from a refused
// AppendEntries and backs up one entry at a time (raft1/CMakeLists.txt): the suite asks for
// what every correct peer does, not for this peer's way of finding where a follower's log
// differs, which its own tests check (raftbench/conflict_hints.h).
#include <gtest/gtest.h>

#include <memory>

#include "raftapi/raftapi.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"
#include "tester1/persister.h"

namespace raft_stepwise {
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);
}  // namespace raft_stepwise

namespace {

const raftbench::Impl kStepwise{"Stepwise", raft_stepwise::Make, "Raft readPersist() Decode() failed",
                                raftapi::kLockBasedLayout};

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(Stepwise, RaftConformance, testing::Values(kStepwise), raftbench::ImplName);

}  // namespace
