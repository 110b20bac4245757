// rsm-suite: the replicated state machine on its own, driving a counter service on a group of
// three servers (of a drawn size in the randomized scenario). Requests go straight to the
// servers' RSMs; the checks look at every server's counter and at the answers. Run with
// --raft-state-machine for the event-driven peer.
#include "kvraft1/rsm/rsm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kvraft1/rsm/server.h"
#include "kvraft1/rsm/test.h"
#include "tester1/failure.h"
#include "tester1/fault_schedule.h"
#include "tester1/scenario_checks.h"
#include "tester1/scenario_draw.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/flags.h"
#include "util/rand.h"
#include "util/threads.h"

namespace rsm {
namespace {

// The signal of a thread that has finished its part.
struct Done {};
BOOST_DESCRIBE_STRUCT(Done, (), ())

// Runs one scenario: the body on a fresh Test, then the cleanup, on every way out.
void Scenario(int maxraftstate, const std::function<void(Test&)>& body) {
  std::shared_ptr<rsm::Test> ts;
  tester::RunScenario(
      [&] {
        ts = rsm::Test::makeTest(maxraftstate);
        body(*ts);
      },
      [&] {
        if (ts != nullptr) ts->cleanup();
        ts.reset();  // within the run: a run ends with what it made
      });
}

// Starts n threads running fn(i); the returned channel receives one value per finished
// thread, however it finished.
std::shared_ptr<util::Chan<Done>> StartThreads(int n, std::function<void(int)> fn) {
  auto finished = std::make_shared<util::Chan<Done>>(n);
  for (int i = 0; i < n; i++) {
    util::Go([finished, fn, i] {
      struct Signal {
        util::Chan<Done>* ch;
        ~Signal() { ch->Send(Done{}); }
      } signal{finished.get()};
      fn(i);
    });
  }
  return finished;
}

// Waits until n threads have finished; stops if the scenario fails meanwhile.
void WaitThreads(util::Chan<Done>& finished, int n) {
  for (int i = 0; i < n; i++) tester::RecvOrStop(finished);
}

// The reply the scenario needs to go on.
IncRep MustInc(rsm::Test& ts) {
  std::optional<IncRep> r = ts.oneInc();
  if (!r.has_value()) ts.cfg().Fatalf("oneInc: no server completed Inc within 10 s");
  return *r;
}

// 100 increments, each answered with the next value and held by all three servers.
void Increments100(rsm::Test& ts) {
  for (int i = 0; i < 100; i++) {
    IncRep r = MustInc(ts);
    if (r.N != i + 1) tester::Failf("expected {} instead of {}", i + 1, r.N);
    ts.checkCounter(r.N, rsm::Test::kNSrv);
  }
}

// Restarts every server; they rebuild the counter from their logs.
void RestartAndCheck101(rsm::Test& ts) {
  ts.shutdownAll();
  tester::SleepOrStop(util::seconds(1));
  ts.startAll();
  IncRep r = MustInc(ts);
  if (r.N != 101) tester::Failf("Expected {} got {}", 101, r.N);
  tester::SleepOrStop(util::seconds(1));
  ts.checkCounter(r.N, rsm::Test::kNSrv);
}

// 100 submitters, then every server shut down under them: all of them must come back.
void ShutdownUnderSubmitters(rsm::Test& ts) {
  auto done = std::make_shared<util::Chan<Done>>();
  std::shared_ptr<rsm::Test> self = ts.shared_from_this();
  util::Go([self, done] {
    auto finished = StartThreads(100, [self](int) { self->oneNull(); });
    WaitThreads(*finished, 100);
    tester::SendOrStop(*done, Done{});
  });
  tester::SleepOrStop(util::milliseconds(20));
  ts.shutdownAll();
  Done d;
  if (done->RecvFor(&d, util::seconds(11)) != util::RecvStatus::kValue) {
    ts.cfg().Fatalf("Submit didn't stop after shutdown");
  }
}

TEST(Rsm, TestBasic4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test RSM basic");
    for (int i = 0; i < 10; i++) {
      IncRep r = MustInc(ts);
      if (r.N != i + 1) tester::Failf("expected {} instead of {}", i + 1, r.N);
      ts.checkCounter(r.N, rsm::Test::kNSrv);
    }
  });
}

TEST(Rsm, TestConcurrent4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test concurrent submit");
    std::shared_ptr<rsm::Test> self = ts.shared_from_this();
    auto finished = StartThreads(50, [self](int) { self->oneInc(); });
    WaitThreads(*finished, 50);
    ts.checkCounter(50, rsm::Test::kNSrv);
  });
}

TEST(Rsm, TestLeaderFailure4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test Leader Failure");
    IncRep r = MustInc(ts);
    ts.checkCounter(r.N, 3);
    int l = ts.disconnectLeader();
    r = MustInc(ts);  // through one of the other two
    ts.checkCounter(r.N, 2);
    ts.connect(l);
    ts.checkCounter(r.N, 3);
  });
}

