// SafetyMonitor: watches the Raft peers of one replica group through the Raft contract (GetState,
// Start, Snapshot, the apply messages) and a read-only view of each server's saved state, and
// reports the first safety rule any of them breaks (docs/monitors.md).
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
#include "labgob/rope.h"
#include "raftapi/raftapi.h"
#include "raftbench/log_diff.h"
#include "raftbench/saved_log.h"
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
  std::string logs;     // lines on the servers named (FormatLogDiff), each ending in a newline
};

inline constexpr char kElectionSafety[] = "election safety";
inline constexpr char kStateMachineSafety[] = "state machine safety";
inline constexpr char kMonotonicApplication[] = "monotonic application";
inline constexpr char kCommittedSurvive[] = "committed entries survive";
inline constexpr char kLogMatching[] = "log matching";
inline constexpr char kLeaderAppendOnly[] = "leader append-only";
inline constexpr char kLeaderCompleteness[] = "leader completeness";

// A read-only view of one server's saved state: each call returns what that slot of its
// persister holds at the time (the Raft state as the pieces it is held in, so that an unchanged
// state is told without reading its bytes).
struct SavedView {
  std::function<labgob::Rope()> raftState;
  std::function<std::string()> snapshot;
};
// The view of a persister (which it keeps alive).
SavedView ViewOf(std::shared_ptr<tester::Persister> persister);

// False when the program was started with --no-monitors.
bool MonitorsEnabled();

