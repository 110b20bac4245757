/*
 * Drives the key/value scenarios: it starts a group of replicated servers, makes clerks for it,
 * and runs either three phases of concurrent puts under faults or a timed run of sequential puts.
 * Each clerk operation is registered with the progress monitor while it runs, and the network
 * client's call watch reports which server the current attempt waits at; the two meet in a shared,
 * locked Current. Scenario bodies go through RunWithCleanup, whose cleanup raises a flag that the
 * clerks' stop predicates read, then ends the monitors' polls and takes the configuration down.
 */
#include "kvraft1/test.h"

#include <fmt/format.h>

#include <algorithm>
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

// The replicated service's clerk as the checking library sees it; the progress monitor (null
// without monitors) watches each of its operations, and, through the client's call watch, the
// server each attempt waits at. One operation at a time.
class KvClerk : public kvtest::IKVClerk {
 public:
  // The operation under way, and where its attempt waits; shared with the client's call watch.
  struct Current {
    util::Mutex mu;
    // Points into a Watched on the stack of the running Get or Put, and is null between
    // operations. It may be used only while mu is held.
    raftbench::WatchedOperation* op GUARDED_BY(mu) = nullptr;
  };

  KvClerk(std::shared_ptr<Clerk> ck, std::shared_ptr<raftbench::ProgressMonitor> progress,
          std::function<bool(int)> reaches, std::shared_ptr<Current> current)
      : ck_(std::move(ck)),
        progress_(std::move(progress)),
        reaches_(std::move(reaches)),
        current_(std::move(current)) {}
  std::tuple<std::string, kvtest::Tversion, kvtest::Err> Get(const std::string& key) override {
    // The watch lives until the clerk's call has returned, so it covers all of that call's
    // attempts.
    Watched w(this);
    return ck_->Get(key);
  }
  kvtest::Err Put(const std::string& key, const std::string& value, kvtest::Tversion version) override {
    Watched w(this);
    return ck_->Put(key, value, version);
  }

 private:
  // One operation's watch, made current for its time.
  class Watched {
   public:
    explicit Watched(KvClerk* ck) : ck_(ck), op_(ck->progress_, ck->reaches_) {
      util::MutexLock l(&ck_->current_->mu);
      ck_->current_->op = &op_;
    }
    // The pointer is cleared under the lock before op_ is destroyed, so a call watch holding the
    // lock never sees a dead operation.
    ~Watched() {
      util::MutexLock l(&ck_->current_->mu);
      ck_->current_->op = nullptr;
    }

   private:
    KvClerk* const ck_;
    raftbench::WatchedOperation op_;
  };

  const std::shared_ptr<Clerk> ck_;
  const std::shared_ptr<raftbench::ProgressMonitor> progress_;
  const std::function<bool(int)> reaches_;
  const std::shared_ptr<Current> current_;
};

}  // namespace

std::string Test::makeTitle(const std::string& part, int nclients, bool crash, bool partitions,
                            int maxraftstate, bool randomkeys) {
  // With part "4B", five clients, crash and a maxraftstate of 1000, the title is "Test: restarts,
  // snapshots, many clients (4B)".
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
  // The start function below copies the monitors, so they must exist before it is built.
  ts->monitors_ = rsm::MakeScenarioMonitors(rsm::SelectedPeer().layout);
  // The start function captures the size limit and the monitor, not the record: the
  // configuration it lives in is owned by the record.
  tester::FstartServer mks = [maxraftstate, monitors = ts->monitors_](
                                 const tester::EndList& ends, tester::Tgid gid, int me,
                                 std::shared_ptr<tester::Persister> persister) {
    // ViewOf needs persister before the next line moves it into the server.
    rsm::Watch watch = rsm::WatchServer(monitors, me, raftbench::ViewOf(persister));
    return StartKVServer(ends, gid, me, std::move(persister), maxraftstate, std::move(watch));
  };
  std::shared_ptr<tester::Config> cfg = tester::Config::MakeConfig(nservers, reliable, std::move(mks));
  ts->servers_ = cfg->Group(0)->SrvNames();
  rsm::StartMonitors(ts->monitors_, *cfg);
  // The checking library gets only a weak pointer back to this record, which owns it through ts_;
  // a shared one would form a cycle and neither would be freed.
  ts->ts_ = kvtest::Test::MakeTest(cfg, randomkeys, std::weak_ptr<kvtest::IClerkMaker>(ts));
  cfg->Begin(makeTitle(part, nclients, crash, partitions, maxraftstate, randomkeys));
  return ts;
}

