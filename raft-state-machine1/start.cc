// Start: a new command on the leader.
#include "raft-state-machine1/raft.h"

namespace raftsm {

startReply Raft::start(labgob::Any command) {
  if (state_ != Leader) return startReply{-1, currentTerm_, false};
  int64_t index = log_->nextindex();
  log_->append(raftapi::MakeEntry(currentTerm_, std::move(command)));
  addPersist();
  newAppendRPCs(false);
  return startReply{index, currentTerm_, true};
}

}  // namespace raftsm
