// The planted bugs (planted/patches/) are patches to a copy of this file: the build names any
// patch an edit here breaks, and planted/refresh.sh carries the patches over the edit.
#include "raft-state-machine1/applier.h"

#include <utility>

#include "util/threads.h"

namespace raftsm {

applierState::applierState(std::shared_ptr<Log> log, std::shared_ptr<snapshotState> ss,
                           raftapi::ApplyCh applyCh)
    : log_(std::move(log)), ss_(std::move(ss)), applyCh_(std::move(applyCh)) {}

std::shared_ptr<applierState> applierState::newApplier(std::shared_ptr<Log> log,
                                                       std::shared_ptr<snapshotState> ss,
                                                       raftapi::ApplyCh applyCh) {
  std::shared_ptr<applierState> a(new applierState(std::move(log), std::move(ss), std::move(applyCh)));
  a->lastApplied_ = a->log_->start();
  // The lambda's shared_ptr keeps the object alive until applier() returns. lastApplied_ must be
  // set before this line, because the new thread then reads it without a lock.
  util::Go([a] { a->applier(); });
  return a;
}

void applierState::signal(int64_t n) {
  util::MutexLock l(&mu_);
  if (n > signalled_) signalled_ = n;
  // The thread waits on this counter, not on the index, so a repeated index still wakes it to look
  // for a snapshot or newly appended entries.
  ++signals_;
  cv_.Signal();
}

void applierState::kill() {
  killed_.store(true);
  // The waiter tests killed_ under mu_, so taking the lock here keeps the wake-up from falling
  // between its test and its Wait.
  util::MutexLock l(&mu_);
  cv_.Signal();
}

void applierState::applier() {
  uint64_t seen = 0;
  for (;;) {
    int64_t n;
    {
      util::MutexLock l(&mu_);
      while (signals_ == seen && !killed_.load()) cv_.Wait(&mu_);
      if (killed_.load()) break;
      seen = signals_;
      n = signalled_;
    }
    if (!deliver(n)) break;
  }
  applyCh_->Close();
}

bool applierState::deliver(int64_t n) {
  if (std::optional<snapshot> s = ss_->acceptSnapshot(lastApplied_)) {
    // Moving lastApplied_ first makes the entry loop resume behind the snapshot: from 5, with a
    // snapshot at 30 and n = 32, the messages are 30, 31, 32.
    lastApplied_ = s->index;
    raftapi::ApplyMsg m;
    m.SnapshotValid = true;
    m.Snapshot = std::move(s->data);
    m.SnapshotTerm = s->term;
    m.SnapshotIndex = s->index;
    applyCh_->Send(std::move(m));
    if (killed_.load()) return false;
  }
  while (lastApplied_ < n) {
    std::optional<Entry> e = log_->deliverEntry(lastApplied_);
    if (!e) break;  // a snapshot overtook the log; the next signal delivers it
    ++lastApplied_;
    raftapi::ApplyMsg m;
    m.CommandValid = true;
    m.Command = std::move(e->Command);
    m.CommandIndex = lastApplied_;
    applyCh_->Send(std::move(m));
    if (killed_.load()) return false;
  }
  return true;
}

}  // namespace raftsm
