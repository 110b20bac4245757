#include "kvraft1/test.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "kvraft1/client.h"
#include "kvraft1/rsm/test.h"
#include "kvraft1/server.h"
#include "kvtest1/history_check.h"
#include "tester1/failure.h"
#include "tester1/group.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/sim/sim.h"
#include "util/textform.h"
#include "util/threads.h"

namespace kvraft {

namespace {

// The replicated service's clerk as the checking library sees it.
class KvClerk : public kvtest::IKVClerk {
 public:
  explicit KvClerk(std::shared_ptr<Clerk> ck) : ck_(std::move(ck)) {}
  std::tuple<std::string, kvtest::Tversion, kvtest::Err> Get(const std::string& key) override {
    return ck_->Get(key);
  }
  kvtest::Err Put(const std::string& key, const std::string& value, kvtest::Tversion version) override {
    return ck_->Put(key, value, version);
  }

 private:
  const std::shared_ptr<Clerk> ck_;
};

}  // namespace

std::string Test::makeTitle(const std::string& part, int nclients, bool crash, bool partitions,
                            int maxraftstate, bool randomkeys) {
  std::string title = "Test: ";
  if (crash) title += "restarts, ";
  if (partitions) title += "partitions, ";
  if (maxraftstate != -1) title += "snapshots, ";
  if (randomkeys) title += "random keys, ";
  title += nclients > 1 ? "many clients" : "one client";
  title += " (" + part + ")";
  return title;
}

std::shared_ptr<Test> Test::MakeTest(const std::string& part, int nclients, int nservers, bool reliable,
                                     bool crash, bool partitions, int maxraftstate, bool randomkeys) {
  std::shared_ptr<Test> ts(new Test(part, nclients, nservers, crash, partitions, maxraftstate, randomkeys));
  ts->monitor_ = rsm::MakeScenarioMonitor(rsm::SelectedPeer().layout);
  // The start function captures the size limit and the monitor, not the record: the
  // configuration it lives in is owned by the record.
  tester::FstartServer mks = [maxraftstate, monitor = ts->monitor_](
                                 const tester::EndList& ends, tester::Tgid gid, int me,
                                 std::shared_ptr<tester::Persister> persister) {
    rsm::Watch watch = rsm::WatchServer(monitor, me, raftbench::ViewOf(persister));
    return StartKVServer(ends, gid, me, std::move(persister), maxraftstate, std::move(watch));
  };
  std::shared_ptr<tester::Config> cfg = tester::Config::MakeConfig(nservers, reliable, std::move(mks));
  ts->servers_ = cfg->Group(0)->SrvNames();
  rsm::StartMonitorPoll(ts->monitor_);
  ts->ts_ = kvtest::Test::MakeTest(cfg, randomkeys, std::weak_ptr<kvtest::IClerkMaker>(ts));
  cfg->Begin(makeTitle(part, nclients, crash, partitions, maxraftstate, randomkeys));
  return ts;
}

std::shared_ptr<kvtest::TestClerk> Test::clerkOn(std::shared_ptr<tester::Clnt> clnt) {
  auto cleaning = cleaning_;
  auto ck = kvraft::MakeClerk(clnt, servers_, [cleaning] { return cleaning->load() || tester::Failed(); });
  return std::make_shared<kvtest::TestClerk>(std::make_shared<KvClerk>(std::move(ck)), std::move(clnt));
}

std::shared_ptr<kvtest::TestClerk> Test::MakeTestClerk() { return clerkOn(cfg().MakeClient()); }

std::shared_ptr<kvtest::IKVClerk> Test::MakeClerk() { return MakeTestClerk(); }

std::shared_ptr<kvtest::TestClerk> Test::MakeClerkTo(const std::vector<int>& to) {
  return clerkOn(cfg().MakeClientTo(cfg().Group(0)->SrvNamesTo(to)));
}

void Test::DeleteClerk(const std::shared_ptr<kvtest::IKVClerk>& ck) {
  auto tck = std::dynamic_pointer_cast<kvtest::TestClerk>(ck);
  if (tck == nullptr) util::Fatal("DeleteClerk: not a clerk of this scenario");
  cfg().DeleteClient(tck->Clnt);
}

void Test::Cleanup() {
  cleaning_->store(true);
  if (monitor_ != nullptr) monitor_->StopPolling();
  ts_->Cleanup();
}

void Test::RunWithCleanup(const std::function<void()>& body) {
  tester::RunScenario(body, [this] { Cleanup(); });
}

void Test::GenericTest() {
  RunWithCleanup([this] {
    auto self = shared_from_this();
    auto ch_partitioner = std::make_shared<util::Chan<bool>>();
    auto ch_spawn = std::make_shared<util::Chan<kvtest::Empty>>();
    std::shared_ptr<kvtest::IKVClerk> ck = MakeClerk();
    auto res = std::make_shared<kvtest::ClntRes>();
    auto default_key = std::make_shared<const std::vector<std::string>>(
        randomkeys_ ? kvtest::MakeKeys(100) : std::vector<std::string>{"k"});
    std::shared_ptr<kvtest::Test> ts = ts_;

    for (int phase = 0; phase < 3; ++phase) {
      util::Go([self, ts, ck, res, default_key, ch_spawn] {
        std::vector<kvtest::ClntRes> rs =
            ts->SpawnClientsAndWait(self->nclients_, util::seconds(1),
                                    [ts, default_key](int cli, const std::shared_ptr<kvtest::IKVClerk>& myck,
                                                      const kvtest::DoneCh& done) {
                                      return ts->OneClientPut(cli, *myck, *default_key, done);
                                    });
        if (!self->randomkeys_) ts->CheckPutConcurrent(*ck, "k", rs, res.get());
        tester::SendOrStop(*ch_spawn, kvtest::Empty{});
      });

      if (partitions_) {
        tester::SleepOrStop(util::seconds(1));
        util::Go([ts, ch_partitioner] { ts->Partitioner(0, ch_partitioner); });
      }

      if (!tester::RecvOrStop(*ch_spawn)) throw util::ScenarioStop{};

      ts->CheckLinearizable();

      if (partitions_) {
        tester::SendOrStop(*ch_partitioner, true);
        if (!tester::RecvOrStop(*ch_partitioner)) throw util::ScenarioStop{};
        cfg().Group(0)->ConnectAll();
        tester::SleepOrStop(util::seconds(1));
      }

      if (crash_) {
        std::shared_ptr<tester::ServerGrp> grp = cfg().Group(0);
        for (int i = 0; i < nservers_; ++i) grp->ShutdownServer(i);
        tester::SleepOrStop(util::seconds(1));
        for (int i = 0; i < nservers_; ++i) grp->StartServer(i);
        grp->ConnectAll();
      }

      if (maxraftstate_ > 0) {
        int sz = cfg().Group(0)->LogSize();
        if (sz > 8 * maxraftstate_) tester::Failf("logs were not trimmed ({} > 8*{})", sz, maxraftstate_);
      }
      if (maxraftstate_ < 0) {
        int ssz = cfg().Group(0)->SnapshotSize();
        if (ssz > 0) {
          tester::Failf("snapshot too large ({}), should not be used when maxraftstate = {}", ssz,
                        maxraftstate_);
        }
      }
    }
  });
}

void Test::GenericTestSpeed() {
  RunWithCleanup([this] {
    std::shared_ptr<kvtest::IKVClerk> ck = MakeClerk();
    ck->Get("x");  // returns once a leader answers, so the timing starts with a working leader

    constexpr int kPuts = 1000;
    util::TimePoint start = util::Now();
    for (int i = 0; i < kPuts; ++i) {
      kvtest::Err err = ck->Put("k", std::to_string(i), static_cast<kvtest::Tversion>(i));
      if (err != rpc::OK) tester::Failf("Put err {}", err);
    }
    util::Duration dur = util::Now() - start;
    fmt::print("info: {} puts in {}, {}/op{}\n", kPuts, util::FormatDuration(dur),
               util::FormatDuration(dur / kPuts), util::SimOn() ? " (simulated clock)" : "");
    std::fflush(stdout);

    auto [value, ver, err] = ck->Get("k");
    if (err != rpc::OK) tester::Failf("Get err {}", err);
    if (ver != kPuts) tester::Failf("Get too few ops {}", ver);

    // One thirtieth of a second per operation, rounded down to whole nanoseconds.
    constexpr util::Duration kLimit = util::Duration(33333333);
    if (dur > kPuts * kLimit) {
      tester::Failf("Operations completed too slowly {}/op > {}/op\n", util::FormatDuration(dur / kPuts),
                    util::FormatDuration(kLimit));
    }
  });
}

}  // namespace kvraft
