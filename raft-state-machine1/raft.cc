// The peer's clock (ticker, tick, election time) and its saved state.
// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#include "raft-state-machine1/raft.h"

#include "util/fatal.h"
#include "util/rand.h"

namespace raftsm {

void Raft::ticker() {
  while (!killed()) {
    if (!post(newAppEvent(ETICK, labgob::Any()))) break;
    bool unused;
    // This receive doubles as the sleep between ticks: it times out after kTickPeriod, or returns
    // at once when Kill closes the channel.
    if (killCh_->RecvFor(&unused, kTickPeriod) == util::RecvStatus::kClosed) break;
  }
}

void Raft::setElectionTime() {
  electionTime_ = util::Now() + electionTimeout + util::milliseconds(util::Rand63() % kElectionSpreadMs);
}

void Raft::tick() {
  if (state_ == Leader) {
    // A leader keeps pushing its election time at least a second ahead, so the check below does
    // not fire for it and it has a fresh timeout if it steps down.
    setElectionTime();
    newAppendRPCs(true);
  }
  if (util::Now() > electionTime_) startElection();
}

labgob::Rope Raft::makePersist(int64_t snapshotIndex, int64_t snapshotTerm) {
  // The order of the values is the saved format that readPersist decodes, so both sides must
  // change together.
  labgob::RopeEncoder e;
  e.Encode(currentTerm_);
  e.Encode(votedFor_);
  if (labgob::Error err = log_->encodeEntries(&e)) util::Fatal("persist: encode log: {}\n", err);
  e.Encode(log_->start());
  e.Encode(snapshotIndex);
  e.Encode(snapshotTerm);
  return e.Finish();
}

void Raft::persist() {
  // Index, term and data come from one call, so the saved state and the saved snapshot describe
  // the same snapshot.
  sharedSnapshot s = ss_->getShared();
  persister_->Save(makePersist(s.index, s.term), std::move(s.data));
}

void Raft::readPersist(const std::string& data) {
  // With nothing saved, the peer keeps its initial term, vote and sentinel log.
  if (data.empty()) return;
  raftapi::EventDrivenState st;
  if (!raftapi::DecodeEventDrivenState(data, &st) || st.log.empty())
    util::Fatal("readPersist: decode failed\n");
  currentTerm_ = st.currentTerm;
  votedFor_ = st.votedFor;
  log_->restore(std::move(st.log), st.index0);
  ss_->restore(st.snapshotIndex, st.snapshotTerm);
}

}  // namespace raftsm
