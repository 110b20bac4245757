/*
 * Draws ordinary random numbers from a reseedable generator, and secure bytes from getrandom or,
 * in simulated mode, from a second generator whose seed makes them repeatable. Both generators are
 * shared and used under rand_mu.
 */
#include "util/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "util/fatal.h"
#include "util/sim/sim.h"

namespace util {
namespace {
std::mutex rand_mu;
void OsRandomBytes(unsigned char* p, size_t n);
std::mt19937_64& Generator() {
  // The first call runs with rand_mu held, so the seed comes from a function that takes no lock;
  // SecureRandomUint64 would lock rand_mu again in simulated mode.
  static std::mt19937_64 gen(OsRandomUint64());
  return gen;
}
// The secure source's stand-in in simulated mode. Guarded by rand_mu.
std::mt19937_64& SimulatedSecure() {
  static std::mt19937_64 gen(0);
  return gen;
}
}  // namespace

int64_t Rand63() {
  std::lock_guard<std::mutex> l(rand_mu);
  // Dropping one of the 64 bits keeps the result within 0 to 2^63-1, never negative.
  return static_cast<int64_t>(Generator()() >> 1);
}

int64_t RandIntn(int64_t n) {
  if (n <= 0) Fatal("RandIntn: invalid argument {}", n);
  return Rand63() % n;
}

void SeedRand(uint64_t seed) {
  std::lock_guard<std::mutex> l(rand_mu);
  Generator().seed(seed);
}

void SeedForSimulation(uint64_t seed) {
  std::lock_guard<std::mutex> l(rand_mu);
  Generator().seed(seed);
  // The xor gives this generator another seed, so its stream differs from Rand63's.
  SimulatedSecure().seed(seed ^ 0x5ec0de5ec0de5ec0ULL);
}

void SecureRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  if (SimOn()) {
    std::lock_guard<std::mutex> l(rand_mu);
    for (; n > 0; --n) *p++ = static_cast<unsigned char>(SimulatedSecure()() >> 56);
    return;
  }
  OsRandomBytes(p, n);
}

uint64_t OsRandomUint64() {
  uint64_t v;
  OsRandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

namespace {
void OsRandomBytes(unsigned char* p, size_t n) {
  while (n > 0) {
    // May deliver fewer bytes than asked, hence the loop.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fatal("getrandom failed: errno {}", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

uint64_t SecureRandomUint64() {
  uint64_t v;
  SecureRandomBytes(&v, sizeof v);
  return v;
}

}  // namespace util
