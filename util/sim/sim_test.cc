#include "util/sim/sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/sanitizers.h"
#include "util/sim/ordering_bug_testing.h"
#include "util/textform.h"
#include "util/threads.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Whether d is want plus at most the simulated cost of a few scheduling points.
bool Around(util::Duration d, util::Duration want) { return d >= want && d < want + util::milliseconds(1); }

// Runs body as the first thread of a simulated run with the given seed.
template <class F>
void Simulated(uint64_t seed, F body) {
  util::SimStart(seed);
  body();
  util::SimStop();
}

// What a small program of several threads did: the order in which they got through a lock,
// channel and condition handshakes, sleeps and pool starts, and values drawn from the
// generators.
struct Outcome {
  std::vector<int> order;
  std::string secure;
  int64_t drawn = 0;
  uint64_t digest = 0;
  util::Duration elapsed{0};
};

Outcome RunProgram(uint64_t seed) {
  Outcome out;
  Simulated(seed, [&] {
    util::TimePoint t0 = util::Now();
    util::Mutex mu;
    util::CondVar cv;
    int turns = 0;
    util::Chan<int> ch(2);
    util::Chan<int> done(8);
    for (int i = 0; i < 6; ++i) {
      util::Go([&, i] {
        for (int k = 0; k < 5; ++k) {
          {
            util::MutexLock l(&mu);
            out.order.push_back(i);
            ++turns;
            cv.SignalAll();
          }
          ch.Send(i);
          if (k % 2 == 0) util::SleepFor(util::milliseconds(util::RandIntn(20)));
        }
        done.Send(i);
      });
    }
    util::Thread reader([&] {
      for (int k = 0; k < 30; ++k) {
        auto v = ch.Recv();
        util::MutexLock l(&mu);
        out.order.push_back(100 + *v);
      }
    });
    {
      util::MutexLock l(&mu);
      while (turns < 30) cv.Wait(&mu);
    }
    for (int i = 0; i < 6; ++i) done.Recv();
    reader.Join();
    char bytes[8];
    util::SecureRandomBytes(bytes, sizeof bytes);
    out.secure.assign(bytes, sizeof bytes);
    out.drawn = util::Rand63();
    out.elapsed = util::Now() - t0;
    out.digest = util::SimDigest();
  });
  return out;
}

TEST(Sim, OneSeedOneRun) {
  Outcome a = RunProgram(42);
  Outcome b = RunProgram(42);
  ASSERT_EQ(a.order.size(), 60u);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.secure, b.secure);
  EXPECT_EQ(a.drawn, b.drawn);
  EXPECT_EQ(a.elapsed, b.elapsed);
  EXPECT_EQ(a.digest, b.digest);
  // Another seed takes another path (a handful of seeds, so one coincidence cannot fail it).
  bool differs = false;
  for (uint64_t seed = 1; seed <= 5 && !differs; ++seed) {
    Outcome c = RunProgram(seed);
    differs = c.order != a.order && c.digest != a.digest && c.secure != a.secure;
  }
  EXPECT_TRUE(differs);
}

