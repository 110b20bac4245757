// The entry of both suites, rsm-suite and kv-suite: GoogleTest's flags first, then the
// system's own (util/flags.h), then the simulated mode if --sim asked for it, then the choice
// of Raft, so that contradictory Raft flags end the program before any scenario runs. The
// first line of output names the Raft the scenarios run (but for a list of the tests, which
// programs read).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "kvraft1/rsm/rsm.h"
#include "tester1/simulation.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  util::ParseFlags(&argc, argv);
  tester::StartSimulationIfAsked();
  const raftapi::Implementation& raft = rsm::SelectedPeer();
  if (!GTEST_FLAG_GET(list_tests)) {
    std::string_view program = argv[0];
    program.remove_prefix(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
    fmt::print("{}: Raft {} ({}); --raft=NAME runs another\n", program, raft.name, raft.description);
    std::fflush(stdout);
  }
  return RUN_ALL_TESTS();
}
