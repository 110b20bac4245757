// The example peer under every shared rule: the lines that instantiate the conformance suite
// for a registered implementation.
#include <gtest/gtest.h>

#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"

namespace {

using raftbench::RaftConformance;
INSTANTIATE_TEST_SUITE_P(Example, RaftConformance, testing::Values(raftbench::Registered("example")),
                         raftbench::ImplName);

}  // namespace