TEST(Sim, ClockJumpsOverWaits) {
  auto wall0 = std::chrono::steady_clock::now();
  Simulated(7, [] {
    util::TimePoint t0 = util::Now();
    int64_t wall_before = util::WallNanos();
    util::SleepFor(util::seconds(10));
    EXPECT_EQ(util::Now() - t0, util::seconds(10));
    EXPECT_EQ(util::WallNanos() - wall_before, util::Duration(util::seconds(10)).count());

    // Timers end in the order of their deadlines, at their deadlines.
    util::Mutex mu;
    std::vector<std::pair<int, util::Duration>> woke;
    util::Chan<int> done(3);
    const int delays[] = {3000, 1000, 2000};
    for (int d : delays) {
      util::Go([&, d] {
        util::SleepFor(util::milliseconds(d));
        util::MutexLock l(&mu);
        woke.push_back({d, util::Now() - t0});
        done.Send(d);
      });
    }
    for (int i = 0; i < 3; ++i) done.Recv();
    ASSERT_EQ(woke.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(woke[i].first, 1000 * (i + 1));
      EXPECT_TRUE(Around(woke[i].second, util::seconds(11 + i))) << util::FormatDuration(woke[i].second);
    }

    // Waits with deadlines give up exactly then; a wake-up before the deadline wins.
    util::Chan<int> ch;
    int v = 0;
    util::TimePoint t1 = util::Now();
    EXPECT_EQ(ch.RecvFor(&v, util::milliseconds(50)), util::RecvStatus::kTimeout);
    EXPECT_TRUE(Around(util::Now() - t1, util::milliseconds(50)));
    EXPECT_FALSE(ch.SendFor(1, util::milliseconds(20)));
    EXPECT_TRUE(Around(util::Now() - t1, util::milliseconds(70)));
    util::Go([&] {
      util::SleepFor(util::milliseconds(5));
      ch.Send(9);
    });
    EXPECT_EQ(ch.RecvFor(&v, util::seconds(1)), util::RecvStatus::kValue);
    EXPECT_EQ(v, 9);
    EXPECT_TRUE(Around(util::Now() - t1, util::milliseconds(75)));
    {
      util::CondVar cv;
      util::MutexLock l(&mu);
      EXPECT_FALSE(cv.WaitFor(&mu, util::milliseconds(25)));
    }
    EXPECT_TRUE(Around(util::Now() - t1, util::milliseconds(100)));
    util::Chan<int> other;
    EXPECT_EQ(util::Select(util::Now() + util::milliseconds(30),
                           {util::RecvCase(ch, &v), util::RecvCase(other, &v)}),
              -1);
    EXPECT_TRUE(Around(util::Now() - t1, util::milliseconds(130)));
  });
  // Thirteen seconds of waiting took no real time to speak of.
  EXPECT_LT(std::chrono::steady_clock::now() - wall0, std::chrono::seconds(5));
}

// Many waits with deadlines, set in the order of falling deadlines (pairs of them equal), of
// which every third is woken early while the others wait on: each of the others ends exactly at
// its deadline, in the order of the deadlines, and no woken one reaches its deadline.
TEST(Sim, ManyTimersEndAtTheirDeadlinesWhileOthersAreCancelled) {
  Simulated(11, [] {
    struct Waiter {
      util::CondVar cv;
      int64_t ms = 0;
      bool woken = false;      // guarded by mu
      bool timed_out = false;  // guarded by mu
    };
    constexpr int kWaiters = 64;
    const util::TimePoint t0 = util::Now();
    util::Mutex mu;
    std::vector<Waiter> waiters(kWaiters);
    std::vector<int64_t> ended_ms;  // guarded by mu: the deadlines of the waits that reached them
    int late = 0;                   // guarded by mu: waits that ended after their deadline
    util::Chan<int> ready;
    util::Chan<int> done(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      Waiter& w = waiters[i];
      w.ms = 200 + 10 * ((kWaiters - i) / 2);
      util::Go([&] {
        util::MutexLock l(&mu);
        ready.Send(0);
        while (!w.woken) {
          if (!w.cv.WaitUntil(&mu, t0 + util::milliseconds(w.ms))) {
            w.timed_out = true;
            ended_ms.push_back(w.ms);
            if (!Around(util::Now() - t0, util::milliseconds(w.ms))) ++late;
            break;
          }
        }
        done.Send(0);
      });
      ready.Recv();
      util::MutexLock l(&mu);  // it waits now: the timers are set in this order
    }
    for (int i = 0; i < kWaiters; i += 3) {
      util::MutexLock l(&mu);
      waiters[i].woken = true;
      waiters[i].cv.Signal();
    }
    for (int i = 0; i < kWaiters; ++i) done.Recv();
    util::MutexLock l(&mu);
    EXPECT_EQ(late, 0);
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(waiters[i].timed_out, i % 3 != 0) << i;
    EXPECT_TRUE(std::is_sorted(ended_ms.begin(), ended_ms.end())) << ::testing::PrintToString(ended_ms);
  });
}

