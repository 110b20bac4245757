// Raft: the event-driven Raft peer. One loop owns all protocol state and handles one event at
// a time; the applier delivers to the service on a thread of its own.
#ifndef RAFT_STATE_MACHINE1_RAFT_H_
#define RAFT_STATE_MACHINE1_RAFT_H_

#include <atomic>
#include <boost/describe.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "raft-state-machine1/applier.h"
#include "raft-state-machine1/events.h"
#include "raft-state-machine1/log.h"
#include "raft-state-machine1/snapshotstate.h"
#include "raftapi/raftapi.h"
#include "tester1/persister.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace raftsm {

// Roles.
inline constexpr int Follower = 1;
inline constexpr int Candidate = 2;
inline constexpr int Leader = 3;

// A non-leader starts an election 1000 to 1299 ms after its election time was last set.
inline constexpr util::Duration electionTimeout = util::milliseconds(1000);
inline constexpr int64_t kElectionSpreadMs = 300;
inline constexpr util::Duration kTickPeriod = util::milliseconds(50);

// A Start sends its entry at once to a follower only while fewer than this many of the
// leader's AppendEntries to it are unanswered (sent since its last reply was handled): enough
// for an entry to go while the reply for the one before is on its way, few enough that a
// follower that does not answer (crashed, cut off) is not sent the log's tail once per Start.
// An entry held back goes as soon as that follower accepts a request, or with the next
// heartbeat; heartbeats go regardless.
inline constexpr int kUnansweredMax = 2;

// The peer. Its loop owns all protocol state and handles one event at a time, in the order it
// takes them: the service's calls, incoming RPCs, replies to the peer's own RPCs and a clock
// tick every 50 ms. Handlers do not persist or send anything
// themselves; they record outputs that the loop performs when the event is finished: start
// the recorded sends, persist once, then release the waiting RPC handler (no reply reports
// state that is not saved, and no reply to a send is handled before the save). The loop then
// tells the applier the commit index; the applier delivers on a thread of its own.
//
// The loop is a role, not only a thread: a poster that finds the loop idle and nothing queued
// runs its own event at once on its own thread (it would only wait for the loop otherwise),
// which saves two thread hand-offs per RPC on the road of a command. Events posted while the
// loop is busy are queued in order and run by the loop thread.
//
// Made by Make and owned by shared_ptr: the service stack, the harness (as an RPC service)
// and the peer's own threads (loop, ticker, outbound RPCs) hold it. Every public operation may
// be called from any thread. After Kill the loop, the ticker and the applier end (the applier
// closes the apply channel when it is not in the middle of a send); calls and RPCs that still
// arrive get an empty answer at once.
class Raft : public raftapi::Raft, public std::enable_shared_from_this<Raft> {
 public:
  Raft(const Raft&) = delete;
  Raft& operator=(const Raft&) = delete;

  // raftapi::Raft. GetState, Start and Snapshot are handled by the loop in the order they
  // are taken; GetState is answered at once while the loop is idle, with nothing queued (its
  // state then is what it last published); after Kill, GetState reports what the peer last
  // knew, Start refuses and Snapshot is dropped.
  std::pair<int64_t, bool> GetState() override;
  void Kill() override;
  int64_t PersistBytes() override;
  void Snapshot(int64_t index, std::string data) override;
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override;
  std::shared_ptr<labrpc::Service> MakeRpcService() override;

  // RPC handlers ("Raft.RequestVote", ...): post the request and wait until the loop has
  // filled the reply. After Kill they return at once with the reply untouched.
  void RequestVote(const raftapi::RequestVoteArgs* args, raftapi::RequestVoteReply* reply);
  void AppendEntries(const raftapi::AppendEntriesArgs* args, raftapi::AppendEntriesReply* reply);
  void InstallSnapshot(const raftapi::InstallSnapshotArgs* args, raftapi::InstallSnapshotReply* reply);

