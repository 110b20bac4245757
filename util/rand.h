// The process-wide pseudo-random generator (seeded once per process by the harness) and the
// cryptographically secure source. Safe for concurrent use.
#ifndef UTIL_RAND_H_
#define UTIL_RAND_H_

#include <cstddef>
#include <cstdint>

namespace util {

// A non-negative pseudo-random 63-bit integer.
int64_t Rand63();
// A pseudo-random integer in [0, n). REQUIRES: n > 0.
int64_t RandIntn(int64_t n);
void SeedRand(uint64_t seed);

// Fills buf with n bytes from the operating system's secure source.
void SecureRandomBytes(void* buf, size_t n);
uint64_t SecureRandomUint64();

// From the operating system's secure source in every mode (fresh seeds).
uint64_t OsRandomUint64();

// Seeds the process-wide generator and, while the simulated scheduler is on, the secure source
// too: in that mode the secure source draws from a generator of its own, so that names and
// numbers made from it are the same on every run of one seed.
void SeedForSimulation(uint64_t seed);

}  // namespace util

#endif  // UTIL_RAND_H_