// A lock taken by a thread that waits while another one wants it: the scheduler runs the
// other one only once the lock is handed over, and the pool thread ends before SimStop returns.
TEST(Sim, ContendedLockHandsOver) {
  Simulated(3, [] {
    util::Mutex mu;
    std::vector<std::string> log;
    util::Chan<int> started;
    util::Thread t;
    {
      util::MutexLock l(&mu);
      t = util::Thread([&] {
        started.Send(1);
        util::MutexLock l2(&mu);
        log.push_back("second");
      });
      started.Recv();
      util::SleepFor(util::seconds(1));  // t is blocked on mu meanwhile
      log.push_back("first");
    }
    t.Join();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  });
  EXPECT_FALSE(util::SimOn());
  EXPECT_EQ(util::SimThreadCount(), 0);
}

// Two threads taking two locks in opposite orders.
void Deadlock() {
  util::SimStart(11);
  auto a = std::make_shared<util::Mutex>();
  auto b = std::make_shared<util::Mutex>();
  util::Chan<int> both(2);
  util::Go([a, b, &both] {
    util::MutexLock la(a.get());
    both.Send(1);
    util::SleepFor(util::milliseconds(10));
    util::MutexLock lb(b.get());
  });
  util::Go([a, b, &both] {
    util::MutexLock lb(b.get());
    both.Send(2);
    util::SleepFor(util::milliseconds(10));
    util::MutexLock la(a.get());
  });
  both.Recv();
  both.Recv();
  util::Chan<int> never;
  never.Recv();
}

TEST(SimDeathTest, DeadlockIsReportedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Deadlock(), testing::ExitedWithCode(1),
              ContainsRegex("deadlock: no thread can run and none waits for a time\n"
                            "  thread 0 \\(main\\): Chan.Recv on 0x[0-9a-f]+\n"
                            "  thread 1 \\(go-1\\): Mutex.Lock on 0x[0-9a-f]+\n"
                            "  thread 2 \\(go-2\\): Mutex.Lock on 0x[0-9a-f]+\n"));
}

// A watcher's timer does not keep a stuck run alive; the handler gets the report.
TEST(SimDeathTest, WatcherTimerIsNoProgress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::SimStart(5);
        util::SimSetDeadlockHandler([](const std::string& report) {
          fprintf(stderr, "handler saw: %s", report.c_str());
          std::_Exit(3);
        });
        util::Thread w([] {
          util::SimSetWatcher();
          util::SleepFor(util::seconds(1000));
        });
        util::Chan<int> never;
        never.Recv();
      },
      testing::ExitedWithCode(3),
      ContainsRegex("handler saw: deadlock: .*\n  thread 0 \\(main\\): Chan.Recv on 0x[0-9a-f]+\n"
                    "  thread 1 \\(thread-1\\): Sleep until \\+[0-9]+ ms \\(watcher\\)\n"));
}

// A recursion of 16 KiB frames, 40 deep: more than a simulated thread's stack holds. Each
// frame's first store is at its far end; the compiler cannot tell which byte is used, so it
// keeps the whole frame.
volatile size_t frame_byte = 0;
[[gnu::noinline]] int DeepFrames(int depth) {
  volatile char frame[16 << 10];
  frame[frame_byte] = static_cast<char>(depth);
  return depth == 0 ? frame[frame_byte] : DeepFrames(depth - 1) + frame[frame_byte];
}