 private:
  friend std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                             std::shared_ptr<tester::Persister> persister,
                                             raftapi::ApplyCh applyCh);

  Raft(const raftapi::Peers& peers, int me, std::shared_ptr<tester::Persister> persister);

  // ---- api.cc: posting ----
  // Hands e to the loop: runs it now if the loop is idle, else queues it. False (e dropped)
  // once the peer is killed.
  bool post(std::shared_ptr<eventI> e) EXCLUDES(qmu_);
  // Posts an incoming RPC and waits until the loop releases it.
  void handleRPC(eventET t, rpcArgs args, rpcReply reply);

  // ---- raft.cc: timers and persistence ----
  bool killed() const { return dead_.load() == 1; }
  void ticker();
  void tick();
  void setElectionTime();
  // The six values of the saved Raft state, with the current snapshot's index and term; the
  // log's entries are shared with the log, not copied.
  labgob::Rope makePersist(int64_t snapshotIndex, int64_t snapshotTerm);
  // Saves the Raft state and the current snapshot together.
  void persist();
  // Restores what makePersist wrote; ends the process if it does not decode.
  void readPersist(const std::string& data);

  // ---- sm.cc: the loop ----
  // The loop thread: runs queued events until the peer is killed and the queue is empty.
  void stateMachine() EXCLUDES(qmu_);
  // One event: dispatch, outputs, applier signal. REQUIRES: this thread holds the loop role.
  void handle(eventI* e);
  void dispatch(eventI* e);
  void dispatchRPC(rpcEventT* e);
  void dispatchApp(appEventT* e);
  // Performs the recorded outputs of the event just handled.
  void output();
  void sendRPC(std::shared_ptr<rpcEventT> e);
  // Tells the applier the commit index when it has something new to deliver.
  void signalApplier();
  void addPersist() { out_.add(EPERSIST, std::make_shared<persistEventT>()); }
  void addRPC(std::shared_ptr<rpcEventT> e) { out_.add(ERPC, std::move(e)); }

  // ---- vote.cc ----
  void newTerm(int64_t term);
  void startElection();
  void newVoteRPCs();
  void processVoteReq(const raftapi::RequestVoteArgs& args, raftapi::RequestVoteReply* reply);
  void processVoteRep(int peer, const raftapi::RequestVoteArgs& args, const raftapi::RequestVoteReply& reply);
  void becomeLeader();

  // ---- start.cc / append.cc ----
  startReply start(labgob::Any command);
  void newAppendRPCs(bool heartbeat);
  // Records an AppendEntries to peer, one more unanswered.
  void sendAppend(int peer);
  std::shared_ptr<rpcEventT> newAppendRPC(int peer);
  void processAppendReq(const raftapi::AppendEntriesArgs& args, raftapi::AppendEntriesReply* reply);
  // A reply to this peer's AppendEntries (EAPPENDREP): handles it, and sends a follower that
  // took its request what Starts held back meanwhile.
  void appendReplied(int peer, const raftapi::AppendEntriesArgs& args,
                     const raftapi::AppendEntriesReply& reply);
  void appendEntries(const raftapi::AppendEntriesArgs& args, raftapi::AppendEntriesReply* reply);
  void processAppendReply(int peer, const raftapi::AppendEntriesArgs& args,
                          const raftapi::AppendEntriesReply& reply);
  void processAppendReplyTerm(int peer, const raftapi::AppendEntriesArgs& args,
                              const raftapi::AppendEntriesReply& reply);
  void processConflictTerm(int peer, const raftapi::AppendEntriesArgs& args,
                           const raftapi::AppendEntriesReply& reply);
  void advanceCommit();

  // ---- snapshot.cc ----
  // The service's own snapshot (ESNAPSHOT); s.term is not yet known.
  void takeSnapshot(snapshot s);
  void compactLog(const snapshot& s);
  void processSnapshot(const raftapi::InstallSnapshotArgs& args, raftapi::InstallSnapshotReply* reply);
  void processSnapshotReply(int peer, const raftapi::InstallSnapshotReply& reply);
  std::shared_ptr<rpcEventT> newSnapshotRPC(int peer);
  // installSnapshot on ss_, remembering an acceptance for the applier.
  bool installSnapshot(snapshot s);

  int npeers() const { return static_cast<int>(peers_.size()); }

  BOOST_DESCRIBE_CLASS(Raft, (), (RequestVote, AppendEntries, InstallSnapshot), (), ())

  // Constant after construction.
  const raftapi::Peers peers_;
  const std::shared_ptr<tester::Persister> persister_;
  const int me_;
  const std::shared_ptr<Log> log_;                  // shared with the applier; own lock
  const std::shared_ptr<snapshotState> ss_;         // shared with the applier; own lock
  const std::shared_ptr<util::Chan<bool>> killCh_;  // closed by Kill; wakes the ticker
  std::shared_ptr<applierState> applier_;           // set by Make before any thread runs

  std::atomic<int32_t> dead_{0};

  // The event queue and the loop role.
  util::Mutex qmu_;
  util::CondVar qcv_;  // the loop thread waits for queued events it may run
  std::deque<std::shared_ptr<eventI>> queue_ GUARDED_BY(qmu_);
  bool running_ GUARDED_BY(qmu_) = false;  // some thread holds the loop role
  bool closed_ GUARDED_BY(qmu_) = false;   // killed: nothing more is queued
  // What the loop last knew, published after every event: GetState's answer while the loop
  // is idle and after Kill.
  std::atomic<int64_t> publishedTerm_{0};
  std::atomic<bool> publishedLeader_{false};

  // Owned by the thread that holds the loop role (and by Make before any thread runs).
  int state_ = Follower;
  util::TimePoint electionTime_;
  int64_t currentTerm_ = 0;
  int64_t votedFor_ = -1;
  int64_t commitIndex_ = 0;
  std::vector<int64_t> nextIndex_;
  std::vector<int64_t> matchIndex_;
  // unanswered_[p]: the AppendEntries sent to p since the last reply from p was handled (a
  // lost call counts until then). heldBack_[p]: a Start sent p nothing for it, and nothing has
  // been sent to p since.
  std::vector<int> unanswered_;
  std::vector<bool> heldBack_;
  int nvotes_ = 0;
  outEventsT out_;                 // outputs of the event being handled
  std::shared_ptr<rpcT> release_;  // the incoming RPC to release once outputs are persisted
  int64_t signalledCommit_ = 0;    // the commit index the applier was last told
  bool snapshotAccepted_ = false;  // a snapshot was accepted since the applier was last told
};

// Creates the peer and starts its threads; returns at once.
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_RAFT_H_
