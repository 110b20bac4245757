// ProgressMonitor: watches one replica group from outside (its peers' GetState and Start
// answers, the apply messages, the harness's layout of the group and the operations of its
// clients) and reports the first progress rule broken while a core exists
// (docs/monitors.md#progress-rules).
#ifndef RAFTBENCH_PROGRESS_MONITOR_H_
#define RAFTBENCH_PROGRESS_MONITOR_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "raftbench/safety_monitor.h"
#include "tester1/group.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace raftbench {

inline constexpr char kProgressLeader[] = "progress: leader";
inline constexpr char kProgressCommit[] = "progress: commit";
inline constexpr char kProgressCatchUp[] = "progress: catch-up";
inline constexpr char kProgressClientOp[] = "progress: client operation";

// How long each rule waits, in the scenario's clock.
struct ProgressBounds {
  util::Duration leader;
  util::Duration commit;
  util::Duration catchUp;
  util::Duration clientOp;
};
// The bounds in simulated time, where they hold exactly: the 10 s the harness gives a group to
// elect a leader; for the others, at least three times the longest wait the suites' correct
// peers showed over thousands of simulated runs (docs/monitors.md gives the figures), the
// client operation's twice the leader's, since an operation may rightly wait for an election.
inline constexpr ProgressBounds kSimulatedBounds{util::seconds(10), util::seconds(10), util::seconds(15),
                                                 util::seconds(20)};
// In real time every bound is this many times longer, so that no correct peer trips one on a
// loaded machine of two processors.
inline constexpr int kRealTimeScale = 3;
// While the network loses messages every bound is this many times longer: a peer asks each
// other server for its vote once per election, so on a lossy network a bare majority, whose
// votes must all arrive, fails about one election in three.
inline constexpr int kLossyScale = 3;
// kSimulatedBounds in the simulated mode, else scaled by kRealTimeScale.
ProgressBounds ScenarioBounds();
// How often the monitor asks every running peer for its state.
inline constexpr util::Duration kProgressPoll = util::milliseconds(50);

// For --progress-margins: the longest wait each rule saw end well, as a share of the bound in
// force then.
struct ProgressMargins {
  struct Longest {
    util::Duration wait{0};
    util::Duration bound{0};
    double share = 0;
  };
  Longest leader, commit, catchUp, clientOp;
};

// A core is a majority of the group up and connected to each other both ways, on a network
// without long delays or long reordering. From the moment a core forms, and for as long as it
// lasts:
//   - leader: within bounds.leader of the core forming, and of the last moment it followed a
//     leader, it follows one again (a server of the core leads a term every server of the core
//     is in);
//   - commit: an entry a leader of the core accepts (a Start) is applied within bounds.commit
//     on every server that was in the core, caught up, when it was started; the rule lapses
//     when that leader's term ends in the core or the leader leaves it;
//   - catch-up: a server that joins the core (restarted or connected again) applies, within
//     bounds.catchUp of the core's following a leader, up to the last index that leader had
//     applied a command at then (through a snapshot where the leader's log was compacted);
//   - client operation: an operation that can reach a server of the core completes within
//     bounds.clientOp.
// A server's applied index stands for its commit index: it is what the monitor sees of it.
//
// Owned through std::shared_ptr by the scenario's scaffolding; every operation is thread-safe.
// The report runs on the poll thread, outside the monitor's lock, once per monitor.
class ProgressMonitor : public std::enable_shared_from_this<ProgressMonitor> {
 public:
  using Report = std::function<void(const Violation&)>;
  class Incarnation;

  // layout: how the peers save their Raft state (without one the report lacks the logs and
  // the votes).
  static std::shared_ptr<ProgressMonitor> Make(Report report, raftapi::StateLayout layout,
                                               ProgressBounds bounds);
  ProgressMonitor(const ProgressMonitor&) = delete;
  ProgressMonitor& operator=(const ProgressMonitor&) = delete;

  // Watches the layout of grp (on net) from now on: every change the group makes, and the
  // network's modes at every poll. The monitor holds the group only weakly.
  void WatchGroup(const std::shared_ptr<tester::ServerGrp>& grp, std::shared_ptr<labrpc::Network> net)
      EXCLUDES(mu_);
  // rf as its users see it, reporting every Start its server's leader accepts. rf is server's
  // peer from now on: the poll asks it (not keeping it alive) until the next WatchPeer of the
  // same server.
  std::shared_ptr<raftapi::Raft> WatchPeer(int server, std::shared_ptr<raftapi::Raft> rf) EXCLUDES(mu_);
  // The apply watch of a newly started instance of server, whose saved state reads through
  // view (empty: not read).
  std::shared_ptr<Incarnation> NewIncarnation(int server, SavedView view = {}) EXCLUDES(mu_);
  // server's leader accepted an entry at (index, term).
  void SawStart(int server, int64_t index, int64_t term) EXCLUDES(mu_);