// A store `below` bytes under the running simulated thread's stack (whose top is a few KiB above
// this frame), as the first store of a frame of code built without stack probes can make.
[[gnu::noinline]] void StoreBelowTheStack(size_t below) {
  volatile char here = 0;
  auto at = reinterpret_cast<uintptr_t>(&here) - util::kSimStackBytes - below;
  *reinterpret_cast<volatile char*>(at) = here;
}

// How the process ends on a fault: killed by the signal, or under a sanitizer, which reports
// the fault itself ("...Sanitizer: SEGV", "...Sanitizer: stack-overflow") with its own status.
bool DiedOfTheFault(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSEGV;
  return util::kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
constexpr const char* kSanitizerReport = util::kSanitized ? "Sanitizer: " : "";

// Runs fault on simulated thread 1 ("thread-1") while thread 2, whose stack was mapped just
// after thread 1's and so lies below it, waits; ends the process with status 0 if both end.
void FaultBesideANeighbour(void (*fault)()) {
  util::SanitizerReportsToStderr();
  util::SimStart(7);
  util::SimSetReplayLine("info: replay with: sim_test --seed=7");
  util::Chan<int> ready;
  util::Chan<int> go;
  util::Thread faulting([&] {
    ready.Send(1);
    go.Recv();
    fault();
  });
  ready.Recv();
  util::Thread neighbour([&] {
    ready.Send(2);
    go.Recv();
  });
  ready.Recv();
  go.Send(1);
  faulting.Join();
  go.Send(2);
  neighbour.Join();
  std::_Exit(0);
}

// A simulated thread that overflows its stack is caught at the guard region below it, however
// far its frames jump, and named with its stack's size and the replay line.
TEST(SimDeathTest, AStackOverflowIsReportedWithTheThreadAndTheReplayLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*overflow)();
  } cases[] = {
      {"frames of 16 KiB", [] { DeepFrames(40); }},
      {"a store into the guard's far end",
       [] { StoreBelowTheStack(util::kSimStackGuardBytes - util::kSimStackGuardBytes / 8); }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        FaultBesideANeighbour(c.overflow), DiedOfTheFault,
        AllOf(ContainsRegex("stack overflow: simulated thread 1 \\(thread-1\\) overflowed its stack of "
                            "512 KiB[^\n]*\ninfo: replay with: sim_test --seed=7\n"),
              HasSubstr(kSanitizerReport)))
        << c.name;
  }
}

// A fault that is no overflow, or a SIGSEGV sent to the process, ends it as it would without
// the simulator: no overflow report, and the same exit.
TEST(SimDeathTest, AnyOtherSegmentationFaultEndsTheProcessAsUsual) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*fault)();
  } cases[] = {
      {"a store through a null pointer",
       [] {
         static volatile int* volatile nowhere = nullptr;
         *nowhere = 1;
       }},
      {"a SIGSEGV sent", [] { raise(SIGSEGV); }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(FaultBesideANeighbour(c.fault), DiedOfTheFault,
                AllOf(testing::Not(HasSubstr("stack overflow")), HasSubstr(kSanitizerReport)))
        << c.name;
  }
}

// A simulated thread that reads the real clock or sleeps in real time ends the run at that
// call, named with the call.
TEST(SimDeathTest, RealTimeOnASimulatedThreadEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* call;
    void (*use)();
  } cases[] = {
      {"clock_gettime", [] { (void)std::chrono::steady_clock::now(); }},
      {"clock_gettime", [] { (void)std::chrono::system_clock::now(); }},
      {"gettimeofday",
       [] {
         timeval tv;
         gettimeofday(&tv, nullptr);
       }},
      {"nanosleep", [] { std::this_thread::sleep_for(std::chrono::microseconds(1)); }},
      {"clock_nanosleep",
       [] {
         timespec ts{0, 1000};
         clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
       }},
      {"usleep", [] { usleep(1); }},
      {"sleep", [] { sleep(0); }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          util::SimStart(3);
          util::Thread t(c.use);
          t.Join();
          util::SimStop();
          std::_Exit(0);
        },
        testing::ExitedWithCode(1),
        HasSubstr(fmt::format("real time in a simulated run: thread 1 (thread-1) called {} (", c.call)))
        << c.call;
  }
}

