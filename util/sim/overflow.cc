#include "util/sim/overflow.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "util/fatal.h"
#include "util/sanitizers.h"
#include "util/sim/fiber.h"
#include "util/sim/scheduler.h"
#include "util/sim/sim.h"

// The handler runs where a fault put it: on the alternate stack (the fiber's own stack pointer
// is in the guard), possibly inside malloc, a lock of the C library or a sanitizer's runtime.
// So it reads a few words, makes system calls directly, and calls nothing else. It is installed
// with the C library's own sigaction, around the sanitizers' interceptors, so that the action
// it hands a fault back to is the one the kernel held before: the default, or the sanitizer's
// own report of the fault.

namespace util {
namespace sim_internal {
namespace {

// The alternate signal stack a scheduler's thread gets when it has none, and the least it
// keeps of one it has (a sanitizer's).
constexpr size_t kSignalStackSize = size_t{64} << 10;
constexpr size_t kSignalStackSizeMin = size_t{16} << 10;

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);
SigactionFunction real_sigaction = nullptr;  // set once, before the handler is installed

// What handled SIGSEGV before, and the scheduler; written once, before the handler is
// installed.
struct sigaction previous_action;
const Scheduler* scheduler = nullptr;

// The replay line as the handler writes it. Written by the scheduler's thread between runs;
// read by the handler on that thread alone.
char replay_line[4096];
size_t replay_line_size = 0;

UTIL_UNINSTRUMENTED void WriteAll(const char* p, size_t n) {
  while (n > 0) {
    long put = syscall(SYS_write, STDERR_FILENO, p, n);
    if (put <= 0) return;
    p += put;
    n -= static_cast<size_t>(put);
  }
}

// A line of text built in place, cut at its capacity.
struct Line {
  char text[1024];
  size_t size = 0;
};

UTIL_UNINSTRUMENTED void Append(Line* line, const char* s, size_t n) {
  for (size_t i = 0; i < n && line->size < sizeof line->text; ++i) line->text[line->size++] = s[i];
}

UTIL_UNINSTRUMENTED void Append(Line* line, const char* s) {
  for (; *s != '\0' && line->size < sizeof line->text; ++s) line->text[line->size++] = *s;
}

UTIL_UNINSTRUMENTED void AppendNumber(Line* line, uint64_t v) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && line->size < sizeof line->text) line->text[line->size++] = digits[--n];
}

UTIL_UNINSTRUMENTED void ReportOverflow(const Thread* t, const void* addr) {
  Line line;
  Append(&line, "stack overflow: simulated thread ");
  AppendNumber(&line, static_cast<uint64_t>(t->id));
  Append(&line, " (");
  Append(&line, t->name.data(), t->name.size());
  Append(&line, ") overflowed its stack of ");
  AppendNumber(&line, kSimStackBytes >> 10);
  Append(&line, " KiB (a fault ");
  AppendNumber(&line, reinterpret_cast<uintptr_t>(t->fiber.stackLow) - reinterpret_cast<uintptr_t>(addr));
  Append(&line, " bytes below it, in its guard region of ");
  AppendNumber(&line, kSimStackGuardBytes >> 10);
  Append(&line, " KiB)\n");
  WriteAll(line.text, line.size);
  WriteAll(replay_line, replay_line_size);
}

UTIL_UNINSTRUMENTED void OnSegv(int sig, siginfo_t* info, void*) {
  // si_code > 0: a fault the kernel found, not a signal sent.
  if (info->si_code > 0 && SimOn() && on_scheduler_thread) {
    const Thread* t = scheduler->current();
    if (t != nullptr && InStackGuard(t->fiber.stackLow, info->si_addr)) ReportOverflow(t, info->si_addr);
  }
  // Then as if this handler had never been there: a fault comes back when its instruction runs
  // again, a signal sent is sent again, and whatever handled SIGSEGV before takes either.
  real_sigaction(SIGSEGV, &previous_action, nullptr);
  if (info->si_code <= 0) syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), sig);
}

void EnsureSignalStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kSignalStackSizeMin) {
    return;
  }
  // Never unmapped: the thread may run simulated threads again. (A sanitizer that unmaps the
  // stack it finds at a thread's end takes this one.)
  void* p = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) Fatal("simulated scheduler: cannot map an alternate signal stack");
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = kSignalStackSize;
  if (sigaltstack(&ss, nullptr) != 0) Fatal("simulated scheduler: cannot set an alternate signal stack");
}

}  // namespace

void InstallOverflowReport() {
  static std::once_flag once;
  std::call_once(once, [] {
    scheduler = &TheScheduler();
    real_sigaction = reinterpret_cast<SigactionFunction>(dlsym(RTLD_NEXT, "sigaction"));
    if (real_sigaction == nullptr) real_sigaction = &sigaction;
    struct sigaction sa {};
    sa.sa_sigaction = OnSegv;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (real_sigaction(SIGSEGV, &sa, &previous_action) != 0)
      Fatal("simulated scheduler: cannot handle SIGSEGV");
  });
  EnsureSignalStack();
}

void SetOverflowReplayLine(std::string_view line) {
  size_t n = std::min(line.size(), sizeof replay_line - 1);
  std::copy_n(line.data(), n, replay_line);
  if (n > 0 && replay_line[n - 1] != '\n') replay_line[n++] = '\n';
  replay_line_size = n;
}

}  // namespace sim_internal
}  // namespace util
