// Config: the per-scenario configuration. It owns the scenario's network, client set and
// group set, starts replica group 0, and offers the scenario's reporting: header and pass
// lines, failures with the scenario's own source locations (Fatalf), and the 120-second limit.
#ifndef TESTER1_CONFIG_H_
#define TESTER1_CONFIG_H_

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "linearizability/linearizability.h"
#include "tester1/clnts.h"
#include "tester1/failure.h"
#include "tester1/group.h"
#include "tester1/srv.h"
#include "tester1/timeline.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/stop.h"
#include "util/threads.h"

namespace tester {

// How long a scenario may run, counted from MakeConfig.
inline constexpr util::Duration kScenarioLimit = util::seconds(120);
// How long Cleanup waits for the scenario's threads to end.
inline constexpr util::Duration kTeardownWait = util::seconds(10);
// How long after its time limit a failed scenario may take to end before the process is ended.
inline constexpr util::Duration kLimitGrace = util::seconds(30);
// How often the watchdog reads the clock (which tests may move forward).
inline constexpr util::Duration kWatchPoll = util::milliseconds(100);

// The configuration of one scenario. Begin, End, Cleanup and the group operations run on the
// scenario's thread; Op, Fatalf, Failed, CheckTimeout and the client operations on any thread.
//
// Failures (Fatalf, CheckTimeout) record the failure with GoogleTest and stop the calling
// thread by throwing util::ScenarioStop, which the scenario's entry (RunScenario) and every
// thread started through util::Go catch. Shared by the scenario's threads (std::shared_ptr).
//
// The time limit is also kept while the scenario is stuck: a watchdog thread fails the
// scenario the moment the limit passes, and prints where every thread of the process is
// waiting. The scenario's waits give up once it has failed, so it normally ends and cleans up
// as after any failure; if it has not cleaned up kLimitGrace later, the watchdog writes the
// annotation page as the interrupt path does and ends the process with status 1.
class Config {
 public:
  // Makes the network and group 0 with n servers (started and connected while the network is
  // still reliable), the client set, then sets the network reliable or not. The first call in
  // the process warns about a single CPU (in real time) and seeds the pseudo-random generator
  // from the secure source; every call bounds the process to at most four of its allowed CPUs and
  // notes the process's thread count for Cleanup's teardown check.
  static std::shared_ptr<Config> MakeConfig(int n, bool reliable, FstartServer mks);

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // Client set.
  std::shared_ptr<Clnt> MakeClient();
  std::shared_ptr<Clnt> MakeClientTo(const std::vector<std::string>& srvs);
  void DeleteClient(const std::shared_ptr<Clnt>& clnt);
  // Group set.
  void MakeGroup(Tgid gid, int nsrv, FstartServer mks);
  // Null if there is no such group.
  std::shared_ptr<ServerGrp> Group(Tgid gid);
  void MakeGroupStart(Tgid gid, int nsrv, FstartServer mks);
  // Shuts every server of the group down, then removes the group.
  void ExitGroup(Tgid gid);

  void SetReliable(bool reliable);
  bool IsReliable();
  void SetLongReordering(bool longrel);
  void SetLongDelays(bool longdel);
  int RpcTotal();
  int64_t BytesTotal();

  // "%s (%s network)...\n", then starts the sub-test's counters.
  void Begin(const std::string& description) EXCLUDES(mu_);
  void Op() { ops_.fetch_add(1); }  // one client operation
  // CheckTimeout, then the pass line (time, servers of group 0, RPCs and operations since
  // Begin), unless the scenario has failed.
  void End() EXCLUDES(mu_);

  // "Fatal: " + message, the scenario's source locations and the timeline of every server
  // (TimelineText) on standard output, then fails the scenario and stops the calling thread.
  template <class... Args>
  [[noreturn, gnu::noinline]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    // Not inlined, so that the caller's own frame shows the line of this call.
    FatalfMessage(fmt::format(format, std::forward<Args>(args)...));
  }
  [[noreturn]] void FatalfMessage(const std::string& message);
  // Fails (and stops) if the scenario has not failed yet and has run for more than 120 s; also
  // stops the calling thread if the watchdog has failed it for that.
  void CheckTimeout();
  // Whether the running scenario has failed (on any thread).
  bool Failed() { return tester::Failed(); }
  // Clients, then services, then the network; then stops the watchdog; then waits (bounded) for the process's
  // thread count to come back to what it was at MakeConfig, failing the scenario with the number of threads
  // left if it does not; then the annotation output and CheckTimeout. Only the first call does anything.
  void Cleanup() EXCLUDES(mu_);

  std::vector<linearizability::Annotation> RetrieveAnnotations();

  const std::shared_ptr<labrpc::Network>& net() const { return net_; }
  // The scenario's timeline; null with --no-timeline.
  const std::shared_ptr<Timeline>& timeline() const { return timeline_; }
  // The thread count noted at MakeConfig.
  int ThreadBaseline() const { return threads0_; }
  // How long Cleanup waits for the scenario's threads to end (default kTeardownWait).
  void SetTeardownWait(util::Duration d) EXCLUDES(mu_);

 private:
  Config(std::shared_ptr<labrpc::Network> net, std::shared_ptr<Timeline> timeline, int threads0);
  // A change of the network's modes, for the timeline.
  void noteNetwork(const std::string& text);
  // Fails the scenario (without stopping) if threads started on its behalf have not ended.
  void checkThreads();
  // The watchdog thread's body: see the class comment.
  void watch() EXCLUDES(mu_);
  // Waits until the scenario has run longer than `limit` (true) or the watchdog is stopped.
  bool waitPast(util::Duration limit) EXCLUDES(mu_);
  // Stops the watchdog and waits for its thread to end. Not on the watchdog's own thread.
  void stopWatchdog() EXCLUDES(mu_);

  // Constant after construction.
  const std::shared_ptr<labrpc::Network> net_;
  const std::shared_ptr<Timeline> timeline_;  // null: none
  const std::unique_ptr<Groups> groups_;
  const int threads0_;
  std::unique_ptr<Clnts> clnts_;  // set by MakeConfig, before the configuration is shared
  util::TimePoint start_;         // likewise

  util::Mutex mu_;
  util::TimePoint t0_ GUARDED_BY(mu_);
  int rpcs0_ GUARDED_BY(mu_) = 0;
  bool cleaned_ GUARDED_BY(mu_) = false;
  util::Duration teardownWait_ GUARDED_BY(mu_) = kTeardownWait;
  bool watchStop_ GUARDED_BY(mu_) = false;
  util::CondVar watchCv_;  // signalled when watchStop_ is set

  util::Thread watchdog_;  // started by MakeConfig, joined by stopWatchdog
  // Set by whichever of the watchdog and CheckTimeout records the time-limit failure.
  std::atomic<bool> limitReported_{false};

  std::atomic<int32_t> ops_{0};
};

}  // namespace tester

#endif  // TESTER1_CONFIG_H_
