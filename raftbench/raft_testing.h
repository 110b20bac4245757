// raft_testing: what tests and benchmarks of any Raft peer build on. A Raft implementation is
// described by an Impl; Group runs a group of peers with a checking service on every apply
// channel (one peer whose group the test plays is raftbench/scripted_peer.h). Test-only.
#ifndef RAFTBENCH_RAFT_TESTING_H_
#define RAFTBENCH_RAFT_TESTING_H_

#include <atomic>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "labrpc/labrpc.h"
#include "raftapi/raftapi.h"
#include "raftapi/registry.h"
#include "raftbench/safety_monitor.h"
#include "tester1/group.h"
#include "tester1/persister.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace raftbench {

using raftapi::ApplyCh;

// Creates one peer; the signature of every implementation's Make.
using Factory = raftapi::MakeFn;

// The values of a peer's saved Raft state, whatever the layout it saves them in, and how one
// implementation lays them out (both are the registration's, raftapi/raftapi.h).
using State = raftapi::SavedState;
using Layout = raftapi::StateLayout;

// One Raft implementation under test: what its registration says (raftapi/registry.h).
// Test-only variants of a peer (broken builds, wrappers) are Impls of their own.
struct Impl {
  std::string name;  // as registered; test names take it through ImplName
  Factory make;
  std::string decodeFailure;  // the fatal line for saved state that does not decode
  Layout layout;
};

// The Impl of a registration.
Impl ImplOf(const raftapi::Implementation& registered);
// The Impl of the implementation registered under name; ends the process, with the known
// names, if there is none.
Impl Registered(std::string_view name);

// Tests print an implementation by its name.
void PrintTo(const Impl& impl, std::ostream* os);

// The entry the bench's seeded logs hold at index with the given term: the command
// Cmd{index * 1000 + term}, none at index 0.
raftapi::Entry SeedEntry(int64_t term, int64_t index);
// A log from index0 on with the given terms, of SeedEntry entries.
std::vector<raftapi::Entry> SeedLog(int64_t index0, const std::vector<int64_t>& terms);

