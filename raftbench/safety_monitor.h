// SafetyMonitor: watches the Raft peers of one replica group through the Raft contract (GetState,
// Start, Snapshot, the apply messages) and a read-only view of each server's saved state, and
// reports the first rule any of them breaks:
//   - election safety: at most one server is leader in any one term;
//   - state machine safety: every server that applies a command at an index applies the same
//     command there, across crashes and restarts; and a snapshot a server installs at an index
//     is a state some server had there (one its service handed to Snapshot at that index, or
//     one a server started from);
//   - monotonic application: within one incarnation of a server the applied index never goes
//     back, a snapshot lands beyond everything already applied, and indexes follow one
//     another without gaps except through a snapshot;
//   - committed entries survive: a command whose result a client was given stays the command
//     at its index on every server that reaches that index;
// and, reading the saved logs (given the implementation's layout):
//   - log matching: two logs that hold an entry of the same index and term hold the same
//     command there and the same term at the index before (so, by induction, the same entries
//     up to there), across servers and over time;
//   - leader append-only: while a server leads a term (its saved term still that one), no entry
//     of that term it held goes from its log or changes, other than into its snapshot;
//   - leader completeness: the leader of a term holds every entry answered to a client in an
//     earlier term (one below the term its server was in once it had answered).
// Leadership is learnt from every GetState and Start answer of a watched peer (WatchPeer) and
// from a poll of the latest watched peer of every server (StartPolling); applies from one
// Incarnation per started server, fed by the reader of the apply channel; saved logs from the
// same poll, which reads every server's saved state when it has changed.
//
// Owned through std::shared_ptr by the scenario's scaffolding; every operation is thread-safe.
// The report runs on the thread that saw the violation, outside the monitor's lock, once per
// monitor; the calls made with a caller's own lock held (Snapshot through a watched peer,
// NewIncarnation) never report.
#ifndef RAFTBENCH_SAFETY_MONITOR_H_
#define RAFTBENCH_SAFETY_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "labgob/any.h"
#include "raftapi/raftapi.h"
#include "tester1/persister.h"
#include "tester1/timeline.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace raftbench {

using raftapi::ApplyMsg;
using raftapi::Raft;

// One broken rule.
struct Violation {
  std::string rule;     // "election safety", "state machine safety", ...
  std::string message;  // the rule, the servers, the index or term, and the two values
};

inline constexpr char kElectionSafety[] = "election safety";
inline constexpr char kStateMachineSafety[] = "state machine safety";
inline constexpr char kMonotonicApplication[] = "monotonic application";
inline constexpr char kCommittedSurvive[] = "committed entries survive";
inline constexpr char kLogMatching[] = "log matching";
inline constexpr char kLeaderAppendOnly[] = "leader append-only";
inline constexpr char kLeaderCompleteness[] = "leader completeness";

// A read-only view of one server's saved state: each call returns what that slot of its
// persister holds at the time.
struct SavedView {
  std::function<std::string()> raftState;
  std::function<std::string()> snapshot;
};
// The view of a persister (which it keeps alive).
SavedView ViewOf(std::shared_ptr<tester::Persister> persister);

// False when the program was started with --no-monitors.
bool MonitorsEnabled();

class SafetyMonitor : public std::enable_shared_from_this<SafetyMonitor> {
 public:
  using Report = std::function<void(const Violation&)>;
  class Incarnation;

  // layout: how the peers save their Raft state; without one (both functions null) the
  // monitor reads no saved state, so the rules on logs stay off, and an installed snapshot is
  // compared only with snapshots taken at its index through watched peers.
  static std::shared_ptr<SafetyMonitor> Make(Report report, raftapi::StateLayout layout = {});
  SafetyMonitor(const SafetyMonitor&) = delete;
  SafetyMonitor& operator=(const SafetyMonitor&) = delete;

  // server answered that it is leader of term.
  void SawLeader(int server, int64_t term) EXCLUDES(mu_);
  // server's leader accepted command at (index, term).
  void SawStart(int server, int64_t index, int64_t term, const labgob::Any& command) EXCLUDES(mu_);

