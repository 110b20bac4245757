// Which sanitizer this build runs under, found once for every compiler: macros for code that
// must include or call a sanitizer's own interface, constants for everything else.
#ifndef UTIL_SANITIZERS_H_
#define UTIL_SANITIZERS_H_

// UTIL_ADDRESS_SANITIZER and UTIL_THREAD_SANITIZER are defined (as 1) in a build under that
// sanitizer, with GCC (__SANITIZE_*__) or Clang (__has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define UTIL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UTIL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define UTIL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UTIL_THREAD_SANITIZER 1
#endif
#endif

// UTIL_UNINSTRUMENTED marks a function that no sanitizer may instrument: a signal handler that
// runs where a sanitizer's runtime does not know (it was installed around it), and what it
// calls. Nothing in a build without a sanitizer.
#if !defined(UTIL_ADDRESS_SANITIZER) && !defined(UTIL_THREAD_SANITIZER)
#define UTIL_UNINSTRUMENTED
#elif defined(__clang__)
#define UTIL_UNINSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#else
#define UTIL_UNINSTRUMENTED __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))
#endif

#if defined(UTIL_ADDRESS_SANITIZER) || defined(UTIL_THREAD_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

namespace util {

#if defined(UTIL_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

// Under ThreadSanitizer a signal reaches a thread only at the thread's next instrumented call
// (a loop that calls nothing never gets it).
#if defined(UTIL_THREAD_SANITIZER)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

// How many times slower than a plain build a sanitized one may run the same code: time bounds
// of tests scale with it.
inline constexpr int kSanitizerSlowdown = kSanitized ? 10 : 1;

// Sends the sanitizer's reports of this process to standard error, whatever log_path says: for a
// death test's child that faults on purpose, so that the test reads the report and the test
// command's reports folder, where any report counts as a finding, gets none. Nothing in a build
// without a sanitizer.
inline void SanitizerReportsToStderr() {
#if defined(UTIL_ADDRESS_SANITIZER) || defined(UTIL_THREAD_SANITIZER)
  __sanitizer_set_report_path("stderr");
#endif
}

}  // namespace util

#endif  // UTIL_SANITIZERS_H_
