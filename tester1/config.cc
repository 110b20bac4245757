#include "tester1/config.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tester1/annotation.h"
#include "tester1/simulation.h"
#include "util/cpus.h"
#include "util/rand.h"
#include "util/sim/sim.h"
#include "util/threads.h"

namespace tester {
namespace {

// The CPUs of a simulated run: one thread runs at a time, and hand-offs on one CPU are cheapest.
constexpr int kSimulatedCpus = 1;

// The time-limit failure; a simulated run's limit counts simulated time, and says so.
std::string TimeLimitMessage() {
  return util::SimOn() ? "test took longer than 120 seconds of simulated time"
                       : "test took longer than 120 seconds";
}

// Background colour of the notes on the network's modes.
constexpr char kNetworkColor[] = "#FFF59D";

// A note on a change of the network's mode, made as the scenario changes it.
void NoteNetwork(const std::string& tag, const std::string& desp, const std::string& details) {
  TheAnnotation().annotatePoint(tag, desp, details, kNetworkColor);
}

// A uniformly random integer in [0, 2^62) from the secure source.
int64_t makeSeed() { return static_cast<int64_t>(util::SecureRandomUint64() & ((uint64_t{1} << 62) - 1)); }

// Lets idle pool threads end and waits briefly for the count to settle.
int SettledThreadCount() {
  int prev = -1;
  for (int i = 0; i < 20; i++) {
    util::ReleaseIdleThreads();
    int n = util::CountThreads();
    if (n == prev) return n;
    prev = n;
    util::SleepFor(util::milliseconds(2));
  }
  return prev;
}

// Where every thread was at the time limit: the text goes to a file of its own in the temporary
// directory (TMPDIR), named in one line, so that the failure's first screen stays its rule and
// its timeline; inline when no file can be written.
std::string WhereThreadsWere(const std::string& text) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stacks-XXXXXX.txt";
  int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    return "The scenario ran past its time limit. " + text;
  }
  const std::string report = "The scenario ran past its time limit. " + text;
  const bool ok = std::fwrite(report.data(), 1, report.size(), f) == report.size();
  std::fclose(f);
  if (!ok) return "The scenario ran past its time limit. " + text;
  const size_t lines = static_cast<size_t>(std::count(report.begin(), report.end(), '\n'));
  return fmt::format("info: where every thread was at the time limit ({} lines): {}\n", lines, path);
}

}  // namespace

Config::Config(std::shared_ptr<labrpc::Network> net, std::shared_ptr<Timeline> timeline, int threads0)
    : net_(std::move(net)),
      timeline_(std::move(timeline)),
      groups_(std::make_unique<Groups>(net_, timeline_)),
      threads0_(threads0) {}

void Config::noteNetwork(const std::string& text) {
  if (timeline_ != nullptr) timeline_->Note(0, -1, text);
}

std::shared_ptr<Config> Config::MakeConfig(int n, bool reliable, FstartServer mks) {
  EnsureAnnotation();
  static std::once_flag ncpu_once;
  std::call_once(ncpu_once, [] {
    // A simulated run uses one CPU by design: one thread runs at a time.
    if (util::AllowedCpuCount() < 2 && !util::SimOn()) {
      std::fputs("warning: only one CPU, which may conceal locking bugs\n", stdout);
      std::fflush(stdout);
    }
    // Simulated runs are seeded by the scheduler, scenario by scenario.
    if (!util::SimOn()) util::SeedRand(static_cast<uint64_t>(makeSeed()));
  });
  util::BoundCpus(util::SimOn() ? kSimulatedCpus : 4);
  BeginScenario();
  int threads0 = SettledThreadCount();

  std::shared_ptr<Timeline> timeline = BeginTimeline();
  std::shared_ptr<labrpc::Network> net = labrpc::MakeNetwork(timeline);
  std::shared_ptr<Config> cfg(new Config(std::move(net), std::move(timeline), threads0));
  cfg->MakeGroupStart(0, n, std::move(mks));
  cfg->clnts_ = std::make_unique<Clnts>(cfg->net_);
  cfg->start_ = util::Now();
  {
    util::MutexLock l(&cfg->mu_);
    cfg->t0_ = cfg->start_;
  }
  cfg->net_->Reliable(reliable);
  if (!reliable) cfg->noteNetwork("network unreliable");
  cfg->watchdog_ = util::Thread([c = cfg.get()] {  // joined before *c goes away
    util::SimSetWatcher();  // its deadline alone does not keep a stuck simulated scenario going
    c->watch();
  });
  return cfg;
}

