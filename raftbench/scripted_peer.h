// scripted_peer: one Raft peer under test in a group whose other members the test plays, every
// request it sends held until the test answers it. Test-only.
#ifndef RAFTBENCH_SCRIPTED_PEER_H_
#define RAFTBENCH_SCRIPTED_PEER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "raftbench/raft_testing.h"
#include "tester1/persister.h"
#include "util/clock.h"

namespace raftbench {

namespace scripted {
struct Core;
}  // namespace scripted

// One request the peer under test sent to a member. Constant once made.
struct HeldCall {
  int64_t seq = 0;     // 1 for the first request the peer sent, and so on
  int to = 0;          // the member it went to
  std::string method;  // raftapi::kRequestVote, kAppendEntries or kInstallSnapshot
  util::TimePoint at;  // when it arrived
  // What the peer had saved when the request arrived.
  State saved;
  // The arguments of its method (the others are zero).
  raftapi::RequestVoteArgs vote;
  raftapi::AppendEntriesArgs append;
  raftapi::InstallSnapshotArgs install;

  bool IsVote() const { return method == raftapi::kRequestVote; }
  bool IsAppend() const { return method == raftapi::kAppendEntries; }
  bool IsInstall() const { return method == raftapi::kInstallSnapshot; }
};

using CallMatch = std::function<bool(const HeldCall&)>;
// Requests of one method to member `to` (-1: to any member).
CallMatch VoteTo(int to = -1);
CallMatch AppendTo(int to = -1);
CallMatch InstallTo(int to = -1);
// Any request to member `to` that arrived after the request numbered seq.
CallMatch After(int64_t seq, int to = -1);

struct ScriptedSetup {
  int n = 3;             // the group's size; the peer under test is member 0
  State state;           // what its persister holds when it starts, in its implementation's layout
  std::string snapshot;  // and the snapshot slot
};

// A setup in few words: a group of n, the peer in `term` with vote `votedFor` and a log of
// SeedEntry entries with the terms `log` from index0 on; a log that starts after index 0 has a
// snapshot there, holding SnapshotAt(index0).
struct Seed {
  int n = 3;
  int64_t term = 0;
  int64_t votedFor = -1;
  int64_t index0 = 0;
  std::vector<int64_t> log = {0};
};
ScriptedSetup Seeded(const Seed& seed);
std::string SnapshotAt(int64_t index0);

// ---- the words of a script ----

// AppendEntries from member 1 as leader of term, with SeedEntry entries of the given terms
// after prev.
raftapi::AppendEntriesArgs AppendArgs(int64_t term, int64_t prev, int64_t prevTerm,
                                      const std::vector<int64_t>& entries, int64_t leaderCommit = 0);
// Answers in the term of the request.
raftapi::RequestVoteReply Grant(const HeldCall& c);
raftapi::RequestVoteReply Refuse(const HeldCall& c);
raftapi::AppendEntriesReply Accept(const HeldCall& c);
// A refusal that says nothing about where the member's log differs.
raftapi::AppendEntriesReply Reject(const HeldCall& c);
// An AppendEntries to member `to` (-1: any) that arrived after request `seq` and matches pred.
CallMatch AppendAfter(int64_t seq, int to, std::function<bool(const raftapi::AppendEntriesArgs&)> pred = {});
// The index of the last entry an AppendEntries carried (its previous index for a heartbeat).
int64_t LastSent(const raftapi::AppendEntriesArgs& a);

// The peer under test and the members the test plays, on a reliable network of their own.
// Owned by one test thread; the members' handlers run on the network's threads. Failures of
// the fixture itself (a lost request of the test, a call answered twice, saved state that does
// not decode) go to `fail` at the step that found them; threads left when it ends, at the line
// that made it.
//
// Every request the peer sends to a member is held until the test answers it: at once, late,
// out of order, with any term, or never (a lost call); and the test sends the peer requests of
// its own as any member would. With it a test checks what a leader and a candidate do with the
// replies they get, and what a follower does with the requests, through the network and its
// encoder like any peer.
class ScriptedPeer {
 public:
  ScriptedPeer(const Impl& impl, FailFn fail, ScriptedSetup setup,
               SourceLocation at = SourceLocation::Current());
  // Kills the peer, lets every held call go (as lost), and waits for the threads to end.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int n() const { return n_; }
  raftapi::Raft& rf() { return *rf_; }
  // When the current incarnation was made (its Make returned).
  util::TimePoint StartedAt() const { return startedAt_; }