// The command the bench proposes.
struct Cmd {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(Cmd, (), (X))

// The bench service's snapshot: how far it has applied, and a digest of what it applied.
struct Snap {
  int64_t LastApplied = 0;
  int64_t Digest = 0;
};
BOOST_DESCRIBE_STRUCT(Snap, (), (LastApplied, Digest))

// The number of threads of the process once idle pool workers have ended, counted so that
// helper threads a runtime starts along with the first thread (the race detector's) are
// already included.
int ThreadsNow();
// Waits until the process has at most `before` threads, releasing idle pool workers, or until
// timeout; returns the last count.
int ThreadsSettle(int before, util::Duration timeout);

// The digest of a service that applied the commands so far (digest) and then x; it starts at 0.
int64_t FoldDigest(int64_t digest, int64_t x);

// The terms of the entries of log.
std::vector<int64_t> Terms(const std::vector<raftapi::Entry>& log);

// Where a test called one of the bench's steps (an operation of Group or ScriptedPeer that may
// find a failure): the failure is reported at that line of the test, not inside the bench.
// Current() as a default argument captures the caller's line.
struct SourceLocation {
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
  const char* file = "";
  int line = 0;
};

// Receives a failure the bench found and the step it found it at. Must be thread-safe.
using FailFn = std::function<void(const std::string& message, const SourceLocation& at)>;
// Records a non-fatal GoogleTest failure at `at`: how the bench's own tests take failures.
void FailAt(const std::string& message, const SourceLocation& at);

// How long the connected peers may disagree on the term before CheckTerms fails: far longer
// than a heartbeat takes to reach every peer, even on a loaded machine.
inline constexpr util::Duration kTermsAgreeWithin = util::seconds(5);

struct Options {
  int n = 3;
  bool reliable = true;
  int snapshotEvery = 0;  // 0: the service never snapshots
  // When set, fills each peer's persister before its first start (state in a given layout).
  std::function<void(int i, tester::Persister* p)> seed;
  // Peers whose apply channel the group leaves alone: the test reads it (Group::ApplyCh).
  std::vector<int> unread;
  // Whether the safety monitors watch the group (unless the program has --no-monitors). The
  // benchmarks turn them off: they measure the peers, and the monitors' poll costs processor
  // time of its own.
  bool monitors = true;
  // How the peers' saved state reads, for the monitors' rules on logs (empty: not read).
  Layout layout;
};

// Runs a test's body on the calling thread. A group stops the body once it has reported a
// failure (Group::Fatalf, CheckFailure); the stop ends here, so the test shows that failure
// alone and not also an exception thrown out of its body. With --sim the body runs as the
// suites' scenarios do (tester1/simulation.h): on simulated time with a seed of its own,
// printing the command that replays it when it fails.
void RunUntilStopped(const std::function<void()>& body);

// A Group's servers are a replica group of the harness (tester::ServerGrp) on a simulated
// network of its own: each peer has a persister and fresh ends to every other peer at every
// start, as every server of the suites has. A reader of each apply channel plays the service:
// it applies the bench's commands in order, takes a snapshot every k entries when asked to,
// and restores its snapshot when restarted; it reports a message that is not a bench command
// or a snapshot that does not hold the commands committed up to its index. The safety monitors
// (raftbench/safety_monitor.h) check the apply streams (the same command at an index on every
// peer, indexes in order without gaps or repeats, snapshots only forward) and the leaders,
// unless the program runs with --no-monitors: every apply message passes through them, every
// GetState and Start made through Peer, and a poll asks every peer for its state; a broken
// rule fails the test with the monitor's message.
//
// Its operations are called by the test's main thread; the readers run on pool
// threads. Failures go to `fail` at the step that found them: the operation the test called,
// or for a failure found on another thread (a monitor's, the service's) the step the test
// was in or had called last; one found at teardown goes to the line that made the group. The
// operations that check something stop the calling thread after a failure by throwing
// util::ScenarioStop.
class Group {
 public:
  explicit Group(Factory make, Options opt, FailFn fail = FailAt,
                 SourceLocation at = SourceLocation::Current());
  // Failures go to fail without their step.
  Group(Factory make, Options opt, std::function<void(const std::string&)> fail,
        SourceLocation at = SourceLocation::Current());
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Kills every peer, shuts the network down and waits (up to a few seconds) until every
  // thread the group caused has ended; a thread left over is a failure. Idempotent.
  void Cleanup(SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);

  int n() const { return n_; }
  labrpc::Network& net() { return *net_; }