// Real time is read where no run depends on it: by the thread that started the mode (the test
// runner times its tests there), from processor-time clocks, and outside the mode.
TEST(Sim, RealTimeIsLeftAloneWhereNoRunDependsOnIt) {
  Simulated(3, [] {
    auto before = std::chrono::steady_clock::now();
    util::Thread t([] {
      timespec ts;
      EXPECT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts), 0);
      EXPECT_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts), 0);
    });
    t.Join();
    EXPECT_LE(before, std::chrono::steady_clock::now());
  });
  util::Thread t([] {
    auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2));
  });
  t.Join();
}

// Time spent computing moves the clock without a scheduling point, and a waiting thread's
// deadline that it passes ends that wait at the next point.
TEST(Sim, AdvanceCountsWork) {
  Simulated(9, [] {
    util::TimePoint t0 = util::Now();
    util::Chan<int> ch;
    util::Thread waiter([&] {
      int v = 0;
      EXPECT_EQ(ch.RecvFor(&v, util::milliseconds(100)), util::RecvStatus::kTimeout);
      EXPECT_TRUE(Around(util::Now() - t0, util::milliseconds(250)));
    });
    util::SleepFor(util::milliseconds(1));
    util::TimePoint t1 = util::Now();
    util::SimAdvance(util::milliseconds(249));
    EXPECT_EQ(util::Now() - t1, util::milliseconds(249));  // no scheduling point, no step cost
    waiter.Join();
  });
}

TEST(Sim, BeginStartsTheRunAfresh) {
  std::vector<uint64_t> digests;
  std::vector<int64_t> draws;
  Simulated(1, [&] {
    for (int run = 0; run < 3; ++run) {
      util::SimBegin(77);
      util::TimePoint t0 = util::Now();
      util::Chan<int> ch;
      for (int i = 0; i < 3; ++i) util::Go([&ch, i] { ch.Send(i); });
      for (int i = 0; i < 3; ++i) ch.Recv();
      util::SleepFor(util::milliseconds(3));
      EXPECT_TRUE(Around(util::Now() - t0, util::milliseconds(3)));
      draws.push_back(util::Rand63());
      digests.push_back(util::SimDigest());
      // The first run leaves idle pool threads behind; the next SimBegin ends them.
    }
  });
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[1], digests[2]);
  EXPECT_EQ(draws[0], draws[2]);
}

// A run left a thread behind (it waits for good): the next run of a seed is still the same run
// as one in a fresh process, and the thread that was left stays where it is.
TEST(Sim, BeginStartsTheSameRunWhateverTheLastOneLeft) {
  auto run = [] {
    util::SimBegin(77);
    util::Chan<int> ch;
    for (int i = 0; i < 3; ++i) util::Go([&ch, i] { ch.Send(i); });
    for (int i = 0; i < 3; ++i) ch.Recv();
    util::SleepFor(util::milliseconds(3));
    // The threads of the run: the caller and the three idle pool threads.
    return std::make_tuple(util::SimDigest(), util::Now(), util::Rand63(), util::SimThreadCount());
  };
  auto fresh = std::make_tuple(uint64_t{0}, util::TimePoint{}, int64_t{0}, 0);
  Simulated(1, [&] { fresh = run(); });
  auto left = std::make_shared<util::Chan<int>>();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  Simulated(1, [&] {
    util::SimBegin(5);
    util::Go([left, woke] {  // waits for good, as a leaked clerk does
      left->Recv();
      woke->store(true);
    });
    util::SleepFor(util::milliseconds(1));
    EXPECT_EQ(run(), fresh);  // the thread that was left is not part of the run
    EXPECT_THAT(util::SimThreadsReport(), ::testing::Not(HasSubstr("Chan.Recv")));
    left->Close();  // wakes nobody: it is stopped for good
    util::SleepFor(util::milliseconds(1));
    EXPECT_FALSE(woke->load());
  });
  // The pool does not wait for the thread that was left when the mode changes again.
  Simulated(2, [] {});
}

