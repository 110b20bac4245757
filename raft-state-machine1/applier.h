// applierState: delivers, in log order, the snapshot a peer accepted and its committed
// entries on the service's apply channel, on a thread of its own, so that the event loop
// never waits for the service.
#ifndef RAFT_STATE_MACHINE1_APPLIER_H_
#define RAFT_STATE_MACHINE1_APPLIER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "raft-state-machine1/log.h"
#include "raft-state-machine1/snapshotstate.h"
#include "raftapi/raftapi.h"
#include "util/mutex.h"

namespace raftsm {

// The applier. Created by Make with the peer's log and snapshot state; shared by the peer (which signals
// it) and the applier thread (which owns lastApplied_). The loop signals the commit index
// with signal(), which never blocks; kill() makes the thread close the apply channel and end
// as soon as it is not in the middle of a send.
class applierState : public std::enable_shared_from_this<applierState> {
 public:
  // newApplier: creates the applier and starts its thread. lastApplied starts at the log's
  // start when that is above 0 (the peer restarted from a snapshot, which the service
  // restores by itself and is not delivered again).
  static std::shared_ptr<applierState> newApplier(std::shared_ptr<Log> log, std::shared_ptr<snapshotState> ss,
                                                  raftapi::ApplyCh applyCh);

  applierState(const applierState&) = delete;
  applierState& operator=(const applierState&) = delete;

  // Lets the applier deliver up to commit index n (values not above an earlier one only
  // count as a wake-up) and, first, any snapshot newer than what it delivered. Never blocks
  // for longer than a short critical section; may be called from any thread.
  void signal(int64_t n) EXCLUDES(mu_);

  // Makes the applier stop delivering, close the apply channel and end. Returns at once.
  void kill() EXCLUDES(mu_);

 private:
  applierState(std::shared_ptr<Log> log, std::shared_ptr<snapshotState> ss, raftapi::ApplyCh applyCh);

  // The thread's body.
  void applier() EXCLUDES(mu_);
  // Delivers the newer snapshot, if any, then the entries up to n. False once killed.
  bool deliver(int64_t n);

  // Constant after construction.
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<snapshotState> ss_;
  const raftapi::ApplyCh applyCh_;

  std::atomic<bool> killed_{false};

  util::Mutex mu_;
  util::CondVar cv_;
  int64_t signalled_ GUARDED_BY(mu_) = 0;  // highest commit index signalled
  uint64_t signals_ GUARDED_BY(mu_) = 0;   // number of signals so far

  // Owned by the applier thread.
  int64_t lastApplied_ = 0;
};

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_APPLIER_H_
