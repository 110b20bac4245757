// The entry of both suites, rsm-suite and kv-suite: GoogleTest's flags first, then the
// system's own (util/flags.h), then the simulated mode if --sim asked for it, then the choice
// of Raft, so that contradictory Raft flags end the program before any scenario runs.
#include <gtest/gtest.h>

#include "kvraft1/rsm/rsm.h"
#include "tester1/simulation.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  util::ParseFlags(&argc, argv);
  tester::StartSimulationIfAsked();
  rsm::SelectedPeer();
  return RUN_ALL_TESTS();
}