std::shared_ptr<kvtest::TestClerk> Test::clerkOn(std::shared_ptr<tester::Clnt> clnt) {
  // The stop predicate shares the flag instead of holding the Test, so it stays valid even if the
  // clerk outlives the record.
  auto cleaning = cleaning_;
  auto ck = kvraft::MakeClerk(clnt, servers_, [cleaning] { return cleaning->load() || tester::Failed(); });
  // Tells whether this client may talk to server i. The cast turns a negative i into a huge value,
  // so the size test rejects it too.
  std::function<bool(int)> reaches = [weak = std::weak_ptr<tester::Clnt>(clnt), names = servers_](int i) {
    std::shared_ptr<tester::Clnt> c = weak.lock();
    return c != nullptr && static_cast<size_t>(i) < names.size() && c->Allows(names[i]);
  };
  auto current = std::make_shared<KvClerk::Current>();
  if (monitors_.progress != nullptr) {
    // The watch stays on the client between operations, so it must cope with op being null. A call
    // to the second name in servers_ reports 1 when it begins and -1 when it ends; names outside
    // the group are ignored.
    clnt->WatchCalls([current, names = servers_](const std::string& server, bool begins) {
      const auto it = std::find(names.begin(), names.end(), server);
      util::MutexLock l(&current->mu);
      if (current->op != nullptr && it != names.end())
        current->op->At(begins ? static_cast<int>(it - names.begin()) : -1);
    });
  }
  return std::make_shared<kvtest::TestClerk>(
      std::make_shared<KvClerk>(std::move(ck), monitors_.progress, std::move(reaches), std::move(current)),
      std::move(clnt));
}

std::shared_ptr<kvtest::TestClerk> Test::MakeTestClerk() { return clerkOn(cfg().MakeClient()); }

std::shared_ptr<kvtest::IKVClerk> Test::MakeClerk() { return MakeTestClerk(); }

std::shared_ptr<kvtest::TestClerk> Test::MakeClerkTo(const std::vector<int>& to) {
  // The clerk still knows every server name, while its client is made for the listed servers only;
  // Allows is what tells the two apart for the monitor.
  return clerkOn(cfg().MakeClientTo(cfg().Group(0)->SrvNamesTo(to)));
}

void Test::DeleteClerk(const std::shared_ptr<kvtest::IKVClerk>& ck) {
  auto tck = std::dynamic_pointer_cast<kvtest::TestClerk>(ck);
  // The cast also gives null for a null clerk, so that ends the process as well.
  if (tck == nullptr) util::Fatal("DeleteClerk: not a clerk of this scenario");
  cfg().DeleteClient(tck->Clnt);
}

void Test::Cleanup() {
  // The flag goes up first, so that clerks still retrying can give up before the configuration is
  // torn down.
  cleaning_->store(true);
  rsm::StopMonitors(monitors_);
  ts_->Cleanup();
}

void Test::RunWithCleanup(const std::function<void()>& body) {
  tester::RunScenario(body, [this] { Cleanup(); });
}

