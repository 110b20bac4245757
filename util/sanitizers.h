// Whether this build runs under a sanitizer, for tests whose time bounds must allow for it.
#ifndef UTIL_SANITIZERS_H_
#define UTIL_SANITIZERS_H_

namespace util {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether it runs under ThreadSanitizer, which hands a signal to a thread only at the thread's
// next instrumented call (a loop that calls nothing never gets it).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

// How many times slower than a plain build a sanitized one may run the same code: time bounds
// of tests scale with it.
inline constexpr int kSanitizerSlowdown = kSanitized ? 10 : 1;

}  // namespace util

#endif  // UTIL_SANITIZERS_H_
