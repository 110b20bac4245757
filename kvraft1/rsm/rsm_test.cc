// rsm-suite: the replicated state machine on its own, driving a counter service on a group of
// three servers. Requests go straight to the servers' RSMs; the checks look at every server's
// counter. Run with --raft-state-machine for the event-driven peer.
#include "kvraft1/rsm/rsm.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kvraft1/rsm/server.h"
#include "kvraft1/rsm/test.h"
#include "tester1/failure.h"
#include "util/chan.h"
#include "util/clock.h"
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

}  // namespace
}  // namespace rsm
