#include "raft1/server.h"

#include "util/flags.h"

namespace raft {

std::atomic<bool>* UseRaftStateMachineFlag() {
  static std::atomic<bool>* const flag =
      util::DefineBoolFlag("use-raft-state-machine", true, "raft-state-machine");
  return flag;
}

namespace {
// Defined at start-up, before the program parses its command line.
[[maybe_unused]] std::atomic<bool>* const kDefinedAtStartUp = UseRaftStateMachineFlag();
}  // namespace

}  // namespace raft
