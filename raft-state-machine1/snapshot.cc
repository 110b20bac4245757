// Snapshots: the service's own, the leader's InstallSnapshot sends, and the follower's
// install.
// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#include "raft-state-machine1/raft.h"

namespace raftsm {

bool Raft::installSnapshot(snapshot s) {
  if (!ss_->installSnapshot(std::move(s))) return false;
  snapshotAccepted_ = true;
  return true;
}

void Raft::takeSnapshot(snapshot s) {
  // An index beyond the log's end cannot be the service's: it has not received it.
  if (s.index < log_->start() || s.index > log_->lastindex()) return;
  s.term = log_->term(s.index);
  snapshot kept{s.index, s.term, {}};
  if (installSnapshot(std::move(s))) compactLog(kept);
}

void Raft::compactLog(const snapshot& s) {
  int64_t start = log_->start();
  if (s.index <= start) return;
  // The entries after the snapshot are kept only when the log agrees with it at its index;
  // a log that diverges there holds nothing the snapshot's history can still use.
  if (log_->lastindex() <= s.index || log_->term(s.index) != s.term) {
    log_->setLog(raftapi::MakeEntry(s.term, labgob::Any()), s.index);
  } else {
    log_->cutstart(s.index - start);
  }
  addPersist();
}

std::shared_ptr<rpcEventT> Raft::newSnapshotRPC(int peer) {
  snapshot s = ss_->getCurrent();
  auto args = std::make_shared<raftapi::InstallSnapshotArgs>();
  args->Term = currentTerm_;
  args->LeaderId = me_;
  args->LastIncludedIndex = s.index;
  args->LastIncludedTerm = s.term;
  args->Data = std::move(s.data);
  return newRPCEvent(ESNAPSHOTREP,
                     newRPC(peer, std::string(raftapi::kInstallSnapshot),
                            std::shared_ptr<const raftapi::InstallSnapshotArgs>(std::move(args)),
                            std::make_shared<raftapi::InstallSnapshotReply>()));
}

void Raft::processSnapshot(const raftapi::InstallSnapshotArgs& args, raftapi::InstallSnapshotReply* reply) {
  if (args.Term > currentTerm_) newTerm(args.Term);
  if (args.Term >= currentTerm_) {
    snapshot s{args.LastIncludedIndex, args.LastIncludedTerm, args.Data};
    if (installSnapshot(std::move(s)))
      compactLog(snapshot{args.LastIncludedIndex, args.LastIncludedTerm, {}});
    setElectionTime();
  }
  reply->Term = currentTerm_;
}

void Raft::processSnapshotReply(int peer, const raftapi::InstallSnapshotReply& reply) {
  (void)peer;
  if (reply.Term > currentTerm_) newTerm(reply.Term);
}

}  // namespace raftsm
