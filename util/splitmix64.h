// SplitMix64 (Steele, Lea and Flood, OOPSLA 2014): a small, fast 64-bit generator and mix
// function, written out so that a seed gives the same numbers with every compiler and standard
// library. Not safe for concurrent use; not for secrets.
#ifndef UTIL_SPLITMIX64_H_
#define UTIL_SPLITMIX64_H_

#include <cstdint>

namespace util {

// The generator's output for state x: a bijective mix of x's bits, good as a hash of x.
constexpr uint64_t SplitMix64Hash(uint64_t x) {
  uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed = 0) : state_(seed) {}

  void Seed(uint64_t seed) { state_ = seed; }

  uint64_t Next() {
    uint64_t out = SplitMix64Hash(state_);
    state_ += 0x9e3779b97f4a7c15ULL;
    return out;
  }

 private:
  uint64_t state_;
};

}  // namespace util

#endif  // UTIL_SPLITMIX64_H_