void Test::GenericTest() {
  RunWithCleanup([this] {
    // The client threads capture self, which keeps the Test alive for as long as they run.
    auto self = shared_from_this();
    auto ch_partitioner = std::make_shared<util::Chan<bool>>();
    auto ch_spawn = std::make_shared<util::Chan<kvtest::Empty>>();
    std::shared_ptr<kvtest::IKVClerk> ck = MakeClerk();
    // One result record serves all three phases, because the store also keeps its contents from
    // phase to phase.
    auto res = std::make_shared<kvtest::ClntRes>();
    auto default_key = std::make_shared<const std::vector<std::string>>(
        randomkeys_ ? kvtest::MakeKeys(100) : std::vector<std::string>{"k"});
    std::shared_ptr<kvtest::Test> ts = ts_;

    for (int phase = 0; phase < 3; ++phase) {
      // The clients run on a thread of their own so that this one can start the partitioner while
      // they work.
      util::Go([self, ts, ck, res, default_key, ch_spawn] {
        std::vector<kvtest::ClntRes> rs =
            ts->SpawnClientsAndWait(self->nclients_, util::seconds(1),
                                    [ts, default_key](int cli, const std::shared_ptr<kvtest::IKVClerk>& myck,
                                                      const kvtest::DoneCh& done) {
                                      return ts->OneClientPut(cli, *myck, *default_key, done);
                                    });
        // The check covers the single key "k", so it does not apply when clients spread over
        // random keys.
        if (!self->randomkeys_) ts->CheckPutConcurrent(*ck, "k", rs, res.get());
        // Sent after the check, so receiving it means both the clients and the check are done.
        tester::SendOrStop(*ch_spawn, kvtest::Empty{});
      });

      if (partitions_) {
        // The clients get one second without partitions first.
        tester::SleepOrStop(util::seconds(1));
        util::Go([ts, ch_partitioner] { ts->Partitioner(0, ch_partitioner); });
      }

      if (!tester::RecvOrStop(*ch_spawn)) throw util::ScenarioStop{};

      ts->CheckLinearizable();

      if (partitions_) {
        // The same channel carries both directions: true asks the partitioner to stop, and its
        // answer says it has. Only then is the network healed, or a late partition could undo
        // ConnectAll.
        tester::SendOrStop(*ch_partitioner, true);
        if (!tester::RecvOrStop(*ch_partitioner)) throw util::ScenarioStop{};
        cfg().Group(0)->ConnectAll();
        tester::SleepOrStop(util::seconds(1));
      }

      if (crash_) {
        std::shared_ptr<tester::ServerGrp> grp = cfg().Group(0);
        // All servers go down before any restarts, so no running peer can supply the state; the
        // group must recover from what was saved.
        for (int i = 0; i < nservers_; ++i) grp->ShutdownServer(i);
        tester::SleepOrStop(util::seconds(1));
        for (int i = 0; i < nservers_; ++i) grp->StartServer(i);
        grp->ConnectAll();
      }

      if (maxraftstate_ > 0) {
        int sz = cfg().Group(0)->LogSize();
        // With maxraftstate 1000, a log of 8000 bytes passes and 8001 fails.
        if (sz > 8 * maxraftstate_) tester::Failf("logs were not trimmed ({} > 8*{})", sz, maxraftstate_);
      }
      if (maxraftstate_ < 0) {
        int ssz = cfg().Group(0)->SnapshotSize();
        // Without a size limit, even one byte of snapshot is an error.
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
      // With a single writer, put i finds the key at version i: put 0 creates it at version 1,
      // which put 1 then names. Any answer but OK ends the run.
      kvtest::Err err = ck->Put("k", std::to_string(i), static_cast<kvtest::Tversion>(i));
      if (err != rpc::OK) tester::Failf("Put err {}", err);
    }
    // Taken before the closing Get, so only the puts are timed.
    util::Duration dur = util::Now() - start;
    fmt::print("info: {} puts in {}, {}/op{}\n", kPuts, util::FormatDuration(dur),
               util::FormatDuration(dur / kPuts), util::SimOn() ? " (simulated clock)" : "");
    std::fflush(stdout);

    auto [value, ver, err] = ck->Get("k");
    if (err != rpc::OK) tester::Failf("Get err {}", err);
    // Each successful put raises the version by one, so 1000 puts must leave exactly 1000.
    if (ver != kPuts) tester::Failf("Get too few ops {}", ver);

    // One thirtieth of a second per operation, rounded down to whole nanoseconds.
    constexpr util::Duration kLimit = util::Duration(33333333);
    // The limit applies to the total, about 33.3 s for 1000 puts, so single slow puts are
    // tolerated if the average holds.
    if (dur > kPuts * kLimit) {
      tester::Failf("Operations completed too slowly {}/op > {}/op\n", util::FormatDuration(dur / kPuts),
                    util::FormatDuration(kLimit));
    }
  });
}

}  // namespace kvraft
