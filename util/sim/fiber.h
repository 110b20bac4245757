// The simulated threads' fibers: user-space contexts (Boost.Context) on pooled stacks, and the
// switch between them, which carries each thread's exception-handling state and tells the
// sanitizers which stack runs. Every sanitizer annotation of the simulator is in fiber.cc.
#ifndef UTIL_SIM_FIBER_H_
#define UTIL_SIM_FIBER_H_

#include <boost/context/fiber.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/sanitizers.h"
#include "util/sim/sim.h"

namespace util {
namespace sim_internal {

struct Thread;

// The exception-handling state the C++ runtime keeps per operating-system thread (the
// exceptions being handled, and how many are in flight). Fibers share their thread's, so each
// simulated thread keeps its own while it does not run: a thread that waits inside a catch
// block (and rethrows later) must find its own exception, whatever the others threw and caught
// meanwhile. The layout is the C++ ABI's __cxa_eh_globals.
struct EhGlobals {
  void* caughtExceptions = nullptr;
  unsigned int uncaughtExceptions = 0;
};

// One simulated thread's context.
struct Fiber {
  // The suspended fiber while the thread does not run (empty while it runs); the function it
  // runs until it starts (the thread that started the mode has neither).
  boost::context::fiber ctx;
  std::function<void()> fn;
  bool started = false;
  EhGlobals eh;  // while it does not run
  // The lowest byte of its stack (null for the thread that started the mode); the guard
  // region lies right below.
  const char* stackLow = nullptr;

  // The sanitizers' records of it.
  void* asanFakeStack = nullptr;      // its fake stack while it does not run
  const void* stackBottom = nullptr;  // its stack, for the switch to it
  size_t stackSize = 0;
  void* tsanFiber = nullptr;
};

// A new simulated thread's fiber record (it gets its stack at its first turn).
void CreateFiber(Thread* t);
// The record of the thread that starts the mode, on the operating-system thread's own stack.
void AdoptOsThread(Thread* t);

// Whether addr lies in the guard region below the stack whose lowest byte is stack_low (null:
// a stack that is not a fiber's). Safe in a signal handler.
UTIL_UNINSTRUMENTED inline bool InStackGuard(const char* stack_low, const void* addr) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  auto low = reinterpret_cast<uintptr_t>(stack_low);
  return stack_low != nullptr && a < low && low - a <= kSimStackGuardBytes;
}

// Switches from the running thread me to `to` and returns once me runs again. Sets the
// scheduler's current thread to `to`.
void SwitchTo(Thread* me, Thread* to);

}  // namespace sim_internal
}  // namespace util

#endif  // UTIL_SIM_FIBER_H_
