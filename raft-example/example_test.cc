// The example peer under every shared rule: the one line that instantiates the conformance suite
// for an implementation.
#include "raft-example/example.h"

#include <gtest/gtest.h>

#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"

namespace {

// It saves what the lock-based peer it wraps saves, and fails as that peer fails on saved state
// that does not decode.
const raftbench::Impl kExample{"Example", raftexample::Make, "Raft readPersist() Decode() failed",
                               raftbench::kLockBasedLayout};

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(Example, RaftConformance, testing::Values(kExample), raftbench::ImplName);

}  // namespace
