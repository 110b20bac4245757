/*
 * Keeps a Raft state and a snapshot behind one mutex, so a save replaces the pair in one step. The
 * string reads take a shared reference under the lock and build the caller's string after
 * releasing it.
 */
#include "tester1/persister.h"

#include <utility>

namespace tester {

std::shared_ptr<Persister> MakePersister() { return std::make_shared<Persister>(); }

std::shared_ptr<Persister> Persister::Copy() {
  auto p = MakePersister();
  // No other thread can see p yet, so holding both locks cannot deadlock.
  util::MutexLock l(&mu_);
  util::MutexLock l2(&p->mu_);
  p->raftstate_ = raftstate_;
  p->snapshot_ = snapshot_;
  return p;
}

void Persister::Save(std::string raftstate, std::string snapshot) {
  Save(labgob::Rope(std::move(raftstate)), std::make_shared<const std::string>(std::move(snapshot)));
}

void Persister::Save(labgob::Rope raftstate, std::shared_ptr<const std::string> snapshot) {
  // Keeps snapshot_ from ever being null, since ReadSnapshot and SnapshotSize dereference it
  // unchecked.
  if (snapshot == nullptr) snapshot = std::make_shared<const std::string>();
  util::MutexLock l(&mu_);
  // The swaps move the old contents into the parameters, which outlive the lock.
  std::swap(raftstate_, raftstate);
  snapshot_.swap(snapshot);
  // The older contents are let go after mu_ is released.
}

std::string Persister::ReadRaftState() {
  labgob::Rope state;
  {
    util::MutexLock l(&mu_);
    state = raftstate_;
  }
  return state.String();
}

labgob::Rope Persister::RaftStatePieces() {
  util::MutexLock l(&mu_);
  return raftstate_;
}

std::string Persister::ReadSnapshot() {
  std::shared_ptr<const std::string> snapshot;
  {
    util::MutexLock l(&mu_);
    snapshot = snapshot_;
  }
  return *snapshot;
}

int Persister::RaftStateSize() {
  util::MutexLock l(&mu_);
  return static_cast<int>(raftstate_.size());
}

int Persister::SnapshotSize() {
  util::MutexLock l(&mu_);
  return static_cast<int>(snapshot_->size());
}

}  // namespace tester