  // A client operation begins; reaches(i) says whether its client may reach server i now
  // (asked at every poll, without the monitor's lock). OperationAt says where the operation's
  // current attempt waits (-1 between attempts): one that waits at a server outside the core
  // (a deposed leader that cannot hear it was deposed, say) waits rightly, so that time does
  // not count. OperationEnded with the number returned when it returns, completed or not.
  uint64_t OperationBegan(std::function<bool(int)> reaches) EXCLUDES(mu_);
  void OperationAt(uint64_t op, int server) EXCLUDES(mu_);
  void OperationEnded(uint64_t op) EXCLUDES(mu_);

  // One round of the poll: asks every running peer for its state and judges the rules. The
  // poll thread runs it every kProgressPoll; tests may call it directly.
  void PollOnce() EXCLUDES(mu_);
  // Runs PollOnce every period on a thread of its own (which holds the monitor) until
  // StopPolling, which waits for that thread to end after one last round.
  void StartPolling(util::Duration period = kProgressPoll) EXCLUDES(mu_);
  void StopPolling() EXCLUDES(mu_);

  bool Violated() EXCLUDES(mu_);
  ProgressMargins Margins() EXCLUDES(mu_);

 private:
  // What the monitor knows of one server slot.
  struct Server {
    std::weak_ptr<raftapi::Raft> peer;  // the latest instance's, as watched
    SavedView view;                     // likewise
    int instance = 0;                   // instances started so far
    int64_t applied = 0;                // the latest instance's highest applied index
    // The highest index it applied a command at: below its peer's commit index, which the
    // state it started from (its saved snapshot) need not be, since a restarted leader learns
    // its commit index only once it commits an entry of its own term.
    int64_t committed = 0;
    int64_t term = 0;       // as last answered
    bool leads = false;     // likewise (a GetState that said it leads)
    int64_t votedFor = -1;  // in votedTerm, as last read from its saved state
    int64_t votedTerm = -1;
    bool inCore = false;
    util::TimePoint joined;  // when it last joined the core
    // Catch-up: set when it joins the core, until it reaches target.
    bool catching = false;
    int64_t target = -1;        // -1 until the core follows a leader
    int64_t targetTerm = -1;    // the term of the leader target was taken from
    int targetLeader = -1;      // and that leader
    util::TimePoint targetSet;  // when target was set
    bool caughtUp = false;
    util::TimePoint caughtUpAt;
  };
  // An entry a leader of the core accepted, not yet applied on every server it must reach.
  struct Started {
    int server = 0;
    int instance = 0;
    int64_t index = 0;
    int64_t term = 0;
    util::TimePoint at;
  };
  struct Operation {
    std::function<bool(int)> reaches;
    int at = -1;                 // the server its current attempt waits at; -1 between attempts
    bool armed = false;          // at the last poll it waited at the core, or could reach it
    util::TimePoint from;        // when the core it was armed for formed (or it began, if later)
    util::Duration armedFor{0};  // armed, since then
    util::TimePoint checked;     // the last poll that counted armedFor
  };
  // One thing the monitor saw, for the report.
  struct Event {
    util::TimePoint at;
    int server = -1;  // -1: the group as a whole
    std::string what;
  };
  // A broken rule, as found under the lock.
  struct Finding {
    const char* rule = nullptr;
    std::string headline;
    std::vector<int> servers;  // those the report is about
    util::TimePoint since;     // the start of the window the report covers
  };

  ProgressMonitor(Report report, raftapi::StateLayout layout, ProgressBounds bounds);

  // The layout changed: reads it and judges which servers form the core.
  void layoutChanged() EXCLUDES(mu_);
  // The core the layout makes; 0 for none.
  uint32_t coreOf(const tester::GroupLinks& links) const;
  void setCore(uint32_t core, util::TimePoint now) REQUIRES(mu_);
  void join(int server, util::TimePoint now) REQUIRES(mu_);
  // The leader every server of the core follows now, or -1.
  int followedLeader() const REQUIRES(mu_);
  void sawTerm(int server, int64_t term, bool leads, util::TimePoint now) REQUIRES(mu_);
  // server's instance applied up to index: a command (a commit its peer knows of), or the
  // state it started from or a snapshot.
  void applied(int server, int instance, int64_t index, bool command) EXCLUDES(mu_);
  // The first rule broken at now, if any.
  bool judge(util::TimePoint now, Finding* f) REQUIRES(mu_);
  bool judgeCommit(util::TimePoint now, Finding* f) REQUIRES(mu_);
  void note(util::TimePoint at, int server, std::string what) REQUIRES(mu_);
  // note, and the same on the scenario's timeline: what the monitor learns of the core.
  void mark(util::TimePoint at, int server, std::string what) REQUIRES(mu_);
  // The report of f: the headline, then what was seen of its servers since f.since.
  std::string describe(const Finding& f) EXCLUDES(mu_);
  std::string at(util::TimePoint t) const;
  // The bounds in force for the current core.
  ProgressBounds bounds() const REQUIRES(mu_);
  // *l becomes (wait, bound) if that is a larger share of its bound.
  static void widen(ProgressMargins::Longest* l, util::Duration wait, util::Duration bound);
  std::string coreText() const REQUIRES(mu_);

