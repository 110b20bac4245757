// snapshot and snapshotState: the newest snapshot a peer has accepted, from its own service
// or from a leader.
#ifndef RAFT_STATE_MACHINE1_SNAPSHOTSTATE_H_
#define RAFT_STATE_MACHINE1_SNAPSHOTSTATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/mutex.h"

namespace raftsm {

// One snapshot: it covers the log up to and including index, whose entry has term term.
struct snapshot {
  int64_t index = 0;
  int64_t term = 0;
  std::string data;  // the service's bytes, never looked into

  // "{index %d term %d len %d}".
  std::string String() const;
};

// The same, its bytes shared with the snapshot state rather than copied.
struct sharedSnapshot {
  int64_t index = 0;
  int64_t term = 0;
  std::shared_ptr<const std::string> data;  // never null
};

// The newest snapshot. Owned by the peer (shared with its applier). Only the event loop
// installs snapshots (and Make restores the saved index and term before any thread runs); the
// applier and the loop read copies. Every operation takes mu_ for its duration.
class snapshotState {
 public:
  // initSnapshotState: current = {index 0, term 0, data}.
  explicit snapshotState(std::string data);
  snapshotState(const snapshotState&) = delete;
  snapshotState& operator=(const snapshotState&) = delete;

  // Accepts s if it is newer than current: a greater term, or the same term and a greater
  // index. Returns whether it was accepted.
  bool installSnapshot(snapshot s) EXCLUDES(mu_);
  // A copy of current if its index is above lastApplied.
  std::optional<snapshot> acceptSnapshot(int64_t lastApplied) EXCLUDES(mu_);
  snapshot getCurrent() EXCLUDES(mu_);
  // current, without copying its bytes (for saving them unchanged).
  sharedSnapshot getShared() EXCLUDES(mu_);
  // Sets current's index and term from saved state, keeping its bytes.
  void restore(int64_t index, int64_t term) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  sharedSnapshot current_ GUARDED_BY(mu_);
};

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_SNAPSHOTSTATE_H_
