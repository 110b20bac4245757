#include "tester1/persister.h"

namespace tester {

std::shared_ptr<Persister> MakePersister() { return std::make_shared<Persister>(); }

std::shared_ptr<Persister> Persister::Copy() {
  auto p = MakePersister();
  util::MutexLock l(&mu_);
  util::MutexLock l2(&p->mu_);
  p->raftstate_ = raftstate_;
  p->snapshot_ = snapshot_;
  return p;
}

void Persister::Save(std::string raftstate, std::string snapshot) {
  auto r = std::make_shared<const std::string>(std::move(raftstate));
  auto s = std::make_shared<const std::string>(std::move(snapshot));
  util::MutexLock l(&mu_);
  raftstate_ = std::move(r);
  snapshot_ = std::move(s);
}

std::string Persister::ReadRaftState() {
  util::MutexLock l(&mu_);
  return *raftstate_;
}

std::string Persister::ReadSnapshot() {
  util::MutexLock l(&mu_);
  return *snapshot_;
}

int Persister::RaftStateSize() {
  util::MutexLock l(&mu_);
  return static_cast<int>(raftstate_->size());
}

int Persister::SnapshotSize() {
  util::MutexLock l(&mu_);
  return static_cast<int>(snapshot_->size());
}

}  // namespace tester