  // Starts peer i (again) from a copy of what its last incarnation saved, on fresh ends that
  // stay disabled until Connect.
  void Start1(int i, SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // Cuts peer i off, unregisters it, keeps a copy of its persister and kills it.
  void Crash1(int i, SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // Peer i and every connected peer reach each other; a peer cut off stays cut off.
  void Connect(int i, SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // Cuts peer i off from every peer in both directions.
  void Disconnect(int i, SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  bool Connected(int i);
  // The running peer i as the monitors watch it, or null after Crash1. It must not be used
  // after the group is torn down.
  std::shared_ptr<raftapi::Raft> Peer(int i) EXCLUDES(mu_);
  // The running peer i itself, for calls of its own interface (null after Crash1).
  std::shared_ptr<raftapi::Raft> Raw(int i) EXCLUDES(mu_);
  // The group's monitors (null with --no-monitors).
  const std::shared_ptr<raftbench::SafetyMonitor>& monitor() const { return monitor_; }
  // The apply channel of peer i's current incarnation (null after Crash1).
  raftapi::ApplyCh ApplyCh(int i) EXCLUDES(mu_);
  std::shared_ptr<tester::Persister> Saved(int i);

  // Waits for exactly one leader among the connected peers and returns it.
  int CheckOneLeader(SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // No connected peer believes it is leader.
  void CheckNoLeader(SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // Waits until every connected peer is in the same term (at most kTermsAgreeWithin) and
  // returns it.
  int64_t CheckTerms(SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // How many peers have applied index (through a command or a snapshot), and the command at
  // index (-1 when no peer has applied it).
  int NCommitted(int64_t index, int64_t* x, SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // Proposes Cmd{x} on a connected leader until `expected` peers applied it at one index;
  // returns that index. Without retry the first leader that accepts it must succeed.
  int64_t One(int64_t x, int expected, bool retry, SourceLocation at = SourceLocation::Current())
      EXCLUDES(mu_);
  // Proposes count commands through one leader without waiting in between, then one more
  // with One, so that on return `expected` peers have applied everything up to its index,
  // which it returns. Commands lost to a change of leader are not proposed again.
  int64_t Batch(int count, int expected, SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);
  // Waits until n peers applied index; returns its command, or -1 if some peer moved past
  // startTerm first (startTerm -1: no such test).
  int64_t Wait(int64_t index, int n, int64_t startTerm, SourceLocation at = SourceLocation::Current())
      EXCLUDES(mu_);
  // Waits until peer i has applied index (or deadline); the time its reader received it.
  bool WaitApplied(int i, int64_t index, util::TimePoint deadline, util::TimePoint* at) EXCLUDES(mu_);

  int64_t Applied(int i) EXCLUDES(mu_);
  // Waits until the reader of every peer's apply channel has seen it closed; false at deadline.
  bool WaitReadersEnded(util::TimePoint deadline) EXCLUDES(mu_);
  // Snapshot messages peer i has received on its apply channel, over all incarnations.
  int Snapshots(int i) EXCLUDES(mu_);
  // Requests the network delivered to peer i's current incarnation.
  int RpcCount(int i) EXCLUDES(mu_);

  // Reports msg and stops the calling thread.
  [[noreturn]] void Fatalf(const std::string& msg, SourceLocation at = SourceLocation::Current())
      EXCLUDES(mu_);
  // Stops the calling thread if a reader has reported a failure.
  void CheckFailure(SourceLocation at = SourceLocation::Current()) EXCLUDES(mu_);

 private:
  struct Incarnation;

  // The group's start function: peer i's new incarnation on ends and persister.
  tester::ServiceList startPeer(const raftapi::Peers& ends, int i,
                                std::shared_ptr<tester::Persister> persister) EXCLUDES(mu_);
  void reader(int i, std::shared_ptr<Incarnation> inc) EXCLUDES(mu_);
  void handle(int i, Incarnation& inc, const raftapi::ApplyMsg& m, util::TimePoint received) EXCLUDES(mu_);
  // Reports msg at the step the test is in.
  void reportLocked(const std::string& msg) REQUIRES(mu_);
  // The step the test is in from now on.
  void enter(const SourceLocation& at) EXCLUDES(mu_);
  int64_t digestUpTo(int64_t index) REQUIRES(mu_);

  const Factory make_;
  const Options opt_;
  const int n_;
  const FailFn fail_;
  const SourceLocation made_;
  const int threadsBefore_;
  const std::shared_ptr<labrpc::Network> net_;
  const std::shared_ptr<raftbench::SafetyMonitor> monitor_;
  // Made last: its start function calls back into the group.
  const std::unique_ptr<tester::ServerGrp> grp_;

  util::Mutex mu_;
  util::CondVar cv_;  // a reader applied something or ended
  bool cleanedUp_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Incarnation>> incs_ GUARDED_BY(mu_);  // null: crashed
  std::vector<bool> started_ GUARDED_BY(mu_);     // whether peer i ever started (its state seeded)
  std::vector<int64_t> applied_ GUARDED_BY(mu_);  // per peer, current incarnation
  std::vector<int> snapshots_ GUARDED_BY(mu_);
  std::map<int64_t, int64_t> committed_ GUARDED_BY(mu_);  // index -> the first command applied there
  int readers_ GUARDED_BY(mu_) = 0;
  int nextStart_ GUARDED_BY(mu_) = 0;
  std::string failure_ GUARDED_BY(mu_);
  SourceLocation step_ GUARDED_BY(mu_);
};

}  // namespace raftbench

#endif  // RAFTBENCH_RAFT_TESTING_H_
