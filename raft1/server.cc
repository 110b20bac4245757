#include "raft1/server.h"

#include "util/flags.h"

namespace raft {

std::atomic<bool>* const useRaftStateMachine =
    util::DefineBoolFlag("use-raft-state-machine", true, "raft-state-machine");

}  // namespace raft
