// raft_rules: the one-peer rules of the conformance suite alone (one_peer_rules.cc), on every
// registered Raft implementation, so that a peer's rules run in seconds before the rest of its
// suite: `--gtest_filter='*/MyRaft'` picks one, --sim runs them on simulated time.
#include <gtest/gtest.h>

#include <vector>

#include "raftapi/registry.h"
#include "raftbench/raft_conformance.h"
#include "raftbench/raft_testing.h"

namespace raftbench {
namespace {

std::vector<Impl> Every() {
  std::vector<Impl> impls;
  for (const raftapi::Implementation& r : raftapi::Implementations()) impls.push_back(ImplOf(r));
  return impls;
}

INSTANTIATE_TEST_SUITE_P(OnePeer, RaftConformance, testing::ValuesIn(Every()), ImplName);

}  // namespace
}  // namespace raftbench