  const Report report_;
  const raftapi::StateLayout layout_;
  const ProgressBounds bounds_;
  const util::TimePoint t0_;  // times in reports count from here

  util::Mutex mu_;
  std::weak_ptr<tester::ServerGrp> grp_ GUARDED_BY(mu_);
  tester::Tgid gid_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<labrpc::Network> net_ GUARDED_BY(mu_);
  std::vector<Server> servers_ GUARDED_BY(mu_);
  tester::GroupLinks links_ GUARDED_BY(mu_);
  bool healthyNet_ GUARDED_BY(mu_) = true;
  bool lossy_ GUARDED_BY(mu_) = false;  // the network lost messages since the core formed
  uint32_t core_ GUARDED_BY(mu_) = 0;   // a bit per server; 0 while there is no core
  util::TimePoint coreSince_ GUARDED_BY(mu_);
  util::TimePoint lastLed_ GUARDED_BY(mu_);  // the core last followed a leader (or formed)
  int leader_ GUARDED_BY(mu_) = -1;          // the leader it followed then
  int64_t leaderTerm_ GUARDED_BY(mu_) = -1;
  std::deque<Started> started_ GUARDED_BY(mu_);  // in the order of their Starts
  std::map<uint64_t, Operation> ops_ GUARDED_BY(mu_);
  uint64_t nextOp_ GUARDED_BY(mu_) = 1;
  // term -> candidate -> the servers whose saved vote in that term went to it
  std::map<int64_t, std::map<int, std::vector<int>>> votes_ GUARDED_BY(mu_);
  std::map<int64_t, int> ledBy_ GUARDED_BY(mu_);  // term -> the server seen leading it
  std::deque<Event> events_ GUARDED_BY(mu_);
  ProgressMargins margins_ GUARDED_BY(mu_);
  bool reported_ GUARDED_BY(mu_) = false;
  // The poll thread.
  bool polling_ GUARDED_BY(mu_) = false;
  bool stopPoll_ GUARDED_BY(mu_) = false;
  util::CondVar pollCv_;
};

// The applies of one instance of one server, in the order its reader takes them. Called from
// that instance's reader thread only.
class ProgressMonitor::Incarnation {
 public:
  Incarnation(std::shared_ptr<ProgressMonitor> m, int server, int number)
      : m_(std::move(m)), server_(server), number_(number) {}
  // The instance starts from a service state that covers every index up to lastApplied.
  void Begin(int64_t lastApplied);
  // One message off the apply channel.
  void Apply(const raftapi::ApplyMsg& msg);

 private:
  const std::shared_ptr<ProgressMonitor> m_;
  const int server_;
  const int number_;
};

// The progress monitor's watch of one client operation, from construction to destruction; a
// null monitor watches nothing. Owned by the thread that runs the operation.
class WatchedOperation {
 public:
  WatchedOperation(std::shared_ptr<ProgressMonitor> m, std::function<bool(int)> reaches)
      : m_(std::move(m)), op_(m_ != nullptr ? m_->OperationBegan(std::move(reaches)) : 0) {}
  ~WatchedOperation() {
    if (m_ != nullptr) m_->OperationEnded(op_);
  }
  // The operation's current attempt waits at server (-1: between attempts).
  void At(int server) {
    if (m_ != nullptr) m_->OperationAt(op_, server);
  }
  uint64_t id() const { return op_; }
  WatchedOperation(const WatchedOperation&) = delete;
  WatchedOperation& operator=(const WatchedOperation&) = delete;

 private:
  const std::shared_ptr<ProgressMonitor> m_;
  const uint64_t op_;
};

// The report of the suites, as ReportToScenario's, noted on the time line as the progress
// monitor's.
void ReportProgressToScenario(const Violation& v);
// Whether --progress-margins asks the suites to print every scenario's margins.
bool ProgressMarginsAsked();
// "info: progress margins: ...", one line.
std::string MarginsText(const ProgressMargins& m);

}  // namespace raftbench

#endif  // RAFTBENCH_PROGRESS_MONITOR_H_