// A simulated thread that waits inside a catch block and then rethrows gets its own exception
// back, although another one threw and is still handling one meanwhile: each thread keeps its
// exceptions across its waits, as on threads of its own.
TEST(Sim, EachThreadKeepsItsOwnExceptionsAcrossWaits) {
  struct Thrown {
    int by;
  };
  int rethrown = 0;
  Simulated(3, [&] {
    util::Chan<int> a_handles, b_handles;
    util::Thread a([&] {
      try {
        try {
          throw Thrown{1};
        } catch (const Thrown&) {
          a_handles.Send(1);
          b_handles.Recv();  // b is inside its own catch block now
          throw;
        }
      } catch (const Thrown& t) {
        rethrown = t.by;
      }
    });
    util::Thread b([&] {
      a_handles.Recv();
      try {
        throw Thrown{2};
      } catch (const Thrown&) {
        b_handles.Send(1);
        util::SleepFor(util::milliseconds(1));  // still handling it while a rethrows
      }
    });
    a.Join();
    b.Join();
  });
  EXPECT_EQ(rethrown, 1);
}

util::SimStrategy Pct(int depth, uint64_t steps) {
  util::SimStrategy s;
  s.scheduler = util::SimScheduler::kPct;
  s.depth = depth;
  s.steps = steps;
  return s;
}

// Sets the strategy of new runs for a test's span; the default again after it.
class StrategyScope {
 public:
  explicit StrategyScope(const util::SimStrategy& s) { util::SimSetStrategy(s); }
  ~StrategyScope() { util::SimSetStrategy(util::SimStrategy{}); }
};

TEST(SimPct, OneSeedOneRun) {
  Outcome random = RunProgram(42);
  StrategyScope scope(Pct(3, 200));
  Outcome a = RunProgram(42);
  Outcome b = RunProgram(42);
  ASSERT_EQ(a.order.size(), 60u);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.secure, b.secure);
  EXPECT_EQ(a.drawn, b.drawn);
  EXPECT_EQ(a.elapsed, b.elapsed);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_NE(a.digest, random.digest);  // the strategy is the run's, not the seed's alone
  bool differs = false;
  for (uint64_t seed = 1; seed <= 5 && !differs; ++seed) {
    Outcome c = RunProgram(seed);
    differs = c.order != a.order && c.digest != a.digest;
  }
  EXPECT_TRUE(differs);
}

// Two threads that take a lock ten times each and never wait: the random strategy never
// switches between them (it stops at blocking points only); the pct strategy runs the
// higher one to its end unless a change point falls on it, and each change point adds at most
// one switch. `segments` counts the runs of one thread's steps in the order they were taken.
TEST(SimPct, ChangePointsAreTheOnlySwitchesBetweenThreadsThatDoNotWait) {
  const struct {
    const char* name;
    util::SimStrategy strategy;
    size_t most;  // segments at most, and reached by some seed
  } cases[] = {
      {"random", util::SimStrategy{}, 2},
      {"pct, no change point", Pct(1, 40), 2},
      {"pct, one change point", Pct(2, 40), 3},
      {"pct, two change points", Pct(3, 40), 4},
  };
  for (const auto& c : cases) {
    StrategyScope scope(c.strategy);
    size_t most = 0;
    Simulated(1, [&] {
      for (uint64_t seed = 1; seed <= 200; ++seed) {
        util::SimBegin(seed);
        util::Mutex mu;
        std::vector<int> order;
        auto steps = [&](int id) {
          for (int k = 0; k < 10; ++k) {
            util::MutexLock l(&mu);
            order.push_back(id);
          }
        };
        util::Thread x([&] { steps(0); });
        util::Thread y([&] { steps(1); });
        x.Join();
        y.Join();
        size_t segments = 1;
        for (size_t i = 1; i < order.size(); ++i) segments += order[i] != order[i - 1] ? 1 : 0;
        EXPECT_LE(segments, c.most) << c.name << ", seed " << seed;
        most = std::max(most, segments);
      }
    });
    EXPECT_EQ(most, c.most) << c.name;
  }
}

