// raft_conformance: the rules every Raft peer keeps, as one parameterised GoogleTest suite: the
// rules of each role on one peer (one_peer_rules.cc, and its timers under --sim,
// timer_rules.cc), which run first, then the rules on groups (group_rules.cc).
#ifndef RAFTBENCH_RAFT_CONFORMANCE_H_
#define RAFTBENCH_RAFT_CONFORMANCE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "raftbench/raft_testing.h"
#include "raftbench/scripted_peer.h"

namespace raftbench {

// The suite. A registered implementation runs every rule with two lines in a test of its own
// folder:
//
//   using raftbench::RaftConformance;  // the macro takes the suite's name unqualified
//   INSTANTIATE_TEST_SUITE_P(Mine, RaftConformance, testing::Values(raftbench::Registered("my-raft")),
//                            raftbench::ImplName);
//
// and links the raft_conformance library (object files, so that every test is linked in, with
// the program's entry: --sim and the system's other flags). The registration is looked up when
// GoogleTest sets its tests up, after every registration ran. The program raft_rules runs the
// one-peer rules alone on every registered implementation.
class RaftConformance : public ::testing::TestWithParam<Impl> {
 protected:
  // A group of the implementation under test whose failures fail the test, at the step that
  // found them.
  std::unique_ptr<Group> MakeGroup(Options opt, SourceLocation at = SourceLocation::Current());
};

// The test-name suffix of an implementation: its name in camel case, since a test name takes
// letters, digits and underscores only ("lock-based" gives "LockBased").
std::string ImplName(const ::testing::TestParamInfo<Impl>& info);

// A peer of the implementation whose group the test plays, seeded; its fixture's failures fail
// the test, at the step that found them.
std::unique_ptr<ScriptedPeer> Scripted(const Impl& impl, const Seed& seed,
                                       SourceLocation at = SourceLocation::Current());

// Runs script on a peer of impl started from seed, as a test's body (RunUntilStopped): with
// --sim, on simulated time with a seed of its own.
void OnePeer(const Impl& impl, const Seed& seed, const std::function<void(ScriptedPeer&)>& script,
             SourceLocation at = SourceLocation::Current());

}  // namespace raftbench

#endif  // RAFTBENCH_RAFT_CONFORMANCE_H_