// The rules:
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
// same poll, which reads every server's saved state when it has changed. A poll costs what
// changed since the last: the entries of a log that changed are decoded (SavedLog) and the
// rules on logs run on them, and on what was learnt since of leaders and answers.
//
// A report that names servers and an index shows, under its message, their saved logs around
// that index, their saved states beside what they last said, and their restarts since
// (FormatLogDiff).
//
// Owned through std::shared_ptr by the scenario's scaffolding; every operation is thread-safe.
// The report runs on the thread that saw the violation, outside the monitor's lock, once per
// monitor; the calls made with a caller's own lock held (Snapshot through a watched peer,
// NewIncarnation) never report.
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
  // One read of server's saved Raft state: runs the rules on logs on it. (The poll reads
  // saved states on its own; a server's states are told through one of the two.)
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
    util::TimePoint at;
  };
  // An entry of some saved log, as first read.
  struct Held {
    labgob::Any command;
    int64_t prevTerm = 0;  // the term of the entry before it in that log
    int server = 0;
    util::TimePoint at;
  };
  // The entries of its own term a leader was last seen to hold.
  struct OwnEntries {
    int64_t term = -1;                        // -1: none recorded
    std::map<int64_t, labgob::Any> commands;  // index -> command
  };
  // What the rules on logs last saw of one server. A check of the read right after the one
  // last checked looks only at what that read changed; any other check looks at the whole log.
  struct LogCheck {
    const SavedLog* log = nullptr;  // the log last checked, at version
    uint64_t version = 0;
    OwnEntries own;  // for its current instance: an instance started after a crash leads nothing
    // The term it led at its last check, when every answer had been checked against its log
    // (-1: it did not lead), and how many of resolved_ it had seen then.
    int64_t completeFor = -1;
    size_t resolvedSeen = 0;
  };
  // An entry answered to a client.
  struct Answer {
    labgob::Any command;
    int server = 0;
    int64_t term = -1;  // the answering server's term, once a later question gives it; -1 before
    uint64_t seq = 0;   // the answer's place in the order of answers
  };
  // One server as one round of the poll found it: its peer's answer to GetState.
  struct Observation {
    int server = 0;
    util::TimePoint at;
    int64_t term = 0;
    bool leader = false;
  };
  // A broken rule, found under mu_ and reported outside it.
  struct Finding {
    const char* rule = nullptr;
    std::string message;
    std::vector<int> servers;  // the servers whose logs the report shows
    int64_t index = -1;        // around which; -1: at their ends
  };
  struct PairHash {
    size_t operator()(const std::pair<int64_t, int64_t>& p) const {
      return std::hash<int64_t>()(p.first) * 1000003u ^ std::hash<int64_t>()(p.second);
    }
  };

  SafetyMonitor(Report report, raftapi::StateLayout layout)
      : report_(std::move(report)), layout_(layout), origin_(util::Now()) {}

  void applied(int server, int incarnation, int64_t index, const labgob::Any& command) EXCLUDES(mu_);
  void answered(int server, int64_t index, const labgob::Any& command) EXCLUDES(mu_);
  void installed(int server, int incarnation, const ApplyMsg& msg) EXCLUDES(mu_);
  // Reports f (only the first finding of the monitor is reported).
  void violation(Finding f) EXCLUDES(mu_);
  // "index i (term t)" with the term the command was proposed in, when a watched leader took it.
  std::string at(int64_t index, const labgob::Any& command) REQUIRES(mu_);
  // One read of what instance `instance` of server saved (0: whichever instance is the
  // latest): bytes (null: the same as the last read's) go to the server's polled log, and the
  // rules on logs run on it unless the instance has been replaced. *decoded: whether the last
  // bytes decoded. round: what the poll's round has asked so far, for a report. look (if not
  // null) is given the saved state's part of what the round saw, once it decoded.
  void sawSavedState(int server, int instance, const labgob::Rope* bytes, bool* decoded,
                     const std::vector<Observation>& round, tester::PeerView* look) EXCLUDES(mu_);
  // The rules on logs for one read of server's log; the first broken one, or a finding
  // without rule.
  Finding checkLog(int server, const SavedLog& log) REQUIRES(mu_);
  // The parts of checkLog: a leader's own entries; log matching at index i; every answer an
  // earlier term gave, against a leader's log. from: the first index a check looks at.
  Finding checkOwn(int server, const SavedLog& log, LogCheck& c, int64_t from) REQUIRES(mu_);
  Finding checkMatch(int server, const SavedLog& log, int64_t i) REQUIRES(mu_);
  Finding checkComplete(int server, const SavedLog& log, LogCheck& c, int64_t from, bool whole) REQUIRES(mu_);
  // The finding of answer `it` against a leader's log (no rule: it holds the answer).
  Finding checkAnswer(int server, const SavedLog& log, std::map<int64_t, Answer>::const_iterator it)
      REQUIRES(mu_);
  // The lines the report of f shows under its message.
  std::string logsOf(const Finding& f) REQUIRES(mu_);
  // Keeps what one round of the poll asked each server's peer, once the round is over, for the
  // logs a report shows.
  void observed(const std::vector<Observation>& round) REQUIRES(mu_);
  void poll(util::Duration period) EXCLUDES(mu_);

  const Report report_;
  const raftapi::StateLayout layout_;
  const util::TimePoint origin_;                            // times in reports are shown from here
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
  // Each server's saved log as the poll reads it, and as SawSavedState tells it; the entries
  // they read, decoded once for all of them.
  EntryCache entries_ GUARDED_BY(mu_);
  std::map<int, std::unique_ptr<SavedLog>> polled_ GUARDED_BY(mu_);
  std::map<int, std::unique_ptr<SavedLog>> told_ GUARDED_BY(mu_);
  std::unordered_map<int, LogCheck> checks_ GUARDED_BY(mu_);
  std::map<int64_t, Answer> answers_ GUARDED_BY(mu_);                      // by index
  std::unordered_map<int, std::vector<int64_t>> pending_ GUARDED_BY(mu_);  // server -> answers without a term
  std::vector<int64_t> resolved_ GUARDED_BY(mu_);  // indexes of answers, in the order their terms were learnt
  std::atomic<uint64_t> answerSeq_{0};             // answers told so far; grows under mu_
  std::atomic<int> unresolved_{0};                 // answers without a term; changes under mu_
  // Grows whenever the rules on logs may judge a saved state differently: a leader learnt, an
  // answer's term learnt. Changes under mu_.
  std::atomic<uint64_t> learnt_{0};
  bool reported_ GUARDED_BY(mu_) = false;
  // For the logs a report shows: each server's restarts (instance, start), its peer's last
  // answer to the poll, and the last index its applies reached (index, instance).
  std::unordered_map<int, std::vector<std::pair<int, util::TimePoint>>> starts_ GUARDED_BY(mu_);
  std::unordered_map<int, Observation> lastSaid_ GUARDED_BY(mu_);  // from rounds over, or under way
  std::unordered_map<int, std::pair<int64_t, int>> appliedTo_ GUARDED_BY(mu_);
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

// The report of the suites: "Fatal: " + message, the calling thread's scenario frames, the
// violation's logs and the timeline of the servers the message names on standard output, the
// scenario marked failed, and a note on the visualization's time line.
// It does not stop the calling thread (the reader of an apply channel, a caller of the peer):
// the scenario stops at its next wait.
void ReportToScenario(const Violation& v);

}  // namespace raftbench

#endif  // RAFTBENCH_SAFETY_MONITOR_H_
