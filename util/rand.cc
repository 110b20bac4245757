#include "util/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "util/fatal.h"

namespace util {
namespace {
std::mutex rand_mu;
std::mt19937_64& Generator() {
  static std::mt19937_64 gen(SecureRandomUint64());
  return gen;
}
}  // namespace

int64_t Rand63() {
  std::lock_guard<std::mutex> l(rand_mu);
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

void SecureRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fatal("getrandom failed: errno {}", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint64_t SecureRandomUint64() {
  uint64_t v;
  SecureRandomBytes(&v, sizeof v);
  return v;
}

}  // namespace util
