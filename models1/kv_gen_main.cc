// kv-gen SHAPE N [SEED]: writes a key/value history in JSON Lines to standard output, of one
// of a few shapes (Make), for measuring and trying kv-check.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "models1/history_jsonl.h"
#include "models1/kv.h"
#include "models1/kv_testing.h"

namespace {

using models::KvOperation;

// Fills *h with a history of the shape named, or returns false for an unknown one:
//
//   easy N            N operations on one key by five clients, recorded from a linearizable
//                     store (2% of puts "ErrMaybe", a few operations lasting 2 s)
//   easy-keys N       the same over 100 keys and fifteen clients
//   stale N           an easy history in which one read, half-way, answers an overwritten value
//   maybe-unwritten N N concurrent "ErrMaybe" puts on one key and a concurrent get of a value
//                     none of them wrote
//   maybe-cycle N     N concurrent "ErrMaybe" puts, a put answered "OK" at version 0 that
//                     returns at 1000 and a get called at 2000 that answers the empty value
//   maybe-hard N      N concurrent "ErrMaybe" puts, a get of the value of the last one and then
//                     a get of the value of the first: not linearizable, and every pre-check
//                     passes it to the search
bool Make(std::string_view shape, int n, uint64_t seed, std::vector<KvOperation>* h) {
  models::HistoryOptions o;
  o.clients = 5;
  o.keys = 1;
  o.ops = n;
  o.maybe_fraction = 0.02;
  o.stuck_fraction = 0.0005;
  o.stuck_ns = 2'000'000'000;
  o.seed = seed;
  if (shape == "easy") {
    *h = models::MakeKvHistory(o);
  } else if (shape == "easy-keys") {
    o.clients = 15;
    o.keys = 100;
    *h = models::MakeKvHistory(o);
  } else if (shape == "stale") {
    o.stale_read_at = 0.5;
    *h = models::MakeKvHistory(o);
  } else if (shape == "maybe-unwritten") {
    *h = models::MakeMaybeHistory(models::MaybeShape::kUnwrittenRead, n);
  } else if (shape == "maybe-cycle") {
    *h = models::MakeMaybeHistory(models::MaybeShape::kOrderCycle, n);
  } else if (shape == "maybe-hard") {
    *h = models::MakeMaybeHistory(models::MaybeShape::kHard, n);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fmt::print(stderr,
               "usage: kv-gen easy|easy-keys|stale|maybe-unwritten|maybe-cycle|maybe-hard N [SEED]\n");
    return 2;
  }
  int n = std::atoi(argv[2]);
  uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 42;
  std::vector<KvOperation> h;
  if (n <= 0 || !Make(argv[1], n, seed, &h)) {
    fmt::print(stderr, "kv-gen: unknown shape {} or bad count {}\n", argv[1], argv[2]);
    return 2;
  }
  std::string error;
  if (!models::WriteHistoryJsonl(h, stdout, &error)) {
    fmt::print(stderr, "kv-gen: {}\n", error);
    return 1;
  }
  return 0;
}
