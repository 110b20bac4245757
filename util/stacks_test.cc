#include "util/stacks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "util/chan.h"
#include "util/sanitizers.h"

namespace util {
namespace {

int Gettid() { return static_cast<int>(syscall(SYS_gettid)); }

// A thread that blocks every signal cannot answer: it is listed without frames after the
// wait, and the threads after it are still asked.
TEST(AllThreadStacks, EveryThreadAnswersButOneThatBlocksSignals) {
  Chan<int> release;
  std::atomic<int> waiting_tid{0}, deaf_tid{0};
  std::thread waiting([&] {
    waiting_tid.store(Gettid());
    release.Recv();
  });
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    deaf_tid.store(Gettid());
    release.Recv();
  });
  while (waiting_tid.load() == 0 || deaf_tid.load() == 0) SleepFor(milliseconds(1));

  const Duration wait = milliseconds(200);
  for (int round = 0; round < 2; round++) {  // a request given up on leaves no trace
    TimePoint t0 = Now();
    std::vector<ThreadStack> stacks = AllThreadStacks(wait);
    EXPECT_LT(Now() - t0, 4 * wait);
    int seen = 0;
    // Only the threads of this test: a sanitizer's own threads may not answer.
    for (const ThreadStack& t : stacks) {
      if (t.tid == deaf_tid.load()) {
        seen++;
        EXPECT_FALSE(t.answered);
        EXPECT_TRUE(t.pcs.empty());
      } else if (t.tid == waiting_tid.load() || t.tid == Gettid()) {
        seen++;
        EXPECT_TRUE(t.answered) << t.tid;
        EXPECT_GT(t.pcs.size(), 3u) << t.tid;
        // The signalled thread's stack begins where the signal found it, not in the handler
        // (ThreadSanitizer runs handlers from its own frames).
        if (!kThreadSanitized) {
          EXPECT_EQ(t.first_exact, t.tid != Gettid()) << t.tid;
        }
      }
    }
    EXPECT_EQ(seen, 3);
  }
  release.Close();
  waiting.join();
  deaf.join();
}

// A thread that blocks every signal and ends once a request for its stack is pending: it is
// certain never to answer, and to end while it is being asked.
class EndingWhenAsked {
 public:
  EndingWhenAsked()
      : thread_([this] {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          tid_.store(Gettid());
          for (;;) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGURG)) return;  // the request has arrived
            SleepFor(milliseconds(1));
          }
        }) {
    while (tid_.load() == 0) SleepFor(milliseconds(1));
  }
  ~EndingWhenAsked() { thread_.join(); }
  int tid() const { return tid_.load(); }

 private:
  std::atomic<int> tid_{0};
  std::thread thread_;
};

// A thread that ends while it is asked is no longer one of the process's threads: the wait for
// its answer ends with it, it is reported as ended, and the process's stacks leave it out.
TEST(AllThreadStacks, AThreadThatEndsWhileAskedIsLeftOut) {
  const Duration wait = seconds(60);  // far longer than the thread takes to end
  {
    EndingWhenAsked ending;
    TimePoint t0 = Now();
    ThreadStack t = OneThreadStack(ending.tid(), wait);
    EXPECT_LT(Now() - t0, wait);
    EXPECT_TRUE(t.ended);
    EXPECT_FALSE(t.answered);
  }
  // ThreadSanitizer's own thread does not answer, so the whole process would take the wait.
  if (!kThreadSanitized) {
    EndingWhenAsked ending;
    bool me = false;
    for (const ThreadStack& t : AllThreadStacks(wait)) {
      EXPECT_NE(t.tid, ending.tid());
      me = me || (t.tid == Gettid() && t.answered);
    }
    EXPECT_TRUE(me);
  }
}

}  // namespace
}  // namespace util