  // rf as its users see it, reporting every leadership it claims through GetState and Start.
  // rf is server's peer from now on: the poll asks it (not keeping it alive) until the next
  // WatchPeer of the same server.
  std::shared_ptr<Raft> WatchPeer(int server, std::shared_ptr<Raft> rf) EXCLUDES(mu_);
  // server's service declared snapshot its state at index (a Snapshot call). Never reports.
  void SawSnapshot(int server, int64_t index, const std::string& snapshot) EXCLUDES(mu_);
  // One read of server's saved Raft state: runs the rules on logs on it.
  void SawSavedState(int server, const raftapi::SavedState& s) EXCLUDES(mu_);
  // How many answers (Incarnation::Answered) the monitor has been told of so far.
  uint64_t AnswersSoFar() const { return answerSeq_.load(); }
  // server's peer said it was in term, asked once the monitor had been told of `answers`
  // answers: the terms those of server were given in are at most term. Watched peers and the
  // poll tell it.
  void SawTerm(int server, int64_t term, uint64_t answers) EXCLUDES(mu_);

  // The apply watch of a newly started instance of server, whose saved state reads through
  // view (empty: not read). Call it before the instance's peer starts, or at least before it
  // can change its persister: the snapshot it starts from counts as one a server had. Never
  // reports.
  std::shared_ptr<Incarnation> NewIncarnation(int server, SavedView view = {}) EXCLUDES(mu_);

  // Asks every server's peer for its state, and reads every server's saved state, every
  // period, on a thread of its own (which holds the monitor), until StopPolling, which waits
  // for that thread to end after one last round. Whoever starts the poll must stop it.
  void StartPolling(util::Duration period) EXCLUDES(mu_);
  void StopPolling() EXCLUDES(mu_);

  // Whether a violation has been reported.
  bool Violated() EXCLUDES(mu_);

  // Tells look, after every round of the poll, what the round saw of each server: its peer's
  // GetState answer, its saved state when that was read again, and the last index its latest
  // instance applied. Set before StartPolling; constant after.
  void SetLooks(std::function<void(int server, const tester::PeerView& view)> look) {
    look_ = std::move(look);
  }

 private:
  // The first command applied at one index.
  struct Applied {
    labgob::Any command;
    int server = 0;
    bool answered = false;  // a submitter on some server got this command's result
    int answeredBy = -1;
  };
  // An entry of some saved log, as first read.
  struct Held {
    labgob::Any command;
    int64_t prevTerm = 0;  // the term of the entry before it in that log
    int server = 0;
  };
  // The entries of its own term a leader was last seen to hold.
  struct OwnEntries {
    int64_t term = -1;                        // -1: none recorded
    std::map<int64_t, labgob::Any> commands;  // index -> command
  };
  // An entry answered to a client.
  struct Answer {
    labgob::Any command;
    int server = 0;
    int64_t term = -1;  // the answering server's term, once a later question gives it; -1 before
    uint64_t seq = 0;   // the answer's place in the order of answers
  };
  struct PairHash {
    size_t operator()(const std::pair<int64_t, int64_t>& p) const {
      return std::hash<int64_t>()(p.first) * 1000003u ^ std::hash<int64_t>()(p.second);
    }
  };

  SafetyMonitor(Report report, raftapi::StateLayout layout) : report_(std::move(report)), layout_(layout) {}

  void applied(int server, int incarnation, int64_t index, const labgob::Any& command) EXCLUDES(mu_);
  void answered(int server, int64_t index, const labgob::Any& command) EXCLUDES(mu_);
  void installed(int server, int incarnation, const ApplyMsg& msg) EXCLUDES(mu_);
  void violation(const char* rule, std::string message) EXCLUDES(mu_);
  // "index i (term t)" with the term the command was proposed in, when a watched leader took it.
  std::string at(int64_t index, const labgob::Any& command) REQUIRES(mu_);
  // One read of what instance `instance` of server saved (0: whichever instance is the latest);
  // a read of an instance since replaced is dropped.
  void sawSavedState(int server, int instance, const raftapi::SavedState& s) EXCLUDES(mu_);
  // The rules on logs for one read; the first broken one's message, or "".
  std::string checkLog(int server, const raftapi::SavedState& s, const char** rule) REQUIRES(mu_);
  void poll(util::Duration period) EXCLUDES(mu_);

