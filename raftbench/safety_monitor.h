// SafetyMonitor: watches the Raft peers of one replica group through nothing but the Raft
// contract (GetState, Start, the apply messages) and reports the first rule any of them
// breaks:
//   - election safety: at most one server is leader in any one term;
//   - state machine safety: every server that applies a command at an index applies the same
//     command there, across crashes and restarts;
//   - monotonic application: within one incarnation of a server the applied index never goes
//     back, a snapshot lands beyond everything already applied, and indexes follow one
//     another without gaps except through a snapshot;
//   - committed entries survive: a command whose result a client was given stays the command
//     at its index on every server that reaches that index.
// Leadership is learnt from every GetState and Start answer of a watched peer (WatchPeer) and
// from a poll of the latest watched peer of every server (StartPolling); applies from one
// Incarnation per started server, fed by the reader of the apply channel.
//
// Owned through std::shared_ptr by the scenario's scaffolding; every operation is thread-safe.
// The report runs on the thread that saw the violation, outside the monitor's lock, once per
// monitor.
#ifndef RAFTBENCH_SAFETY_MONITOR_H_
#define RAFTBENCH_SAFETY_MONITOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "labgob/any.h"
#include "raftapi/raftapi.h"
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

// False when the program was started with --no-monitors.
bool MonitorsEnabled();

class SafetyMonitor : public std::enable_shared_from_this<SafetyMonitor> {
 public:
  using Report = std::function<void(const Violation&)>;
  class Incarnation;

  static std::shared_ptr<SafetyMonitor> Make(Report report);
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
  // The apply watch of a newly started instance of server.
  std::shared_ptr<Incarnation> NewIncarnation(int server);

  // Asks every server's peer for its state every period, on a thread of its own (which holds
  // the monitor), until StopPolling, which waits for that thread to end. Whoever starts the
  // poll must stop it.
  void StartPolling(util::Duration period) EXCLUDES(mu_);
  void StopPolling() EXCLUDES(mu_);

  // Whether a violation has been reported.
  bool Violated() EXCLUDES(mu_);

 private:
  // The first command applied at one index.
  struct Applied {
    labgob::Any command;
    int server = 0;
    bool answered = false;  // a submitter on some server got this command's result
    int answeredBy = -1;
  };

  explicit SafetyMonitor(Report report) : report_(std::move(report)) {}

  void applied(int server, int incarnation, int64_t index, const labgob::Any& command) EXCLUDES(mu_);
  void answered(int server, int64_t index, const labgob::Any& command) EXCLUDES(mu_);
  void violation(const char* rule, std::string message) EXCLUDES(mu_);
  // "index i (term t)" with the term the command was proposed in, when a watched leader took it.
  std::string at(int64_t index, const labgob::Any& command) REQUIRES(mu_);
  void poll(util::Duration period) EXCLUDES(mu_);

  const Report report_;

  util::Mutex mu_;
  std::unordered_map<int64_t, int> leaders_ GUARDED_BY(mu_);                 // term -> server
  std::unordered_map<int64_t, Applied> applied_ GUARDED_BY(mu_);             // index -> first apply
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, labgob::Any>>>  // index -> (term, command)
      proposed_ GUARDED_BY(mu_);
  std::unordered_map<int, int> incarnations_ GUARDED_BY(mu_);               // server -> instances started
  std::vector<std::pair<int, std::weak_ptr<Raft>>> peers_ GUARDED_BY(mu_);  // each server's latest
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

 private:
  const std::shared_ptr<SafetyMonitor> m_;
  const int server_;
  const int number_;   // 1 for the server's first instance
  int64_t base_ = 0;   // what the restored state covers
  int64_t last_ = -1;  // the last index delivered (command or snapshot); -1 before any
  int64_t lastCommandIndex_ = -1;
  labgob::Any lastCommand_;
};

// The report of the suites: "Fatal: " + message and the calling thread's scenario frames on
// standard output, the scenario marked failed, and a note on the visualization's time line.
// It does not stop the calling thread (the reader of an apply channel, a caller of the peer):
// the scenario stops at its next wait.
void ReportToScenario(const Violation& v);

}  // namespace raftbench

#endif  // RAFTBENCH_SAFETY_MONITOR_H_