// The depth-two ordering (one thread acting between two given lock-protected steps of
// another) that the random strategy cannot reach where only a lock release parts the steps:
// the pct strategy reaches it within a few hundred seeds whatever parts them.
TEST(SimPct, FindsADepthTwoOrderingWithinAFewSeeds) {
  for (util::StepGap gap : {util::StepGap::kLockRelease, util::StepGap::kHandOff}) {
    util::OrderingBug bug{.depth = 2, .gap = gap};
    int random = 0;
    int pct = 0;
    Simulated(1, [&] {
      for (uint64_t seed = 1; seed <= 300; ++seed) random += util::RunOrderingBug(bug, seed).found ? 1 : 0;
      util::SimSetStrategy(Pct(1, 1));
      const uint64_t k = util::RunOrderingBug(bug, 0).steps;
      StrategyScope scope(Pct(2, k));
      for (uint64_t seed = 1; seed <= 300; ++seed) pct += util::RunOrderingBug(bug, seed).found ? 1 : 0;
    });
    if (gap == util::StepGap::kLockRelease) {
      EXPECT_EQ(random, 0) << util::Describe(bug);
    }
    EXPECT_GT(pct, 0) << util::Describe(bug);
  }
}

// A thread sleeps for 1 ms while two others keep handing a turn to each other, so that one of
// them is always runnable, for 100 ms. Whatever the priorities, the sleeper runs again within
// the starvation bound of its deadline, not when the busy pair stops.
TEST(SimPct, ABusyPairDoesNotStarveAThreadWhoseTimerFired) {
  StrategyScope scope(Pct(1, 1));
  const util::Duration bound = util::SimStrategy{}.starvation;
  Simulated(1, [&] {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      util::SimBegin(seed);
      util::Chan<int> asleep(1);
      util::Duration slept{0};
      util::Thread z([&] {
        const util::TimePoint start = util::Now();
        asleep.Send(1);
        util::SleepFor(util::milliseconds(1));
        slept = util::Now() - start;
      });
      asleep.Recv();
      const util::TimePoint t0 = util::Now();
      util::Chan<int> ping, pong;
      util::Thread x([&] {
        while (util::Now() - t0 < util::milliseconds(100)) {
          ping.Send(1);
          pong.Recv();
        }
        ping.Close();
      });
      util::Thread y([&] {
        while (ping.Recv()) pong.Send(1);
      });
      z.Join();
      x.Join();
      y.Join();
      EXPECT_LE(slept, util::milliseconds(1) + bound + util::milliseconds(1)) << "seed " << seed;
    }
  });
}

// Under the pct strategy every lock release is a scheduling step, but one inside a memo
// scope (a process-wide memo's lock) is none, so the first run of a process that fills the memo
// takes the same steps as every later run.
TEST(SimPct, LockReleasesInAMemoScopeAreNoSteps) {
  StrategyScope scope(Pct(3, 100));
  Simulated(1, [] {
    util::Mutex mu;
    auto releases = [&mu] {
      const uint64_t before = util::SimSteps();
      for (int i = 0; i < 10; ++i) util::MutexLock l(&mu);
      return util::SimSteps() - before;
    };
    EXPECT_EQ(releases(), 10u);
    util::SimMemoScope memo;
    EXPECT_EQ(releases(), 0u);
  });
}

}  // namespace