  const Report report_;
  const raftapi::StateLayout layout_;
  std::function<void(int, const tester::PeerView&)> look_;  // see SetLooks

  util::Mutex mu_;
  std::unordered_map<int64_t, int> leaders_ GUARDED_BY(mu_);                 // term -> server
  std::unordered_map<int64_t, Applied> applied_ GUARDED_BY(mu_);             // index -> first apply
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, labgob::Any>>>  // index -> (term, command)
      proposed_ GUARDED_BY(mu_);
  std::unordered_map<int, int> incarnations_ GUARDED_BY(mu_);               // server -> instances started
  std::map<int, std::weak_ptr<Incarnation>> latest_ GUARDED_BY(mu_);        // server -> its latest
  std::vector<std::pair<int, std::weak_ptr<Raft>>> peers_ GUARDED_BY(mu_);  // each server's latest
  std::map<int, std::pair<int, SavedView>> views_ GUARDED_BY(mu_);  // each server's latest, by instance
  // index -> the snapshots servers had there: (hash of the bytes, server)
  std::unordered_map<int64_t, std::vector<std::pair<size_t, int>>> snapshots_ GUARDED_BY(mu_);
  std::unordered_map<std::pair<int64_t, int64_t>, Held, PairHash> held_ GUARDED_BY(mu_);  // (index, term)
  // By server, for its current instance: an instance started after a crash leads nothing.
  std::unordered_map<int, OwnEntries> own_ GUARDED_BY(mu_);
  std::map<int64_t, Answer> answers_ GUARDED_BY(mu_);                      // by index
  std::unordered_map<int, std::vector<int64_t>> pending_ GUARDED_BY(mu_);  // server -> answers without a term
  std::atomic<uint64_t> answerSeq_{0};  // answers told so far; grows under mu_
  std::atomic<int> unresolved_{0};      // answers without a term; changes under mu_
  // Grows whenever the rules on logs may judge a saved state differently: a leader learnt, an
  // answer's term learnt. Changes under mu_.
  std::atomic<uint64_t> learnt_{0};
  bool reported_ GUARDED_BY(mu_) = false;
  // The poll thread.
  bool polling_ GUARDED_BY(mu_) = false;
  bool stopPoll_ GUARDED_BY(mu_) = false;
  util::CondVar pollCv_;
};

// The applies of one instance of one server, in the order its reader takes them. Begin first,
// then Apply for every message and Answered after a command whose result went to a waiting
// submitter. Called from that instance's reader thread only.
class SafetyMonitor::Incarnation {
 public:
  Incarnation(std::shared_ptr<SafetyMonitor> m, int server, int number)
      : m_(std::move(m)), server_(server), number_(number) {}

  // The instance starts from a service state that covers every index up to lastApplied (its
  // saved snapshot; 0 without one).
  void Begin(int64_t lastApplied);
  // One message off the apply channel, before the service acts on it.
  void Apply(const ApplyMsg& msg);
  // The command just applied at index answered a submitter of this server.
  void Answered(int64_t index);
  // The last index delivered to the instance (command or snapshot), or what its restored
  // state covers. Any thread.
  int64_t AppliedIndex() const { return applied_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<SafetyMonitor> m_;
  const int server_;
  const int number_;   // 1 for the server's first instance
  int64_t base_ = 0;   // what the restored state covers
  int64_t last_ = -1;  // the last index delivered (command or snapshot); -1 before any
  int64_t lastCommandIndex_ = -1;
  labgob::Any lastCommand_;
  std::atomic<int64_t> applied_{0};  // AppliedIndex
};

// The servers a violation's message names ("server 3", "servers 3 and 4"), in order of mention.
std::vector<int> ServersNamed(const std::string& message);

// The report of the suites: "Fatal: " + message, the calling thread's scenario frames and the
// timeline of the servers the message names on standard output, the scenario marked failed,
// and a note on the visualization's time line.
// It does not stop the calling thread (the reader of an apply channel, a caller of the peer):
// the scenario stops at its next wait.
void ReportToScenario(const Violation& v);

}  // namespace raftbench

#endif  // RAFTBENCH_SAFETY_MONITOR_H_