TEST(Rsm, TestLeaderPartition4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test Leader Partition");
    IncRep r = MustInc(ts);
    ts.checkCounter(r.N, 3);

    int l = Leader(ts.cfg(), 0).second;
    auto [p1, p2] = ts.g().MakePartition(l);
    ts.g().Partition(p1, p2);

    std::shared_ptr<RSM> minority = ts.srv(l)->rsm();
    auto done = std::make_shared<util::Chan<Done>>();
    util::Go([minority, done] {
      auto finished = StartThreads(100, [minority](int i) {
        auto [err, rep] = minority->Submit(Dec{});
        if (err == rpc::OK) tester::Failf("Submit {} in minority completed {}", i, rep.String());
      });
      WaitThreads(*finished, 100);
      tester::SendOrStop(*done, Done{});
    });

    tester::SleepOrStop(util::milliseconds(10));
    std::optional<labgob::Any> rep = ts.onePartition(p1, Inc{});
    if (!rep.has_value()) ts.cfg().Fatalf("onePartition: the majority completed no Inc within 10 s");
    if (!rep->Is<IncRep>())
      ts.cfg().Fatalf("onePartition: the reply is a {}, not an IncRep", rep->TypeName());

    Done d;
    if (done->RecvFor(&d, util::seconds(1)) == util::RecvStatus::kValue) {
      ts.cfg().Fatalf("Dec's in minority completed {}", util::GoString(d));
    }
    tester::StopIfFailed();  // a minority Submit that completed has failed the scenario

    ts.connect(l);
    if (done->RecvFor(&d, util::seconds(1)) != util::RecvStatus::kValue) {
      ts.cfg().Fatalf("Submit after healing didn't return");
    }
    ts.checkCounter(rep->As<IncRep>().N, 3);
  });
}

TEST(Rsm, TestRestartReplay4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test Restart");
    Increments100(ts);
    RestartAndCheck101(ts);
  });
}

TEST(Rsm, TestShutdown4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test Shutdown");
    ShutdownUnderSubmitters(ts);
  });
}

TEST(Rsm, TestRestartSubmit4A) {
  Scenario(-1, [](rsm::Test& ts) {
    ts.cfg().Begin("Test Restart and submit");
    Increments100(ts);
    RestartAndCheck101(ts);
    ShutdownUnderSubmitters(ts);
    ts.startAll();
    IncRep r = MustInc(ts);
    ts.checkCounter(r.N, 3);
  });
}

TEST(Rsm, TestSnapshot4C) {
  const int maxraftstate = 1000;
  Scenario(maxraftstate, [](rsm::Test& ts) {
    for (int i = 0; i < 100; i++) ts.oneInc();
    ts.checkCounter(100, 3);
    int sz = ts.g().LogSize();
    if (sz > 2 * ts.maxraftstate()) {
      ts.cfg().Fatalf("logs were not trimmed ({} > 2 * {})", sz, ts.maxraftstate());
    }
    ts.shutdownAll();
    ts.startAll();
    ts.oneInc();
    ts.checkCounter(101, 3);
  });
}

// What one Inc of the randomized scenario was answered, and when it was submitted and answered.
struct Answer {
  util::TimePoint call;
  util::TimePoint ret;
  int n = 0;
};

// Waits until every server holds the counter v, as checkCounter does, with Null requests
// meanwhile: a leader elected after v's entry was stored commits that entry only together
// with one of its own term, and without requests it would have none.
void CheckCounterAll(rsm::Test& ts, int v) {
  util::Duration pause = util::milliseconds(10);
  int n = 0;
  for (int attempt = 0; attempt < 30; attempt++) {
    n = ts.countValue(v);
    if (n == ts.nsrv()) return;
    ts.oneNull();
    tester::SleepOrStop(pause);
    if (pause < util::seconds(1)) pause *= 2;
  }
  ts.cfg().Fatalf("checkCounter: only {} srvs have {} instead of {}", n, v, ts.nsrv());
}

