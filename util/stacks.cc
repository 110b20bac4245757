#include "util/stacks.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#include "util/mutex.h"
#include "util/sim/real_time_calls.h"

namespace util {
namespace {

// SIGURG: nothing else here uses it, and its default action is to ignore it, so a request
// that arrives after the handler was replaced (or before it was set) does no harm.
constexpr int kStackSignal = SIGURG;
constexpr size_t kMaxFrames = 128;

// A request for one thread's stack. `target` is the thread asked (0: none); its handler
// claims the request by setting it to -1, so that a late answer to a request given up on
// writes nothing. Requests are never freed: a handler may still hold one it claimed.
struct Request {
  Request() { sem_init(&answered, 0, 0); }
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames + 1];
  std::atomic<size_t> count{0};
  std::atomic<bool> exact{false};  // frames[0] is the interrupted instruction
  sem_t answered;
};

// The request handlers answer. Replaced by a fresh one when a handler claimed the current one
// and did not finish (it may be stuck in the unwinder), so that it can never write into a
// later thread's answer.
std::atomic<Request*> current{nullptr};

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The instruction the signal interrupted, or 0 where it is not known.
uintptr_t InterruptedPc(void* ucontext) {
  auto* uc = static_cast<ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void OnStackSignal(int, siginfo_t*, void* ucontext) {
  int saved = errno;
  Request* q = current.load();
  pid_t me = Gettid();
  if (q == nullptr) return;
  Request& r = *q;
  if (r.target.compare_exchange_strong(me, -1)) {
    size_t n = boost::stacktrace::safe_dump_to(r.frames, sizeof r.frames);
    n = n > 0 ? n - 1 : 0;  // less the terminating null frame
    // Leave out this handler and the signal trampoline: begin at the interrupted frame.
    uintptr_t pc = InterruptedPc(ucontext);
    size_t first = 0;
    while (pc != 0 && first < n && reinterpret_cast<uintptr_t>(r.frames[first]) != pc) first++;
    if (first == n) first = 0;
    if (first > 0) std::memmove(r.frames, r.frames + first, (n - first) * sizeof r.frames[0]);
    r.count.store(n - first);
    r.exact.store(first > 0);
    r.target.store(0);
    sem_post(&r.answered);
  }
  errno = saved;
}

void InstallHandler() {
  static bool installed = [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(kStackSignal, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

std::vector<int> TaskIds() {
  std::vector<int> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return tids;
}

std::string ThreadName(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// Whether thread tid of this process still exists.
bool Exists(int tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

enum class Answer { kAnswered, kTimedOut, kEnded };

// Waits for thread tid's answer until the real-time deadline, looking every few milliseconds
// whether the thread still exists: one that ended will never answer. A signal handler can
// wake a waiter only through a semaphore (or a pipe), so this wait is not one of the clock's.
Answer WaitAnswer(sem_t* s, int tid, const timespec& deadline) {
  constexpr long kLookNs = 5'000'000;
  for (;;) {
    timespec until;
    sim_internal::RealClockGettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kLookNs;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    const bool last = until.tv_sec > deadline.tv_sec ||
                      (until.tv_sec == deadline.tv_sec && until.tv_nsec >= deadline.tv_nsec);
    if (last) until = deadline;
    if (sem_clockwait(s, CLOCK_MONOTONIC, &until) == 0) return Answer::kAnswered;
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) return Answer::kTimedOut;
    if (!Exists(tid)) return Answer::kEnded;
    if (last) return Answer::kTimedOut;
  }
}

}  // namespace

namespace {

// One thread's stack. REQUIRES: the caller serves requests one at a time (holds `serve`).
ThreadStack StackOf(int tid, Duration wait) {
  ThreadStack ts;
  ts.tid = tid;
  ts.name = ThreadName(tid);
  if (tid == Gettid()) {
    void* frames[kMaxFrames + 1];
    size_t n = boost::stacktrace::safe_dump_to(frames, sizeof frames);
    for (size_t i = 0; i + 1 < n; i++) ts.pcs.push_back(reinterpret_cast<uintptr_t>(frames[i]));
    ts.answered = true;
    return ts;
  }
  timespec deadline;
  sim_internal::RealClockGettime(CLOCK_MONOTONIC, &deadline);
  int64_t ns = deadline.tv_nsec + wait.count();
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);

  Request& r = *current.load();
  r.target.store(tid);
  Answer a = syscall(SYS_tgkill, getpid(), tid, kStackSignal) == 0 ? WaitAnswer(&r.answered, tid, deadline)
             : errno == ESRCH                                      ? Answer::kEnded
                                                                   : Answer::kTimedOut;
  if (a != Answer::kAnswered) {
    pid_t want = tid;
    if (!r.target.compare_exchange_strong(want, 0)) {
      // The handler has claimed the request: give it as long again to finish.
      deadline.tv_sec += static_cast<time_t>(wait.count() / 1000000000 + 1);
      a = WaitAnswer(&r.answered, tid, deadline);
      if (a != Answer::kAnswered) current.store(new Request);  // the old one stays the stuck handler's
    }
  }
  const bool answered = a == Answer::kAnswered;
  ts.ended = a == Answer::kEnded;
  if (answered) {
    ts.answered = true;
    ts.first_exact = r.exact.load();
    size_t n = r.count.load();
    for (size_t i = 0; i < n; i++) ts.pcs.push_back(reinterpret_cast<uintptr_t>(r.frames[i]));
  }
  return ts;
}

Mutex& Serve() {
  static Mutex* serve = new Mutex;
  return *serve;
}

void Prepare() {
  if (current.load() == nullptr) current.store(new Request);
  InstallHandler();
}

}  // namespace

std::vector<ThreadStack> AllThreadStacks(Duration wait) {
  MutexLock l(&Serve());
  Prepare();
  std::vector<ThreadStack> out;
  for (int tid : TaskIds()) {
    ThreadStack t = StackOf(tid, wait);
    if (!t.ended) out.push_back(std::move(t));  // no longer a thread of the process
  }
  return out;
}

ThreadStack OneThreadStack(int tid, Duration wait) {
  MutexLock l(&Serve());
  Prepare();
  return StackOf(tid, wait);
}

}  // namespace util
