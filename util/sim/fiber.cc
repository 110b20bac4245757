#include "util/sim/fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>

#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "util/fatal.h"
#include "util/sanitizers.h"
#include "util/sim/scheduler.h"
#include "util/sim/sim.h"
#include "util/stop.h"

#if defined(UTIL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(UTIL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

// All simulated threads run on the one operating-system thread that started the mode, which
// switches between them directly: a hand-off costs a context switch, not a wake-up through the
// kernel, and nothing waits by spinning.

namespace util {
namespace sim_internal {
namespace {

// A stack's size, and the guard region below it (never committed, as the stack's own pages are
// committed only as they are touched). Our code is built with stack probes, so its frames
// touch every page they take; the guard's size is for code built without them, whose frame
// may first touch its far end. The largest such frame in what we link is Debian's glibc:
// fixed frames of up to 33 KiB (vfwprintf's buffer: `sub $0x8220,%rsp`, then a store at the
// new stack pointer) and alloca of up to 64 KiB (__MAX_ALLOCA_CUTOFF), about 97 KiB in all; the
// C++ runtime, fmt, Boost.Context and the sanitizers' runtimes take at most 5 KiB at once. So
// 128 KiB, with room to spare; it costs address space only.
constexpr size_t kStackSize = kSimStackBytes;
constexpr size_t kGuardSize = kSimStackGuardBytes;
static_assert(kGuardSize >= (33 + 64) << 10);
// Stacks of ended threads kept for new ones, at most.
constexpr size_t kPooledStacks = 1024;

// The calling operating-system thread's exception-handling globals, which each fiber keeps a
// copy of. Their address is fixed for the thread's life, so it is asked for once per thread:
// every switch reads them, and the runtime's own accessor costs a call into the dynamic TLS.
EhGlobals* ThreadEhGlobals() {
  constinit thread_local EhGlobals* globals = nullptr;
  if (globals == nullptr) [[unlikely]]
    globals = reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
  return globals;
}

// The simulated threads' stacks: mapped once with the guard region below, and kept for reuse when
// a thread ends. Used by the scheduler's thread only, but guarded anyway: cheap, and the pool
// outlives changes of that thread.
class StackPool {
 public:
  boost::context::stack_context Allocate() {
    void* base = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        base = free_.back();
        free_.pop_back();
      }
    }
    if (base == nullptr) {
      base = mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) Fatal("simulated thread: cannot map a stack of {} KiB", kStackSize >> 10);
      if (mprotect(base, kGuardSize, PROT_NONE) != 0)
        Fatal("simulated thread: cannot protect a stack's guard region");
    }
    char* low = static_cast<char*>(base) + kGuardSize;
#if defined(UTIL_ADDRESS_SANITIZER)
    // Leak checking reads what a parked thread's stack holds.
    __lsan_register_root_region(low, kStackSize);
#endif
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = low + kStackSize;
    return sc;
  }

  void Deallocate(boost::context::stack_context& sc) {
    char* low = static_cast<char*>(sc.sp) - kStackSize;
#if defined(UTIL_ADDRESS_SANITIZER)
    __lsan_unregister_root_region(low, kStackSize);
    __asan_unpoison_memory_region(low, kStackSize);  // the next thread starts afresh
#endif
    void* base = low - kGuardSize;
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < kPooledStacks) {
      free_.push_back(base);
    } else {
      munmap(base, kGuardSize + kStackSize);
    }
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;
};

StackPool& TheStackPool() {
  static auto* p = new StackPool;  // never destroyed: parked threads keep their stacks
  return *p;
}

// Boost.Context's stack allocator: a handle on the pool.
struct PooledStack {
  boost::context::stack_context allocate() { return TheStackPool().Allocate(); }
  void deallocate(boost::context::stack_context& sc) noexcept { TheStackPool().Deallocate(sc); }
};

// The thread that switched to the one resuming (null: it ended). The scheduler's thread's.
Thread* switched_from = nullptr;

// A thread whose ThreadSanitizer record is to be dropped once another thread runs.
#if defined(UTIL_THREAD_SANITIZER)
void* tsan_dead = nullptr;
#endif

