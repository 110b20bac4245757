// The replicated state machine: turns a Raft peer's log into ordered execution of a service's
// requests on every server of a group, and hands each result back to the server that
// submitted it.
#ifndef KVRAFT1_RSM_RSM_H_
#define KVRAFT1_RSM_RSM_H_

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kvraft1/rsm/replies.h"
#include "kvsrv1/rpc/rpc.h"
#include "labgob/labgob.h"
#include "raftapi/raftapi.h"
#include "raftapi/registry.h"
#include "tester1/persister.h"
#include "tester1/srv.h"
#include "util/mutex.h"

namespace rsm {

// The command placed in the Raft log.
struct Op {
  int64_t Me = 0;   // index of the server whose Submit proposed it
  TreqId Id = 0;    // that server's request number
  labgob::Any Req;  // the service's request, unchanged
  // "{Me %d Id %v <request type> <request>}".
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(Op, (), (Me, Id, Req))

// The snapshot handed to Raft, encoded alone with one fresh encoder.
struct SnapShot {
  int64_t LastApplied = 0;  // index of the last command whose effect State contains
  std::string State;        // the service's own bytes (StateMachine::Snapshot)
};
BOOST_DESCRIBE_STRUCT(SnapShot, (), (LastApplied, State))

// What a service implements. Every call runs on the RSM's reader thread with the RSM's mutex
// held (the first Restore on the MakeRSM caller's thread), so it must not call back into the
// RSM.
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  // Executes one committed request; the result must hold a value.
  virtual labgob::Any DoOp(const labgob::Any& req) = 0;
  // Replaces the whole service state by the state encoded in data.
  virtual void Restore(const std::string& data) = 0;
  // Encodes the whole service state.
  virtual std::string Snapshot() = 0;
};

// Builds a Raft peer; the shape of every registered implementation's Make.
using MakePeer = raftapi::MakeFn;

// Whether the process uses the event-driven peer (flag --raft-state-machine).
bool UseRaftStateMachine();

// The name under which the event-driven peer registers.
inline constexpr std::string_view kEventDriven = "event-driven";

// The peer every RSM of the process runs: the event-driven one with --raft-state-machine,
// else the one --raft names (the lock-based one by default).
const raftapi::Implementation& SelectedPeer();
// Watches what one RSM's reader takes off the apply channel (a harness's checks of its peer).
// Called on the reader thread with the RSM's mutex held (Begin on the MakeRSM caller's
// thread), so it must be quick and must not call back into the RSM. It changes nothing the
// RSM does.
class ApplyObserver {
 public:
  virtual ~ApplyObserver() = default;
  // Before the peer exists: the index the state restored from the saved snapshot covers (0
  // without one).
  virtual void Begin(int64_t lastApplied) = 0;
  // Every message, in order, before the reader acts on it.
  virtual void Apply(const raftapi::ApplyMsg& m) = 0;
  // The command just executed at index gave its result to a submitter waiting here.
  virtual void Answered(int64_t index) = 0;
};

// What a harness attaches to one RSM; both parts are optional.
struct Watch {
  // Wraps the peer MakeRSM made; the RSM and its users see only the wrapper.
  std::function<std::shared_ptr<raftapi::Raft>(std::shared_ptr<raftapi::Raft>)> peer;
  std::shared_ptr<ApplyObserver> observer;
};

// A service (the key/value server, the counter service of the tests) implements StateMachine
// and creates one RSM per server. Submit wraps a request in an Op naming this server and a
// request number, proposes it to the peer, and waits until the entry at the proposed index has
// been executed here. One reader thread takes every committed message off the apply channel in
// log order, executes commands through DoOp, restores snapshots the peer installs, and takes a
// snapshot whenever the saved Raft state grows beyond maxraftstate bytes.
//
// The RSM creates and owns its Raft peer and the apply channel. It ends when the peer is
// killed (the harness kills the object returned by Raft()): the reader then stops, drops its
// reference to the service, and every waiting or later Submit returns ErrWrongLeader.
//
// Request numbers start at a fresh random 64-bit base in every instance, so an Op of an
// earlier incarnation of this server, replayed from the log after a restart, never matches a
// request of this one.
class RSM : public std::enable_shared_from_this<RSM> {
 public:
  // Restores the persister's snapshot into sm (before the peer exists), creates the peer of
  // the implementation the flag selects, and starts the reader. maxraftstate -1: never
  // snapshot. Registers Op with the encoder; the service registers its own request types.
  // watch: what a harness looks at this RSM through.
  static std::shared_ptr<RSM> MakeRSM(const tester::EndList& servers, int me,
                                      std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                      std::shared_ptr<StateMachine> sm, Watch watch = {});
  // As MakeRSM, with the peer built by make (tests and benchmarks).
  static std::shared_ptr<RSM> MakeRSMWith(const tester::EndList& servers, int me,
                                          std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                          std::shared_ptr<StateMachine> sm, const MakePeer& make,
                                          Watch watch = {});

  RSM(const RSM&) = delete;
  RSM& operator=(const RSM&) = delete;

  // Proposes req and waits for its execution: (OK, DoOp's result), or (ErrWrongLeader, none)
  // if this peer is not leader, its term changes while the request waits, or the RSM has
  // ended. A request whose log place was taken by another entry is proposed again with the
  // same request number. Wakes as soon as its entry is executed; looks at the peer's term at
  // least every 10 ms while it waits (one read of the term serves every waiter for 10 ms).
  // Any thread.
  std::pair<rpc::Err, labgob::Any> Submit(labgob::Any req) EXCLUDES(mu_);

  // The peer, for the harness (which registers it as the "Raft" service and kills it) and for
  // scenarios that ask it for its state.
  std::shared_ptr<raftapi::Raft> Raft() const { return rf_; }

 private:
  // A Submit waiting for the entry at index to be executed.
  struct Waiter {
    int64_t index;
    bool woken = false;
    util::CondVar cv;
  };

  RSM(int me, int maxraftstate, std::shared_ptr<StateMachine> sm);

  // The reader thread.
  void stateMachine() EXCLUDES(mu_);
  void perform(int64_t index, const Op& op) REQUIRES(mu_);
  void considerSnapshot() REQUIRES(mu_);
  void doSnapshot() REQUIRES(mu_);
  void restoreSnapshot(const std::string& data, int64_t xTerm, int64_t xIndex) REQUIRES(mu_);
  // Wakes the waiters whose entries are now executed (all of them once dead_).
  void wakeWaiters() REQUIRES(mu_);

  // Constant after construction.
  const int me_;
  const int maxraftstate_;
  const raftapi::ApplyCh applyCh_;           // unbuffered; read only by the reader
  std::shared_ptr<raftapi::Raft> rf_;        // set by MakeRSM before the reader starts
  std::shared_ptr<ApplyObserver> observer_;  // likewise; may be null

  util::Mutex mu_;
  std::shared_ptr<StateMachine> sm_ GUARDED_BY(mu_);  // dropped when the reader ends
  TreqId nextId_ GUARDED_BY(mu_);
  Treplies replies_ GUARDED_BY(mu_);
  int64_t lastApplied_ GUARDED_BY(mu_) = 0;
  bool dead_ GUARDED_BY(mu_) = false;                        // the apply channel is closed
  std::multimap<int64_t, Waiter*> waiters_ GUARDED_BY(mu_);  // by index
  // The peer's term as last read by a waiting Submit, and when that read began.
  int64_t termSeen_ GUARDED_BY(mu_) = 0;
  util::TimePoint termSeenAt_ GUARDED_BY(mu_);
};

}  // namespace rsm

#endif  // KVRAFT1_RSM_RSM_H_
