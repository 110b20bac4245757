// Replication: the leader's AppendEntries sends and reply handling, the follower's checks and
// merge, and commitment.
// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#include <algorithm>

#include "raft-state-machine1/raft.h"
#include "util/fatal.h"

namespace raftsm {

void Raft::newAppendRPCs(bool heartbeat) {
  int64_t last = log_->lastindex();
  for (int i = 0; i < npeers(); ++i) {
    if (i == me_) continue;
    if (heartbeat || (last >= nextIndex_[i] && unanswered_[i] < kUnansweredMax)) {
      sendAppend(i);
    } else if (last >= nextIndex_[i]) {
      heldBack_[i] = true;
    }
  }
}

void Raft::sendAppend(int peer) {
  unanswered_[peer] += 1;
  heldBack_[peer] = false;
  addRPC(newAppendRPC(peer));
}

std::shared_ptr<rpcEventT> Raft::newAppendRPC(int peer) {
  int64_t next = nextIndex_[peer];
  int64_t start = log_->start();
  if (next <= start) next = start + 1;
  // A follower's hint may point past this log's end; send from the end then.
  next = std::min(next, log_->nextindex());
  auto args = std::make_shared<raftapi::AppendEntriesArgs>();
  args->Term = currentTerm_;
  args->LeaderId = me_;
  args->PrevLogIndex = next - 1;
  args->PrevLogTerm = log_->term(next - 1);
  args->Entries = log_->slice(next);
  args->LeaderCommit = commitIndex_;
  return newRPCEvent(EAPPENDREP, newRPC(peer, std::string(raftapi::kAppendEntries),
                                        std::shared_ptr<const raftapi::AppendEntriesArgs>(std::move(args)),
                                        std::make_shared<raftapi::AppendEntriesReply>()));
}

void Raft::processAppendReq(const raftapi::AppendEntriesArgs& args, raftapi::AppendEntriesReply* reply) {
  if (args.Term > currentTerm_) newTerm(args.Term);
  if (args.Term < currentTerm_) {
    reply->Success = false;
  } else {
    setElectionTime();
    reply->Success = false;
    int64_t last = log_->lastindex();
    int64_t start = log_->start();
    if (last < args.PrevLogIndex || args.PrevLogIndex < start) {
      // The prefix lies outside this log: a term above the leader's means "resume at
      // ConflictFirst", just past the log's end or, for a prefix inside the snapshot, just
      // past the base entry, which is committed and so matches the leader's. (Resuming at the
      // end there could loop for ever: the leader's search for this log's last term can land
      // inside the snapshot again.)
      reply->ConflictTerm = args.Term + 1;
      reply->ConflictFirst = args.PrevLogIndex < start ? start + 1 : last + 1;
      reply->ConflictValid = true;
    } else if (log_->term(args.PrevLogIndex) == args.PrevLogTerm) {
      appendEntries(args, reply);
      reply->Success = true;
    } else {
      reply->ConflictTerm = log_->term(last);
      reply->ConflictFirst = last;
      for (int64_t i = last; i > start + 1 && log_->term(i) == reply->ConflictTerm; --i)
        reply->ConflictFirst = i;
      reply->ConflictValid = true;
    }
  }
  reply->Term = currentTerm_;
}

void Raft::appendEntries(const raftapi::AppendEntriesArgs& args, raftapi::AppendEntriesReply* reply) {
  (void)reply;
  if (state_ == Candidate) state_ = Follower;
  const int64_t n = static_cast<int64_t>(args.Entries.size());
  for (int64_t k = 0; k < n; ++k) {
    int64_t index = args.PrevLogIndex + k + 1;
    if (index <= log_->lastindex() && log_->term(index) != args.Entries[k].Term) {
      log_->cutend(index);
      break;  // everything after index is gone too
    }
  }
  for (int64_t k = 0; k < n; ++k) {
    int64_t index = args.PrevLogIndex + k + 1;
    const Entry& ne = args.Entries[k];
    if (args.PrevLogIndex + k == log_->lastindex()) log_->append(ne);
    Entry old = log_->entry(index);
    if (!(old.Command == ne.Command)) {
      util::Fatal("Entry error {} from={} index={} old={} new={}\n", me_, args.LeaderId, index, old.String(),
                  ne.String());
    }
  }
  // Never lowered: a request that carries less than an earlier one says nothing against what
  // that one let this peer commit.
  if (args.LeaderCommit > commitIndex_)
    commitIndex_ = std::max(commitIndex_, std::min(args.LeaderCommit, args.PrevLogIndex + n));
  addPersist();
}

void Raft::appendReplied(int peer, const raftapi::AppendEntriesArgs& args,
                         const raftapi::AppendEntriesReply& reply) {
  unanswered_[peer] = 0;
  processAppendReply(peer, args, reply);
  // What Starts held back while the follower had calls unanswered goes now, not at the next
  // tick.
  if (heldBack_[peer] && reply.Success && state_ == Leader && currentTerm_ == args.Term &&
      log_->lastindex() >= nextIndex_[peer])
    sendAppend(peer);
}

void Raft::processAppendReply(int peer, const raftapi::AppendEntriesArgs& args,
                              const raftapi::AppendEntriesReply& reply) {
  if (reply.Term > currentTerm_) {
    newTerm(reply.Term);
  } else if (currentTerm_ == args.Term) {
    processAppendReplyTerm(peer, args, reply);
  }
}

void Raft::processAppendReplyTerm(int peer, const raftapi::AppendEntriesArgs& args,
                                  const raftapi::AppendEntriesReply& reply) {
  if (reply.Success) {
    int64_t m = args.PrevLogIndex + static_cast<int64_t>(args.Entries.size());
    nextIndex_[peer] = std::max(nextIndex_[peer], m + 1);
    matchIndex_[peer] = std::max(matchIndex_[peer], m);
  } else if (reply.ConflictValid) {
    processConflictTerm(peer, args, reply);
  } else if (nextIndex_[peer] > 1) {
    nextIndex_[peer] -= 1;
    if (nextIndex_[peer] < log_->start() + 1) addRPC(newSnapshotRPC(peer));
  }
  advanceCommit();
}

void Raft::processConflictTerm(int peer, const raftapi::AppendEntriesArgs& args,
                               const raftapi::AppendEntriesReply& reply) {
  (void)args;
  int64_t start = log_->start();
  if (reply.ConflictTerm > currentTerm_) {
    nextIndex_[peer] = reply.ConflictFirst;
  } else {
    int64_t last = log_->lastindex();
    if (nextIndex_[peer] > last) nextIndex_[peer] = last;
    while (nextIndex_[peer] >= start + 1 && log_->term(nextIndex_[peer]) != reply.ConflictTerm)
      nextIndex_[peer] -= 1;
  }
  if (nextIndex_[peer] < start + 1) addRPC(newSnapshotRPC(peer));
}

void Raft::advanceCommit() {
  int64_t last = log_->lastindex();
  for (int64_t index = std::max(commitIndex_ + 1, log_->start()); index <= last; ++index) {
    if (log_->term(index) != currentTerm_) continue;
    int n = 1;
    for (int i = 0; i < npeers(); ++i) {
      if (i != me_ && matchIndex_[i] >= index) ++n;
    }
    if (n > npeers() / 2) commitIndex_ = index;
  }
}

}  // namespace raftsm