boost::context::fiber Body(Thread* t, boost::context::fiber&& caller);

// Makes the fiber of a thread that has not run yet; it starts at its first turn.
void Prepare(Thread* t) {
  t->fiber.started = true;
  boost::context::stack_context sc = PooledStack().allocate();
  t->fiber.stackLow = static_cast<const char*>(sc.sp) - sc.size;
#if defined(UTIL_ADDRESS_SANITIZER)
  t->fiber.stackBottom = static_cast<char*>(sc.sp) - sc.size;
  t->fiber.stackSize = sc.size;
#endif
  t->fiber.ctx = boost::context::fiber(
      std::allocator_arg, boost::context::preallocated(sc.sp, sc.size, sc), PooledStack(),
      [t](boost::context::fiber&& caller) { return Body(t, std::move(caller)); });
}

// On the thread that now runs, after a switch to it: keeps the context of the thread that
// switched (none if that one ended) for its next turn.
void Arrived([[maybe_unused]] Thread* me, boost::context::fiber&& back) {
  Thread* from = switched_from;
#if defined(UTIL_ADDRESS_SANITIZER)
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(me->fiber.asanFakeStack, &bottom, &size);
  if (from != nullptr) {
    from->fiber.stackBottom = bottom;
    from->fiber.stackSize = size;
  }
#endif
#if defined(UTIL_THREAD_SANITIZER)
  if (tsan_dead != nullptr) {
    __tsan_destroy_fiber(tsan_dead);
    tsan_dead = nullptr;
  }
#endif
  if (from != nullptr) from->fiber.ctx = std::move(back);
}

// A simulated thread's whole life on its fiber: runs its function, ends, and gives the turn to
// the next thread for good.
boost::context::fiber Body(Thread* t, boost::context::fiber&& caller) {
  Arrived(t, std::move(caller));
  std::function<void()> fn = std::move(t->fiber.fn);
  try {
    fn();
  } catch (const ScenarioStop&) {
  }
  fn = nullptr;  // release what it holds while it may still use the primitives
  Thread* next = TheScheduler().Exit(t);
  // No one switches back to this thread: its fiber ends, and the pool gets its stack back.
  EhGlobals* eh = ThreadEhGlobals();
  *eh = next->fiber.eh;
  TheScheduler().SetCurrent(next);
  switched_from = nullptr;
  if (!next->fiber.started) Prepare(next);
#if defined(UTIL_ADDRESS_SANITIZER)
  __sanitizer_start_switch_fiber(nullptr, next->fiber.stackBottom, next->fiber.stackSize);
#endif
#if defined(UTIL_THREAD_SANITIZER)
  tsan_dead = t->fiber.tsanFiber;
  __tsan_switch_to_fiber(next->fiber.tsanFiber, 0);
#endif
  boost::context::fiber to = std::move(next->fiber.ctx);
  delete t;
  return to;
}

}  // namespace

void CreateFiber([[maybe_unused]] Thread* t) {
#if defined(UTIL_THREAD_SANITIZER)
  t->fiber.tsanFiber = __tsan_create_fiber(0);
#endif
}

void AdoptOsThread(Thread* t) {
  t->fiber.started = true;
#if defined(UTIL_THREAD_SANITIZER)
  t->fiber.tsanFiber = __tsan_get_current_fiber();
#endif
}

void SwitchTo(Thread* me, Thread* to) {
  EhGlobals* eh = ThreadEhGlobals();
  me->fiber.eh = *eh;
  *eh = to->fiber.eh;
  TheScheduler().SetCurrent(to);
  switched_from = me;
  if (!to->fiber.started) Prepare(to);
#if defined(UTIL_ADDRESS_SANITIZER)
  __sanitizer_start_switch_fiber(&me->fiber.asanFakeStack, to->fiber.stackBottom, to->fiber.stackSize);
#endif
#if defined(UTIL_THREAD_SANITIZER)
  __tsan_switch_to_fiber(to->fiber.tsanFiber, 0);
#endif
  boost::context::fiber back = std::move(to->fiber.ctx).resume();
  Arrived(me, std::move(back));
}

}  // namespace sim_internal
}  // namespace util
