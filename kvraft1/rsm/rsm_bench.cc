// Latency of Submit on a reliable group of three servers, for every registered Raft
// implementation (or the one --raft names): the time from Submit to its result on the leader,
// one request at a time; the median and the 99th percentile of the measured requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvraft1/rsm/rsm.h"
#include "labrpc/labrpc.h"
#include "raftapi/registry.h"
#include "raftbench/safety_monitor.h"
#include "tester1/group.h"
#include "tester1/persister.h"
#include "util/clock.h"
#include "util/fatal.h"
#include "util/flags.h"

namespace rsm {
namespace {

struct Nop {};
BOOST_DESCRIBE_STRUCT(Nop, (), ())

// Executes nothing; its snapshot is empty.
class NopService : public StateMachine {
 public:
  labgob::Any DoOp(const labgob::Any&) override { return labgob::Any(Nop{}); }
  void Restore(const std::string&) override {}
  std::string Snapshot() override { return ""; }
};

enum class Monitors { kNone, kApplies, kAll };

// An RSM's apply watch as the monitors take it.
class Observer final : public ApplyObserver {
 public:
  explicit Observer(std::shared_ptr<raftbench::SafetyMonitor::Incarnation> inc) : inc_(std::move(inc)) {}
  void Begin(int64_t lastApplied) override { inc_->Begin(lastApplied); }
  void Apply(const raftapi::ApplyMsg& m) override { inc_->Apply(m); }
  void Answered(int64_t index) override { inc_->Answered(index); }

 private:
  const std::shared_ptr<raftbench::SafetyMonitor::Incarnation> inc_;
};

// Servers wired to each other as the harness's replica group, on a reliable network of its
// own, watched as monitors says.
class Group {
 public:
  Group(int n, const raftapi::Implementation& impl, Monitors monitors)
      : net_(labrpc::MakeNetwork()),
        monitor_(monitors == Monitors::kNone
                     ? nullptr
                     : raftbench::SafetyMonitor::Make(
                           [](const raftbench::Violation& v) { util::Fatal("rsm_bench: {}", v.message); },
                           monitors == Monitors::kAll ? impl.layout : raftapi::StateLayout{})),
        rsms_(n),
        grp_(net_, 0, n,
             [this, make = impl.make](const tester::EndList& ends, tester::Tgid, int me,
                                      std::shared_ptr<tester::Persister> persister) -> tester::ServiceList {
               Watch watch;
               if (monitor_ != nullptr) {
                 watch.peer = [m = monitor_, me](std::shared_ptr<raftapi::Raft> rf) {
                   return m->WatchPeer(me, std::move(rf));
                 };
                 watch.observer =
                     std::make_shared<Observer>(monitor_->NewIncarnation(me, raftbench::ViewOf(persister)));
               }
               rsms_[me] = RSM::MakeRSMWith(ends, me, std::move(persister), -1,
                                            std::make_shared<NopService>(), make, std::move(watch));
               return {rsms_[me]->Raft()};
             }) {
    labgob::Register<Nop>();
    // As often as the suites poll.
    if (monitor_ != nullptr) monitor_->StartPolling(util::milliseconds(25));
    grp_.StartServers();
  }
  ~Group() {
    if (monitor_ != nullptr) monitor_->StopPolling();
    for (auto& r : rsms_) r->Raft()->Kill();
    net_->Cleanup();
  }

  // The RSM of the server that completes a request, once one does.
  std::shared_ptr<RSM> Leader() {
    for (;;) {
      for (auto& r : rsms_) {
        if (r->Raft()->GetState().second && r->Submit(Nop{}).first == rpc::OK) return r;
      }
      util::SleepFor(util::milliseconds(20));
    }
  }

 private:
  const std::shared_ptr<labrpc::Network> net_;
  const std::shared_ptr<raftbench::SafetyMonitor> monitor_;  // null without monitors
  std::vector<std::shared_ptr<RSM>> rsms_;                   // by server, set by the group's start function
  tester::ServerGrp grp_;
};

void BM_Submit(benchmark::State& state, const raftapi::Implementation& impl, Monitors monitors) {
  Group g(3, impl, monitors);
  std::shared_ptr<RSM> leader = g.Leader();
  std::vector<double> us;
  for (auto _ : state) {
    util::TimePoint t0 = util::Now();
    auto [err, rep] = leader->Submit(Nop{});
    us.push_back(std::chrono::duration<double, std::micro>(util::Now() - t0).count());
    if (err != rpc::OK) {
      state.SkipWithError("the leader lost its leadership");
      break;
    }
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
}  // namespace
}  // namespace rsm

// Each implementation runs three times: without the safety monitors, with the monitors of
// leadership and applies only, and with every monitor (the rules on saved logs too), as the
// suites run them; their differences are the monitors' cost.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  util::ParseFlags(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const raftapi::Implementation& impl : raftapi::Implementations()) {
    if (raftapi::SelectionGiven() && impl.name != raftapi::SelectedName()) continue;
    const std::pair<const char*, rsm::Monitors> variants[] = {
        {"BM_Submit/", rsm::Monitors::kNone},
        {"BM_SubmitMonitorsOnApplies/", rsm::Monitors::kApplies},
        {"BM_SubmitMonitors/", rsm::Monitors::kAll},
    };
    for (const auto& [prefix, monitors] : variants) {
      benchmark::RegisterBenchmark((prefix + impl.name).c_str(), rsm::BM_Submit, impl, monitors)
          ->Iterations(2000)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
