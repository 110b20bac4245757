// Histories for tests and benchmarks, recorded from a key/value store that is linearizable
// by construction: each operation takes effect at one moment, and its call and return are
// drawn at random around that moment, so concurrent operations overlap at random. Clients
// behave like the clerk: a put carries the version its client last saw, and some puts are
// answered "ErrMaybe" (applied or not) as a re-sent put would be.
#ifndef MODELS1_KV_TESTING_H_
#define MODELS1_KV_TESTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "models1/kv.h"

namespace models {

struct HistoryOptions {
  int clients = 5;
  int keys = 1;
  int ops = 1000;
  double put_fraction = 0.5;
  double maybe_fraction = 0.02;  // puts answered "ErrMaybe"
  double stuck_fraction = 0.0;   // operations that take about stuck_ns instead of ~1 ms
  int64_t stuck_ns = 1'000'000'000;
  int values = 0;  // puts draw from this many values; 0: every put writes a value of its own
  // When >= 0: the first get after this fraction of the operations that can be made stale
  // (an "OK" put on its key returned before it was called) answers the value that put
  // overwrote, which makes the history not linearizable.
  double stale_read_at = -1;
  uint64_t seed = 1;
};

// Operations in order of their effect. With stale_read_at set, *stale_index (if not null)
// receives the index of the stale get, or -1 if none could be made stale.
std::vector<KvOperation> MakeKvHistory(const HistoryOptions& options, int* stale_index = nullptr);

// Histories on one key of n concurrent "ErrMaybe" puts at versions 0, 0, 1, 1, ..., each of
// which may or may not have applied, so that a search over their orders is long; and then:
enum class MaybeShape {
  // a concurrent get of a value none of them wrote (illegal, whatever the order);
  kUnwrittenRead,
  // a put answered "OK" at version 0 that returns at 1000 and a get called at 2000 that
  // answers the empty value (illegal: the get must come both after and before that put);
  kOrderCycle,
  // a get of the second put's value and then a get of the first put's value (illegal: both
  // puts asked for version 0, so the key never holds the first value after the second;
  // nothing short of a search over the puts finds it).
  kHard,
};
std::vector<KvOperation> MakeMaybeHistory(MaybeShape shape, int n, const std::string& key = "k");

}  // namespace models

#endif  // MODELS1_KV_TESTING_H_
