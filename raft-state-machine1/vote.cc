// Terms and elections. Every handler runs on the loop thread and only records outputs.
// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#include "raft-state-machine1/raft.h"

namespace raftsm {

// A higher term seen in a vote request or reply turns the peer into a follower with no vote. An
// election raises the term, votes for itself and queues one request per other peer; granted
// replies then add up until a majority makes the candidate leader. Changes of term or vote are
// followed by addPersist.
void Raft::newTerm(int64_t term) {
  currentTerm_ = term;
  votedFor_ = -1;
  state_ = Follower;
  addPersist();
}

void Raft::startElection() {
  state_ = Candidate;
  currentTerm_ += 1;
  nvotes_ = 1;
  votedFor_ = me_;
  setElectionTime();
  addPersist();
  newVoteRPCs();
}

void Raft::newVoteRPCs() {
  auto [last, e] = log_->lastentry();
  auto args = std::make_shared<const raftapi::RequestVoteArgs>(
      raftapi::RequestVoteArgs{currentTerm_, me_, last, e.Term});
  for (int i = 0; i < npeers(); ++i) {
    if (i == me_) continue;
    addRPC(newRPCEvent(EVOTEREP, newRPC(i, std::string(raftapi::kRequestVote), args,
                                        std::make_shared<raftapi::RequestVoteReply>())));
  }
}

void Raft::processVoteReq(const raftapi::RequestVoteArgs& args, raftapi::RequestVoteReply* reply) {
  if (args.Term > currentTerm_) newTerm(args.Term);
  auto [last, e] = log_->lastentry();
  // The last term decides before length: a log ending at index 5, term 2 accepts a candidate at
  // index 3, term 3 but refuses one at index 4, term 2.
  bool uptodate = args.LastLogTerm > e.Term || (args.LastLogTerm == e.Term && args.LastLogIndex >= last);
  if (args.Term < currentTerm_) {
    reply->VoteGranted = false;
  } else if (votedFor_ != -1 && votedFor_ != args.CandidateId) {
    reply->VoteGranted = false;
  } else if (!uptodate) {
    reply->VoteGranted = false;
  } else {
    reply->VoteGranted = true;
    votedFor_ = args.CandidateId;
    addPersist();
    // Reset only on a grant, so refused candidates cannot postpone this peer's own election.
    setElectionTime();
  }
  reply->Term = currentTerm_;
}

void Raft::processVoteRep(int peer, const raftapi::RequestVoteArgs& args,
                          const raftapi::RequestVoteReply& reply) {
  (void)peer;
  if (reply.Term > currentTerm_) newTerm(reply.Term);
  // Also drops votes from an earlier election of this peer.
  if (args.Term < currentTerm_ || !reply.VoteGranted) return;
  // A vote of this term only counts while this peer is still its candidate.
  if (state_ != Candidate) return;
  nvotes_ += 1;
  // With 5 peers, 5 / 2 is 2, so the third vote wins, its own included.
  if (nvotes_ > npeers() / 2) becomeLeader();
}

void Raft::becomeLeader() {
  if (state_ == Leader) return;
  state_ = Leader;
  int64_t next = log_->nextindex();
  for (int i = 0; i < npeers(); ++i) {
    nextIndex_[i] = next;
    matchIndex_[i] = 0;
  }
  newAppendRPCs(true);
}

}  // namespace raftsm
