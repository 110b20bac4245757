// raft: the lock-based Raft peer. Every protocol field lives in one record guarded by one
// mutex; a ticker thread (elections and heartbeats), an apply thread (delivery on the apply
// channel) and one short-lived pool thread per outgoing RPC do the work.
#ifndef RAFT1_RAFT_H_
#define RAFT1_RAFT_H_

#include <atomic>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "tester1/persister.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace raft {

// One member of a replica group. Created by Make, owned through shared_ptr by its service (the
// replicated state machine) and, while they run, by its own threads and the RPC service that
// exposes its handlers. Every public operation is thread-safe; the RPC handlers are called by
// the network on handler threads, many at once.
//
// Threads: the ticker and the apply thread run from Make until shortly after Kill (the apply
// thread then closes the apply channel); vote requests, AppendEntries and InstallSnapshot
// calls each run on a pool thread that ends once its call returns. Each holds a shared_ptr to
// the peer, so nothing is freed under a running thread.
//
// A command reaches the leader's apply channel after five thread hand-offs: Start to a pool
// sender, the network to the follower's handler and back, the sender (which commits it) to
// the apply thread, and the apply thread to the reader. Start never waits, and the apply
// thread alone delivers, so none of them can be done on the thread before.
class Raft : public raftapi::Raft, public std::enable_shared_from_this<Raft> {
 public:
  // Use Make. Public only for std::make_shared.
  Raft(const raftapi::Peers& peers, int me, std::shared_ptr<tester::Persister> persister,
       raftapi::ApplyCh applyCh);
  Raft(const Raft&) = delete;
  Raft& operator=(const Raft&) = delete;

  // raftapi::Raft.
  std::pair<int64_t, bool> GetState() override EXCLUDES(mu_);
  int64_t PersistBytes() override EXCLUDES(mu_);
  void Snapshot(int64_t index, std::string snapshot) override EXCLUDES(mu_);
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override EXCLUDES(mu_);
  // Stops elections and heartbeats; the apply thread closes the apply channel soon after.
  // Returns at once. The handlers keep answering.
  void Kill() override;
  // The "Raft" service: RequestVote, AppendEntries, InstallSnapshot.
  std::shared_ptr<labrpc::Service> MakeRpcService() override;

  // RPC handlers, served as "Raft.RequestVote", "Raft.AppendEntries", "Raft.InstallSnapshot".
  void RequestVote(const raftapi::RequestVoteArgs* args, raftapi::RequestVoteReply* reply) EXCLUDES(mu_);
  void AppendEntries(const raftapi::AppendEntriesArgs* args, raftapi::AppendEntriesReply* reply)
      EXCLUDES(mu_);
  void InstallSnapshot(const raftapi::InstallSnapshotArgs* args, raftapi::InstallSnapshotReply* reply)
      EXCLUDES(mu_);

 private:
  friend std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers&, int, std::shared_ptr<tester::Persister>,
                                             raftapi::ApplyCh);

  enum Role : int { kFollower = 1, kCandidate = 2, kLeader = 3 };

  bool killed() const { return dead_.load() == 1; }

  // Starts the ticker and apply threads; called once by Make.
  void startThreads();
  void ticker() EXCLUDES(mu_);
  void tick() REQUIRES(mu_);
  void restartElectionTimeout() REQUIRES(mu_);
  void newTerm(int64_t term) REQUIRES(mu_);
  void becomeLeader() REQUIRES(mu_);
  void startElection() REQUIRES(mu_);
  void requestVote(int server, std::shared_ptr<const raftapi::RequestVoteArgs> args,
                   std::shared_ptr<int> votes) EXCLUDES(mu_);

  void sendAll(bool heartbeat) REQUIRES(mu_);
  void sendOne(int p, bool heartbeat) REQUIRES(mu_);
  void appendSender(int p, std::shared_ptr<const raftapi::AppendEntriesArgs> args, int64_t nx) EXCLUDES(mu_);
  void advanceCommit() REQUIRES(mu_);
  void sendSnapshot(int p) REQUIRES(mu_);

  void persist() REQUIRES(mu_);
  // The saved Raft state, the log's entries shared with log_ rather than copied.
  labgob::Rope makePersist() REQUIRES(mu_);
  void readPersist(const std::string& data) REQUIRES(mu_);
  void applyThread() EXCLUDES(mu_);
  void pokeApply() REQUIRES(mu_);
  // Blocks until the reader takes msg, or gives up once the peer is killed and the reader
  // has not taken it; never called with mu_ held.
  void deliver(const raftapi::ApplyMsg& msg) EXCLUDES(mu_);

  int64_t lastindex() const REQUIRES(mu_) { return index0_ + static_cast<int64_t>(log_.size()) - 1; }
  const raftapi::Entry& entryAt(int64_t i) const REQUIRES(mu_) {
    return log_[static_cast<size_t>(i - index0_)];
  }
  int64_t termAt(int64_t i) const REQUIRES(mu_) { return entryAt(i).Term; }
  int npeers() const { return static_cast<int>(peers_.size()); }

  // Constant after construction.
  const raftapi::Peers peers_;
  const std::shared_ptr<tester::Persister> persister_;
  const int me_;
  const raftapi::ApplyCh applyCh_;

  // 0 while running, 1 after Kill; read without mu_.
  std::atomic<int32_t> dead_{0};

  util::Mutex mu_;
  util::CondVar applyCond_;   // wakes the apply thread
  util::CondVar tickerCond_;  // wakes the ticker at Kill

  // Guarded by mu_.
  int state_ GUARDED_BY(mu_) = kFollower;
  util::TimePoint electionTimer_ GUARDED_BY(mu_);
  int64_t currentTerm_ GUARDED_BY(mu_) = 0;  // persisted
  int64_t votedFor_ GUARDED_BY(mu_) = -1;    // persisted
  int64_t index0_ GUARDED_BY(mu_) = 0;       // persisted: index of log_[0]
  raftapi::EntryLog log_ GUARDED_BY(mu_);    // persisted; never empty
  int64_t commitIndex_ GUARDED_BY(mu_) = 0;
  int64_t lastApplied_ GUARDED_BY(mu_) = 0;
  std::vector<int64_t> nextIndex_ GUARDED_BY(mu_);               // leader only
  std::vector<int64_t> matchIndex_ GUARDED_BY(mu_);              // leader only
  std::shared_ptr<const std::string> snapshot_ GUARDED_BY(mu_);  // sent to lagging followers; not null
  int64_t snapshotIndex_ GUARDED_BY(mu_) = 0;                    // persisted
  int64_t snapshotTerm_ GUARDED_BY(mu_) = 0;                     // persisted
  std::string waitingSnapshot_ GUARDED_BY(mu_);                  // from a leader; empty: none
  int64_t waitingIndex_ GUARDED_BY(mu_) = 0;
  int64_t waitingTerm_ GUARDED_BY(mu_) = 0;
  std::vector<bool> busy_ GUARDED_BY(mu_);  // an AppendEntries call is outstanding

  BOOST_DESCRIBE_CLASS(Raft, (), (RequestVote, AppendEntries, InstallSnapshot), (), ())
};

// Creates a peer of the group peers (peers[me] is its own place and never called), restores
// what persister holds, and starts its threads. applyCh is created by the caller; only the
// peer sends on it, and it closes it after Kill. Returns at once.
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);

}  // namespace raft

#endif  // RAFT1_RAFT_H_
