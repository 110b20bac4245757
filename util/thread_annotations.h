// Clang thread-safety analysis attributes; empty for other compilers.
#ifndef UTIL_THREAD_ANNOTATIONS_H_
#define UTIL_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define LAB_TSA(x) __attribute__((x))
#else
// The argument is dropped unexpanded, so other compilers never see the attribute names.
#define LAB_TSA(x)
#endif

#define CAPABILITY(x) LAB_TSA(capability(x))
#define SCOPED_CAPABILITY LAB_TSA(scoped_lockable)
#define GUARDED_BY(x) LAB_TSA(guarded_by(x))
// Covers the data pointed to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) LAB_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LAB_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LAB_TSA(acquired_after(__VA_ARGS__))
// The caller holds the lock before and after the call; EXCLUDES is the opposite, for functions
// that take it themselves.
#define REQUIRES(...) LAB_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LAB_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LAB_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means success.
#define TRY_ACQUIRE(...) LAB_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LAB_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LAB_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) LAB_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LAB_TSA(no_thread_safety_analysis)

#endif  // UTIL_THREAD_ANNOTATIONS_H_