Config::~Config() { stopWatchdog(); }

bool Config::waitPast(util::Duration limit) {
  util::MutexLock l(&mu_);
  // Polls on the real clock: a wait already under way would not see the clock moved forward.
  // The simulated clock's moves end waits at once.
  while (!watchStop_ && util::Now() - start_ <= limit) {
    if (util::SimOn()) {
      watchCv_.WaitUntil(&mu_, start_ + limit + util::Duration(1));
    } else {
      watchCv_.WaitFor(&mu_, kWatchPoll);
    }
  }
  return !watchStop_;
}

void Config::watch() {
  if (!waitPast(kScenarioLimit)) return;
  // Where the threads are when the limit passes: taken before the failure is recorded, since
  // the scenario's waits give up on it and its threads move on.
  std::string threads = util::SimOn() ? BoundedLines(util::SimThreadsReport(), kMaxThreadsReportBytes) : "";
  std::string stacks = AllThreadStacksText();
  std::string where = threads.empty() ? "Where every thread of the process is:\n" + stacks
                                      : "The simulated threads:\n" + threads +
                                            "Where every thread of the process is:\n" + stacks;
  std::string out;
  const bool first = !Failed() && !limitReported_.exchange(true);
  if (first) out = "Fatal: " + TimeLimitMessage() + "\n" + TimelineText({}, TimeLimitMessage());
  out += WhereThreadsWere(where);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (first) RecordFailure(TimeLimitMessage(), /*printed=*/true);
  if (!waitPast(kScenarioLimit + kLimitGrace)) return;  // the scenario ended and cleaned up
  fmt::print("The scenario did not end within {} s after its time limit; ending the process.\n",
             std::chrono::duration_cast<std::chrono::seconds>(kLimitGrace).count());
  std::fflush(stdout);
  TheAnnotation().cleanup(true, "test failed");
  std::fflush(stdout);
  std::_Exit(1);
}

void Config::stopWatchdog() {
  {
    util::MutexLock l(&mu_);
    watchStop_ = true;
  }
  watchCv_.SignalAll();
  if (watchdog_.Joinable()) watchdog_.Join();
}

std::shared_ptr<Clnt> Config::MakeClient() { return clnts_->MakeClient(); }
std::shared_ptr<Clnt> Config::MakeClientTo(const std::vector<std::string>& srvs) {
  return clnts_->MakeClientTo(srvs);
}
void Config::DeleteClient(const std::shared_ptr<Clnt>& clnt) { clnts_->DeleteClient(clnt); }

void Config::MakeGroup(Tgid gid, int nsrv, FstartServer mks) {
  groups_->MakeGroup(gid, nsrv, std::move(mks));
}
std::shared_ptr<ServerGrp> Config::Group(Tgid gid) { return groups_->lookupGroup(gid); }

void Config::MakeGroupStart(Tgid gid, int nsrv, FstartServer mks) {
  groups_->MakeGroup(gid, nsrv, std::move(mks));
  groups_->lookupGroup(gid)->StartServers();
}

void Config::ExitGroup(Tgid gid) {
  std::shared_ptr<ServerGrp> grp = groups_->lookupGroup(gid);
  if (grp == nullptr) util::Fatal("ExitGroup: no group {}", gid);
  for (int i = 0; i < grp->N(); i++) grp->ShutdownServer(i);
  groups_->erase(gid);
}