  // ---- the requests the peer sends ----

  // The earliest request of the peer's current incarnation that matches and has not been
  // taken yet, waiting up to timeout for one; null if none came. It stays held until answered.
  std::shared_ptr<const HeldCall> Take(const CallMatch& match, util::Duration timeout = util::seconds(5));
  // The number of the latest request the peer sent (0 before any).
  int64_t LastSeq();
  // Each answers a held call once, with a reply of its method: the peer's call returns true
  // with it.
  void Answer(const HeldCall& call, const raftapi::RequestVoteReply& reply,
              SourceLocation at = SourceLocation::Current());
  void Answer(const HeldCall& call, const raftapi::AppendEntriesReply& reply,
              SourceLocation at = SourceLocation::Current());
  void Answer(const HeldCall& call, const raftapi::InstallSnapshotReply& reply,
              SourceLocation at = SourceLocation::Current());
  // Every call held for member `to` (taken or not) is lost: the peer's call returns false.
  // Requests that reach it later are held as before.
  void Drop(int to);
  // The link to member `to` is cut: the peer's calls to it fail as on a network that lost
  // them (those held too), until Reconnect. A member the test does not play is best cut, so
  // that the peer's requests to it do not pile up.
  void Disconnect(int to);
  void Reconnect(int to);

  // Waits for the peer to stand for election and grants it every member's vote; returns the
  // term once the peer says it leads it, or 0 (and a failure) if it does not within timeout.
  int64_t Elect(util::Duration timeout = util::seconds(5), SourceLocation at = SourceLocation::Current());

  // ---- requests to the peer, as a member would send them ----

  raftapi::RequestVoteReply Vote(const raftapi::RequestVoteArgs& args,
                                 SourceLocation at = SourceLocation::Current());
  raftapi::AppendEntriesReply Append(const raftapi::AppendEntriesArgs& args,
                                     SourceLocation at = SourceLocation::Current());
  raftapi::InstallSnapshotReply Install(const raftapi::InstallSnapshotArgs& args,
                                        SourceLocation at = SourceLocation::Current());

  // ---- what the peer keeps and delivers ----

  // What the peer saved last, decoded.
  State Saved(SourceLocation at = SourceLocation::Current());
  std::string SavedSnapshot();
  // The current incarnation's persister.
  tester::Persister& persister() { return *persister_; }
  // Waits until what the peer saved satisfies pred; false at timeout.
  bool WaitSaved(const std::function<bool(const State&)>& pred, util::Duration timeout = util::seconds(5));
  // The messages the peer's current incarnation delivered on its apply channel so far.
  std::vector<raftapi::ApplyMsg> Applied();
  // Waits until the current incarnation has delivered count messages; false at timeout.
  bool WaitApplied(size_t count, util::Duration timeout = util::seconds(5));

  // Kills the peer and starts it again from a copy of what it saved, as a crash and restart.
  // Calls of the killed incarnation are lost.
  void Restart();

 private:
  void start();
  template <class A, class R>
  R call(std::string_view method, const A& args, const SourceLocation& at);

  const Impl impl_;
  const FailFn fail_;
  const SourceLocation made_;
  const int n_;
  const int threadsBefore_;
  const std::shared_ptr<labrpc::Network> net_;
  const std::shared_ptr<scripted::Core> core_;
  std::shared_ptr<labrpc::ClientEnd> end_;  // the test's end to the peer
  std::shared_ptr<tester::Persister> persister_;
  raftapi::ApplyCh applyCh_;
  std::shared_ptr<raftapi::Raft> rf_;
  std::vector<std::string> peerEnds_;  // the current incarnation's ends, by member
  std::vector<bool> cut_;              // by member
  util::TimePoint startedAt_;
};

}  // namespace raftbench

#endif  // RAFTBENCH_SCRIPTED_PEER_H_
