/*
 * Tests util's value formatting, deep comparison, channels, thread pool, clocks, seeded generator
 * and fatal exit. Pair and Outer are sample structs, described to Boost so that the formatting and
 * comparison tests can walk their members. The channel tests block real threads against each
 * other, so a waiting send must be received before its thread is joined. The pool test counts the
 * threads of the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/describe.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/clock.h"
#include "util/describe.h"
#include "util/fatal.h"
#include "util/splitmix64.h"
#include "util/textform.h"
#include "util/threads.h"

namespace {

struct Pair {
  int A = 0;
  std::string B;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (A, B))

struct Outer {
  Pair P;
  std::vector<int> L;
  std::shared_ptr<Pair> R;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (P, L, R))

TEST(GoFmt, Forms) {
  EXPECT_EQ(fmt::format("{}", Pair{3, "x"}), "{3 x}");
  EXPECT_EQ(util::GoString(std::make_shared<Pair>(Pair{12, "3"})), "&{12 3}");
  EXPECT_EQ(fmt::format("{}", util::GoV(std::vector<int>{1, 2, 3})), "[1 2 3]");
  EXPECT_EQ(util::GoString(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(util::GoString(true), "true");
  EXPECT_EQ(util::Quote("a\"b\n\x01"), "\"a\\\"b\\n\\x01\"");
}

// The unit is the largest that leaves at least 1, and trailing zeros are dropped: 212400 ns gives
// 212.4 microseconds. From a minute up, smaller units stay even when zero, so 7200 s gives 2h0m0s.
TEST(GoFmt, Durations) {
  const struct {
    util::Duration d;
    const char* want;
  } cases[] = {
      {util::Duration(0), "0s"},
      {util::Duration(999), "999ns"},
      {util::microseconds(7), "7\xC2\xB5s"},
      {util::Duration(212400), "212.4\xC2\xB5s"},
      {util::Duration(33333333), "33.333333ms"},
      {util::Duration(212400000), "212.4ms"},
      {util::milliseconds(1500), "1.5s"},
      {util::seconds(90), "1m30s"},
      {util::seconds(7200), "2h0m0s"},
      {util::Duration(-1500000), "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FormatDuration(c.d), c.want);
}

TEST(Describe, DeepEqualAndZero) {
  // R points to separate objects in a and b, so equality here means that the pointees are
  // compared, not the addresses.
  Outer a{{1, "x"}, {1, 2}, std::make_shared<Pair>(Pair{2, "y"})};
  Outer b{{1, "x"}, {1, 2}, std::make_shared<Pair>(Pair{2, "y"})};
  EXPECT_TRUE(util::DeepEqual(a, b));
  b.R->A = 3;
  EXPECT_FALSE(util::DeepEqual(a, b));
  EXPECT_TRUE(util::IsZero(Outer{}));
  EXPECT_FALSE(util::IsZero(a));
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  util::Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  // Gives t time to reach Send. If t starts late, the check below still passes, so a slow machine
  // cannot fail it.
  util::SleepFor(util::milliseconds(30));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  // Recv may return before t has stored sent; only the join makes the next check certain.
  t.join();
  EXPECT_TRUE(sent.load());
  int v;
  EXPECT_EQ(ch.TryRecv(&v), util::RecvStatus::kEmpty);
  EXPECT_FALSE(ch.SendFor(1, util::milliseconds(10)));  // nobody receives
  EXPECT_EQ(ch.TryRecv(&v), util::RecvStatus::kEmpty);  // the timed-out send is gone
}

TEST(Chan, BufferedAndClose) {
  util::Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.SendFor(3, util::milliseconds(5)));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v;
  EXPECT_EQ(ch.RecvFor(&v, util::milliseconds(1)), util::RecvStatus::kClosed);
  // A failed comparison names the status, not its bytes.
  EXPECT_EQ(testing::PrintToString(util::RecvStatus::kClosed), "kClosed");
}

// Values come out in the order they went in, however the sends and receives interleave (the
// buffer is reused, and compacted as it drains).
TEST(Chan, BufferedKeepsItsOrderThroughLongRuns) {
  util::Chan<int> ch(1000);
  int next_in = 0, next_out = 0;
  for (const int n : {200, 150, 300, 1, 340, 10, 0}) {
    // Both ends run on this thread, so a Send to a full buffer would hang. The backlog peaks at
    // 426 (86 left over plus 340 sent), below the capacity of 1000, and 81 values remain for the
    // final drain.
    for (int k = 0; k < n; ++k) ASSERT_TRUE(ch.Send(next_in++));
    for (int k = 0; k < n / 2 + 60 && next_out < next_in; ++k) ASSERT_EQ(ch.Recv(), next_out++);
  }
  int v;
  while (ch.TryRecv(&v) == util::RecvStatus::kValue) EXPECT_EQ(v, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(Chan, SelectPicksTheReadyChannelOrTimesOut) {
  util::Chan<int> a, b;
  int va = 0, vb = 0;
  EXPECT_EQ(
      util::Select(util::Now() + util::milliseconds(20), {util::RecvCase(a, &va), util::RecvCase(b, &vb)}),
      -1);
  std::thread t([&] { b.Send(5); });
  EXPECT_EQ(util::Select(util::Now() + util::seconds(5), {util::RecvCase(a, &va), util::RecvCase(b, &vb)}),
            1);
  EXPECT_EQ(vb, 5);
  t.join();
  a.Close();
  // Starts true so that the check proves Select cleared it: a closed channel counts as ready but
  // delivers no value.
  bool ok = true;
  EXPECT_EQ(util::Select(util::Now() + util::seconds(5), {util::RecvCase(a, &va, &ok)}), 0);
  EXPECT_FALSE(ok);
}

TEST(Threads, PoolReusesAndReleasesIdleWorkers) {
  util::ReleaseIdleThreads();
  util::SleepFor(util::milliseconds(50));
  int base = util::CountThreads();
  util::Chan<int> done;
  for (int i = 0; i < 4; ++i) util::Go([&done, i] { done.Send(i); });
  for (int i = 0; i < 4; ++i) done.Recv();
  EXPECT_GE(util::CountThreads(), base + 1);
  // A worker that goes idle after a release lingers, so release on every poll.
  auto deadline = util::Now() + util::seconds(4);
  // The 4 s limit is shorter than the 5 s after which idle workers end by themselves, so reaching
  // base in time shows that the release works.
  while (util::CountThreads() > base && util::Now() < deadline) {
    util::ReleaseIdleThreads();
    util::SleepFor(util::milliseconds(5));
  }
  EXPECT_EQ(util::CountThreads(), base);
}

TEST(Clock, AdvanceMovesBothClocks) {
  auto t0 = util::Now();
  int64_t w0 = util::WallNanos();
  util::AdvanceClockForTesting(util::seconds(100));
  EXPECT_GE(util::Now() - t0, util::seconds(100));
  // The int64_t factor keeps the product, 100 billion, from overflowing int.
  EXPECT_GE(util::WallNanos() - w0, int64_t{100} * 1000000000);
}

// The published generator's first outputs from seed 0: seeds drawn in one build stay the same
// runs in every other.
TEST(SplitMix64, GivesTheReferenceSequence) {
  util::SplitMix64 gen(0);
  EXPECT_EQ(gen.Next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(gen.Next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(gen.Next(), 0x06c45d188009454fULL);
  // The argument is SplitMix64's increment, the state that seed 0 reaches after one Next, so its
  // hash must equal the second output above.
  EXPECT_EQ(util::SplitMix64Hash(0x9e3779b97f4a7c15ULL), 0x6e789e6aa1b965f4ULL);
}

// The DeathTest suffix makes GoogleTest run this suite before the others; Fatal ends a child
// process, whose exit code and stderr are checked.
TEST(FatalDeathTest, WritesDateAndMessage) {
  EXPECT_EXIT(util::Fatal("boom {}", 7), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom 7\n$");
}

}  // namespace