void Config::SetReliable(bool reliable) {
  net_->Reliable(reliable);
  noteNetwork(reliable ? "network reliable" : "network unreliable");
  NoteNetwork(
      "network", reliable ? "network reliable" : "network unreliable",
      reliable ? "requests and replies are no longer delayed or lost at random"
               : "requests are delayed up to 26 ms, and about 10% of requests and 10% of replies are lost");
}
bool Config::IsReliable() { return net_->IsReliable(); }
void Config::SetLongReordering(bool longrel) {
  net_->LongReordering(longrel);
  noteNetwork(longrel ? "long reordering on" : "long reordering off");
  NoteNetwork("long reordering", longrel ? "long reordering on" : "long reordering off",
              longrel ? "about two thirds of replies are held back 0.2 to 2.2 s, so they arrive out of order"
                      : "replies are no longer held back");
}
void Config::SetLongDelays(bool longdel) {
  net_->LongDelays(longdel);
  noteNetwork(longdel ? "long delays on" : "long delays off");
  NoteNetwork("long delays", longdel ? "long delays on" : "long delays off",
              longdel ? "a call on a disabled end fails after up to 7 s"
                      : "a call on a disabled end fails after up to 100 ms");
}
int Config::RpcTotal() { return net_->GetTotalCount(); }
int64_t Config::BytesTotal() { return net_->GetTotalBytes(); }

void Config::Begin(const std::string& description) {
  fmt::print("{} ({} network)...\n", description, IsReliable() ? "reliable" : "unreliable");
  std::fflush(stdout);
  util::MutexLock l(&mu_);
  t0_ = util::Now();
  rpcs0_ = RpcTotal();
  ops_.store(0);
}

void Config::End() {
  CheckTimeout();
  if (Failed()) return;
  std::shared_ptr<ServerGrp> grp0 = Group(0);
  if (grp0 == nullptr) util::Fatal("End: no group 0");
  double secs;
  int rpcs;
  {
    util::MutexLock l(&mu_);
    secs = std::chrono::duration<double>(util::Now() - t0_).count();
    rpcs = RpcTotal() - rpcs0_;
  }
  std::string line =
      fmt::format("  ... Passed --  {:4.1f}  {} {:5} {:4}\n", secs, grp0->N(), rpcs, ops_.load());
  NoteRecord(line);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void Config::FatalfMessage(const std::string& message) {
  // Frames above the caller of Fatalf: this function and Fatalf.
  std::vector<SourceFrame> frames = TestFrames(/*skip=*/2);
  std::string out = "Fatal: " + message + "\n";
  std::string locations;
  for (const SourceFrame& f : frames) locations += fmt::format("        {}:{}\n", f.file, f.line);
  out += locations;
  out += TimelineText({}, message);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  FailNow(locations.empty() ? message : message + "\n" + locations, /*printed=*/true);
}

void Config::CheckTimeout() {
  if (util::Now() - start_ <= kScenarioLimit) return;
  if (!Failed() && !limitReported_.exchange(true)) FatalfMessage(TimeLimitMessage());
  if (limitReported_.load()) throw util::ScenarioStop{};  // failed by the watchdog meanwhile
}

void Config::SetTeardownWait(util::Duration d) {
  util::MutexLock l(&mu_);
  teardownWait_ = d;
}

void Config::checkThreads() {
  util::Duration wait;
  {
    util::MutexLock l(&mu_);
    wait = teardownWait_;
  }
  util::TimePoint deadline = util::Now() + wait;
  for (;;) {
    util::ReleaseIdleThreads();
    int n = util::CountThreads();
    if (n <= threads0_) return;
    if (util::Now() >= deadline) {
      RecordFailure(
          fmt::format("{} thread(s) started by the scenario still running {:.1f} s after its clean-up ({} "
                      "threads now, {} "
                      "when the scenario began)",
                      n - threads0_, std::chrono::duration<double>(wait).count(), n, threads0_));
      return;
    }
    util::SleepFor(util::milliseconds(10));
  }
}

void Config::Cleanup() {
  {
    util::MutexLock l(&mu_);
    if (cleaned_) return;
    cleaned_ = true;
  }
  clnts_->cleanup();
  groups_->cleanup();
  net_->Cleanup();
  stopWatchdog();
  checkThreads();
  bool failed = Failed();
  TheAnnotation().cleanup(failed, failed ? "test failed" : "test passed");
  CheckTimeout();
}

std::vector<linearizability::Annotation> Config::RetrieveAnnotations() { return TheAnnotation().retrieve(); }

}  // namespace tester
