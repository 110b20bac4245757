// The peer's clock (ticker, tick, election time) and its saved state.
#include "raft-state-machine1/raft.h"

#include "util/fatal.h"
#include "util/rand.h"

namespace raftsm {

void Raft::ticker() {
  while (!killed()) {
    if (!post(newAppEvent(ETICK, labgob::Any()))) break;
    bool unused;
    if (killCh_->RecvFor(&unused, kTickPeriod) == util::RecvStatus::kClosed) break;
  }
}

void Raft::setElectionTime() {
  electionTime_ = util::Now() + electionTimeout + util::milliseconds(util::Rand63() % kElectionSpreadMs);
}

void Raft::tick() {
  if (state_ == Leader) {
    setElectionTime();
    newAppendRPCs(true);
  }
  if (util::Now() > electionTime_) startElection();
}

std::string Raft::makePersist(const snapshot& s) {
  std::string out;
  out.reserve(lastPersistSize_ + lastPersistSize_ / 8 + 64);
  labgob::LabEncoder e(&out);
  e.Encode(currentTerm_);
  e.Encode(votedFor_);
  if (labgob::Error err = log_->encodeEntries(&e)) util::Fatal("persist: encode log: {}\n", err);
  e.Encode(log_->start());
  e.Encode(s.index);
  e.Encode(s.term);
  lastPersistSize_ = out.size();
  return out;
}

void Raft::persist() {
  snapshot s = ss_->getCurrent();
  std::string state = makePersist(s);
  persister_->Save(std::move(state), std::move(s.data));
}

void Raft::readPersist(const std::string& data) {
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
