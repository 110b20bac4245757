// The entry of every program that runs the conformance suite: GoogleTest's flags first, then
// the system's own (util/flags.h: --sim, --seed and the other flags of the simulated mode,
// --no-monitors), then the simulated mode if --sim asked for it. It takes the place of
// GoogleTest's own main, which a program linking the suite then leaves out.
#include <gtest/gtest.h>

#include "tester1/simulation.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  util::ParseFlags(&argc, argv);
  tester::StartSimulationIfAsked();
  return RUN_ALL_TESTS();
}
