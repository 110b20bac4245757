/*
 * Builds key/value histories without running a real store. The random generator first draws the
 * times of all operations, sorts them by the moment of effect, and then replays them one by one
 * against an in-memory map, so the answers agree with one serial order inside the drawn intervals.
 * On request it then falsifies the value of one get. The second generator uses no randomness: it
 * lays out fixed times, versions and answers around a block of overlapping puts.
 */
#include "models1/kv_testing.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace models {
namespace {

// A put on one key that took effect, as the stale-read maker needs it.
struct AppliedPut {
  int64_t ret;
  // False for a put that applied but was answered "ErrMaybe"; the stale-read search passes over
  // those.
  bool ok;
  std::string value_before;
};

}  // namespace

std::vector<KvOperation> MakeKvHistory(const HistoryOptions& o, int* stale_index) {
  std::mt19937_64 rng(o.seed);
  // Both ends are included. Timing and replay share one rng, so adding or reordering a draw
  // changes everything after it for a given seed.
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  constexpr int64_t kBase = 1'700'000'000'000'000'000;

  // Timing first: per client, sequential intervals with the moment of effect inside.
  struct Slot {
    int client;
    int64_t call, effect, ret;
  };
  std::vector<Slot> slots;
  slots.reserve(o.ops);
  std::vector<int64_t> clock(o.clients);
  for (int c = 0; c < o.clients; ++c) clock[c] = kBase + uniform(0, 100'000);
  for (int i = 0; i < o.ops; ++i) {
    int c = i % o.clients;
    int64_t call = clock[c] + uniform(0, 300'000);
    int64_t span = chance(o.stuck_fraction) ? o.stuck_ns : 1'000'000;
    int64_t effect = call + uniform(0, span);
    // The effect and the return are each up to one span later, so an operation can last up to
    // twice its span.
    int64_t ret = effect + uniform(0, span);
    slots.push_back({c, call, effect, ret});
    clock[c] = ret;
  }
  // A client's next effect is never before its previous return, so on equal effects a stable sort
  // keeps that client's calls in order.
  std::stable_sort(slots.begin(), slots.end(),
                   [](const Slot& a, const Slot& b) { return a.effect < b.effect; });

  std::vector<std::string> keys;
  for (int k = 0; k < o.keys; ++k) keys.push_back(fmt::format("k{}", k));
  std::map<std::string, KvState> store;
  std::map<std::string, std::vector<AppliedPut>> applied;
  // Per client and key: the version the client last saw.
  std::vector<std::map<std::string, uint64_t>> seen(o.clients);
  std::vector<KvOperation> history;
  history.reserve(o.ops);
  bool stale_done = o.stale_read_at < 0;
  if (stale_index != nullptr) *stale_index = -1;
  int counter = 0;
  for (const Slot& s : slots) {
    KvOperation op;
    op.ClientId = s.client;
    op.Call = s.call;
    op.Return = s.ret;
    const std::string& key = keys[uniform(0, o.keys - 1)];
    op.Input.Key = key;
    auto it = store.find(key);
    if (chance(o.put_fraction)) {
      op.Input.Op = kOpPut;
      op.Input.Value = o.values > 0 ? fmt::format("v{}", uniform(0, o.values - 1))
                                    : fmt::format("v{}-{}", s.client, counter++);
      // This may lag behind the store: if two clients saw version 3 and one put applies, the other
      // still asks for 3 and is refused until a get refreshes it.
      op.Input.Version = seen[s.client][key];
      KvState& st = store[key];
      bool apply = op.Input.Version == st.Version;
      bool maybe = chance(o.maybe_fraction);
      op.Output.Err = maybe ? "ErrMaybe" : apply ? "OK" : "ErrVersion";
      if (apply) {
        // Must come before the state is replaced, while st still holds the overwritten value.
        applied[key].push_back({s.ret, !maybe, st.Value});
        st = KvState{op.Input.Value, st.Version + 1};
        seen[s.client][key] = st.Version;
      }
    } else {
      op.Input.Op = kOpGet;
      if (it == store.end()) {
        op.Output.Err = "ErrNoKey";
      } else {
        op.Output = KvOutput{it->second.Value, it->second.Version, "OK"};
        seen[s.client][key] = it->second.Version;
      }
      // history.size() is this get's own index, as it is pushed last: with 1000 operations and
      // 0.5, gets from index 500 on qualify.
      if (!stale_done && history.size() >= o.stale_read_at * o.ops) {
        // The latest "OK" put on this key that returned before this get was called.
        const AppliedPut* q = nullptr;
        // Puts were appended in order of effect, so the last match is the latest.
        for (const AppliedPut& p : applied[key]) {
          if (p.ok && p.ret < s.call) q = &p;
        }
        if (q != nullptr) {
          op.Output.Value = q->value_before;
          stale_done = true;
          if (stale_index != nullptr) *stale_index = static_cast<int>(history.size());
        }
      }
    }
    history.push_back(std::move(op));
  }
  return history;
}

std::vector<KvOperation> MakeMaybeHistory(MaybeShape shape, int n, const std::string& key) {
  auto put = [&](int client, int64_t call, int64_t ret, std::string value, uint64_t version,
                 std::string err) {
    return KvOperation{client, KvInput{kOpPut, key, std::move(value), version}, call,
                       KvOutput{"", 0, std::move(err)}, ret};
  };
  auto get = [&](int client, int64_t call, int64_t ret, std::string value) {
    return KvOperation{client, KvInput{kOpGet, key, "", 0}, call, KvOutput{std::move(value), 0, "OK"}, ret};
  };
  // In the cycle shape the puts must still be open when the get returns at 2500.
  const int64_t end = shape == MaybeShape::kOrderCycle ? 3000 : 1000;
  std::vector<KvOperation> h;
  // Versions go in pairs: v0 and v1 ask for 0, v2 and v3 for 1.
  for (int i = 0; i < n; ++i) h.push_back(put(i, 0, end, "v" + std::to_string(i), i / 2, "ErrMaybe"));
  switch (shape) {
    case MaybeShape::kUnwrittenRead:
      h.push_back(get(n, 0, end, "nobody"));
      break;
    case MaybeShape::kOrderCycle:
      h.push_back(put(n, 0, 1000, "ok", 0, "OK"));
      h.push_back(get(n + 1, 2000, 2500, ""));
      break;
    case MaybeShape::kHard:
      // Needs n of at least 2, or no put writes "v1".
      h.push_back(get(n, 2000, 2100, "v1"));
      h.push_back(get(n, 2200, 2300, "v0"));
      break;
  }
  return h;
}

}  // namespace models