// The randomized scenario's body: submitters of Inc and Null requests while the faults play,
// then the checks of every answer.
void RandomFaults(rsm::Test& ts, const tester::RandomScenario& d) {
  tester::FaultSchedule schedule(ts.cfg(), d, rsm::PeerStateOf(ts.cfg(), 0));
  ts.cfg().Begin("Test RSM random faults");
  const util::TimePoint start = util::Now();
  struct Results {
    util::Mutex mu;
    std::vector<Answer> incs GUARDED_BY(mu);  // every Inc some server completed
    int submits GUARDED_BY(mu) = 0;           // Submit calls of Inc, completed or not
  };
  auto results = std::make_shared<Results>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rsm::Test> self = ts.shared_from_this();
  auto finished = StartThreads(d.nclients, [self, results, stop, d](int) {
    std::vector<Answer> incs;
    int submits = 0;
    tester::RequestPacer pacer(d);
    while (!stop->load()) {
      tester::SleepOrStop(pacer.Next() - util::Now());
      const bool inc = util::RandIntn(100) >= d.readPercent;
      Answer a;
      a.call = util::Now();
      std::optional<labgob::Any> rep = self->onePartition(
          std::nullopt, inc ? labgob::Any(Inc{}) : labgob::Any(Null{}), inc ? &submits : nullptr);
      a.ret = util::Now();
      self->cfg().Op();
      if (!rep.has_value()) continue;  // no server completed it within 10 s
      if (inc != rep->Is<IncRep>() || (!inc && !rep->Is<NullRep>())) {
        self->cfg().Fatalf("a {} was answered with a {}", inc ? "Inc" : "Null", rep->TypeName());
      }
      if (!inc) continue;
      a.n = rep->As<IncRep>().N;
      incs.push_back(a);
    }
    util::MutexLock l(&results->mu);
    results->incs.insert(results->incs.end(), incs.begin(), incs.end());
    results->submits += submits;
  });

  schedule.Run();
  schedule.Restore();
  std::fputs(schedule.Summary().c_str(), stdout);
  stop->store(true);
  WaitThreads(*finished, d.nclients);

  // One more Inc, once everything has healed: every server must come to its counter.
  int submits = 0;
  std::optional<labgob::Any> rep = ts.onePartition(std::nullopt, Inc{}, &submits);
  if (!rep.has_value()) ts.cfg().Fatalf("no server completed an Inc within 10 s of the heal");
  if (!rep->Is<IncRep>()) ts.cfg().Fatalf("an Inc was answered with a {}", rep->TypeName());
  const int last = rep->As<IncRep>().N;
  CheckCounterAll(ts, last);

  std::vector<Answer> incs;
  {
    util::MutexLock l(&results->mu);
    incs = results->incs;
    submits += results->submits;
  }
  auto at = [start](util::TimePoint t) {
    return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(t - start).count());
  };
  // Each execution adds one, so no two Incs may be answered the same counter.
  std::sort(incs.begin(), incs.end(), [](const Answer& a, const Answer& b) { return a.n < b.n; });
  for (size_t i = 1; i < incs.size(); ++i) {
    if (incs[i].n == incs[i - 1].n) {
      ts.cfg().Fatalf("two Incs were answered {}: one submitted at {}, one at {}", incs[i].n,
                      at(incs[i - 1].call), at(incs[i].call));
    }
  }
  // An Inc submitted after another was answered executes after it: a higher counter.
  std::vector<Answer> byRet = incs;
  std::sort(byRet.begin(), byRet.end(), [](const Answer& a, const Answer& b) { return a.ret < b.ret; });
  std::sort(incs.begin(), incs.end(), [](const Answer& a, const Answer& b) { return a.call < b.call; });
  size_t j = 0;
  const Answer* before = nullptr;  // the highest answer of those answered so far
  for (const Answer& a : incs) {
    for (; j < byRet.size() && byRet[j].ret < a.call; ++j) {
      if (before == nullptr || byRet[j].n > before->n) before = &byRet[j];
    }
    if (before != nullptr && a.n <= before->n) {
      ts.cfg().Fatalf("an Inc submitted at {} was answered {}, but one answered at {} had got {}", at(a.call),
                      a.n, at(before->ret), before->n);
    }
  }
  if (!incs.empty() && last <= byRet.back().n) {
    ts.cfg().Fatalf("the last Inc was answered {}, not more than an earlier one ({})", last, byRet.back().n);
  }
  if (last < static_cast<int>(incs.size()) + 1) {
    ts.cfg().Fatalf("the counter is {} after {} answered Incs and the last one", last, incs.size());
  }
  if (last > submits) ts.cfg().Fatalf("the counter is {}, above the {} Submits of Inc", last, submits);

  tester::CheckSavedSizes(ts.cfg(), d, 2);
}

// Everything drawn from one seed (printed first): a group of 3 to 7 servers, submitters with
// a mix of Inc and Null requests, the network's modes, the snapshot threshold, and a schedule
// of partitions, crashes, lost leaders and network changes played while they submit. Every
// answered Inc got a counter value no other got, above that of every Inc answered before it was
// submitted; at the end every server holds the counter of a last Inc, which counts at least
// every answered Inc and at most every Submit of one.
TEST(Rsm, TestRandomFaults) {
  std::shared_ptr<rsm::Test> ts;
  tester::RunScenario(
      [&] {
        tester::RandomScenario d = tester::DrawAndPrintScenario(tester::RandomScenario::Service::kCounter);
        ts = rsm::Test::makeTest(d.maxraftstate, {}, d.nservers);
        RandomFaults(*ts, d);
      },
      [&] {
        if (ts != nullptr) ts->cleanup();
        ts.reset();  // within the run: a run ends with what it made
      });
}

}  // namespace
}  // namespace rsm
