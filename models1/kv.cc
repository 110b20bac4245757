#include "models1/kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace models {

std::vector<std::vector<KvOperation>> KvModel::Partition(const std::vector<KvOperation>& history) const {
  // Counted first, so that each group takes exactly the room it needs.
  std::map<std::string_view, size_t> count;
  for (const KvOperation& op : history) ++count[op.Input.Key];
  std::vector<std::vector<KvOperation>> parts(count.size());
  size_t index = 0;
  for (auto& [key, n] : count) {
    parts[index].reserve(n);
    n = index++;
  }
  for (const KvOperation& op : history) parts[count.find(op.Input.Key)->second].push_back(op);
  return parts;
}

std::pair<bool, KvState> KvModel::Step(const State& state, const Input& in, const Output& out) const {
  switch (in.Op) {
    case kOpGet:
      return {out.Value == state.Value, state};
    case kOpPut:
      if (in.Version == state.Version) {
        if (out.Err == "OK" || out.Err == "ErrMaybe") return {true, State{in.Value, state.Version + 1}};
        return {false, state};
      }
      return {out.Err == "ErrVersion" || out.Err == "ErrMaybe", state};
    default:
      return {false, State{"<invalid>", 0}};
  }
}

std::string KvModel::DescribeOperation(const Input& in, const Output& out) const {
  switch (in.Op) {
    case kOpGet:
      return fmt::format("get('{}') -> ('{}', '{}', '{}')", in.Key, out.Value, out.Version, out.Err);
    case kOpPut:
      return fmt::format("put('{}', '{}', '{}') -> ('{}')", in.Key, in.Value, in.Version, out.Err);
    default:
      return "<invalid>";
  }
}

std::string KvModel::DescribePartition(const std::vector<KvOperation>& partition) const {
  if (partition.empty()) return "key ''";
  return fmt::format("key '{}'", partition.front().Input.Key);
}

bool KvModel::LinearizeEagerly(const State& state, const Input& in, const Output& out) const {
  if (in.Op == kOpGet) return true;
  if (in.Op != kOpPut) return false;
  if (out.Err == "ErrVersion") return true;
  return out.Err == "ErrMaybe" && in.Version < state.Version;
}

namespace {

constexpr size_t kNone = SIZE_MAX;

// Whether a put is one that may have written its value: answered "OK" or "ErrMaybe".
bool MayApply(const KvOperation& op) {
  return op.Input.Op == kOpPut && (op.Output.Err == "OK" || op.Output.Err == "ErrMaybe");
}

// For the puts of a partition that keep() accepts: which one wrote each value (kSeveral when
// more than one did). One flat open-addressing table of hashes and indices: a lookup costs a
// probe or two and a string comparison however many values there are, where a node-based
// table costs a cache miss per node and an allocation per insertion.
class Writers {
 public:
  static constexpr size_t kSeveral = SIZE_MAX - 1;

  template <class Keep>
  Writers(const std::vector<KvOperation>& partition, Keep keep) : partition_(partition) {
    size_t n = 0;
    for (const KvOperation& op : partition) n += keep(op) ? 1 : 0;
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.resize(size);
    for (size_t i = 0; i < partition.size(); ++i) {
      if (!keep(partition[i])) continue;
      Slot& slot = Find(partition[i].Input.Value);
      if (slot.first == kNone) {
        slot.first = i;
        slot.writer = i;
      } else {
        slot.writer = kSeveral;
      }
    }
  }

  // The one put that wrote value, kSeveral, or kNone.
  size_t Of(std::string_view value) const { return const_cast<Writers*>(this)->Find(value).writer; }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t first = kNone;  // a put that wrote the value, which the slot is for
    size_t writer = kNone;
  };

  // The slot of value: its own, or the empty one where it would go.
  Slot& Find(std::string_view value) {
    const uint64_t hash = std::hash<std::string_view>()(value);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.first == kNone) {
        slot.hash = hash;
        return slot;
      }
      if (slot.hash == hash && partition_[slot.first].Input.Value == value) return slot;
    }
  }

  const std::vector<KvOperation>& partition_;
  std::vector<Slot> slots_;
};

}  // namespace

std::vector<std::pair<size_t, size_t>> KvModel::Precedence(const std::vector<KvOperation>& partition) const {
  const Writers writers(partition, MayApply);
  // Operations that happen at a known version, in version order: a get of a value only one
  // put wrote sees the version after that put; a get of the empty value no put wrote sees
  // version 0; a put answered "OK" moves the version from its own to the next (the one put
  // of its version, when only one was answered "OK"; two cannot both stand, and the search
  // finds that by itself). Versions only grow, so operations happen in this order.
  struct Pinned {
    uint64_t version;
    int half;  // 0: a get at version; 1: an "OK" put from version to version + 1
    size_t op;
    bool operator<(const Pinned& o) const {
      return version != o.version ? version < o.version : half != o.half ? half < o.half : op < o.op;
    }
  };
  std::vector<Pinned> pinned;
  std::vector<std::pair<size_t, size_t>> before;
  for (size_t i = 0; i < partition.size(); ++i) {
    const KvOperation& op = partition[i];
    if (op.Input.Op == kOpPut && op.Output.Err == "OK") {
      pinned.push_back({op.Input.Version, 1, i});
    } else if (op.Input.Op == kOpGet) {
      size_t p = writers.Of(op.Output.Value);
      if (p == kNone) {
        // Nothing wrote this value: only the initial state has it (or none, and the
        // operation is never legal).
        if (op.Output.Value.empty()) pinned.push_back({0, 0, i});
      } else if (p != Writers::kSeveral && !op.Output.Value.empty()) {
        before.emplace_back(p, i);  // the writer comes first
        pinned.push_back({partition[p].Input.Version + 1, 0, i});
      }
    }
  }
  std::sort(pinned.begin(), pinned.end());
  // Drop the "OK" puts that share their version with another.
  std::vector<Pinned> kept;
  kept.reserve(pinned.size());
  for (size_t k = 0; k < pinned.size(); ++k) {
    const Pinned& e = pinned[k];
    auto same = [&](size_t j) {
      return j < pinned.size() && pinned[j].half == 1 && pinned[j].version == e.version;
    };
    if (e.half == 1 && ((k > 0 && same(k - 1)) || same(k + 1))) continue;
    kept.push_back(e);
  }
  // The "OK" puts form a chain; each get comes after the "OK" put below it and before the one
  // above it; and two runs of gets at different versions with no "OK" put between them come
  // one before the other, when that takes few pairs (the rest is left to the search).
  constexpr size_t kMaxPairsBetweenRuns = 256;
  size_t last_put = kNone;
  size_t gets_begin = 0;  // in kept: the first get since the last put
  size_t run_begin = 0;   // in kept: the first get of the run at one version being read
  size_t prev_run_begin = kNone, prev_run_end = kNone;  // the run before it, with no put between
  for (size_t k = 0; k < kept.size(); ++k) {
    const Pinned& e = kept[k];
    if (e.half == 1) {
      if (last_put != kNone) before.emplace_back(last_put, e.op);
      for (size_t j = gets_begin; j < k; ++j) before.emplace_back(kept[j].op, e.op);
      last_put = e.op;
      gets_begin = run_begin = k + 1;
      prev_run_begin = prev_run_end = kNone;
      continue;
    }
    if (last_put != kNone) before.emplace_back(last_put, e.op);
    if (k + 1 < kept.size() && kept[k + 1].half == 0 && kept[k + 1].version == e.version) continue;
    // kept[run_begin .. k] is a run of gets at one version.
    if (prev_run_begin != kNone &&
        (prev_run_end - prev_run_begin) * (k + 1 - run_begin) <= kMaxPairsBetweenRuns) {
      for (size_t a = prev_run_begin; a < prev_run_end; ++a) {
        for (size_t b = run_begin; b <= k; ++b) before.emplace_back(kept[a].op, kept[b].op);
      }
    }
    prev_run_begin = run_begin;
    prev_run_end = k + 1;
    run_begin = k + 1;
  }
  return before;
}

std::vector<size_t> KvModel::NeverLegal(const std::vector<KvOperation>& partition) const {
  return NeverLegalFrom(Init(), partition);
}

std::vector<size_t> NeverLegalFrom(const KvState& initial, const std::vector<KvOperation>& partition) {
  // The versions a key can reach: the first, and v + 1 whenever v is reachable and a put that
  // may apply asks for v. So exactly base .. top, top being the first version from base on
  // that no such put asks for.
  const uint64_t base = initial.Version;
  std::vector<uint64_t> versions;
  for (const KvOperation& op : partition) {
    if (MayApply(op) && op.Input.Version >= base) versions.push_back(op.Input.Version);
  }
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  uint64_t top = base;
  while (top - base < versions.size() && versions[top - base] == top && top != UINT64_MAX) ++top;
  // The values a key can hold: the first one, and what a put that may apply in base .. top
  // wrote.
  const Writers written(partition, [base, top](const KvOperation& op) {
    return MayApply(op) && op.Input.Version >= base && op.Input.Version < top;
  });
  std::vector<size_t> never;
  for (size_t i = 0; i < partition.size(); ++i) {
    const KvOperation& op = partition[i];
    bool legal_somewhere;
    if (op.Input.Op == kOpGet) {
      legal_somewhere = op.Output.Value == initial.Value || written.Of(op.Output.Value) != kNone;
    } else if (op.Input.Op != kOpPut) {
      legal_somewhere = false;
    } else if (op.Output.Err == "ErrMaybe") {
      legal_somewhere = true;
    } else if (op.Output.Err == "OK") {
      legal_somewhere = op.Input.Version >= base && op.Input.Version <= top;
    } else if (op.Output.Err == "ErrVersion") {
      legal_somewhere = op.Input.Version != base || top > base;
    } else {
      legal_somewhere = false;
    }
    if (!legal_somewhere) never.push_back(i);
  }
  return never;
}

size_t KvModel::StateHeapBytes(const State& state) const {
  constexpr size_t kInline = 15;  // characters a string keeps inside itself
  constexpr size_t kMallocOverhead = 16;
  return state.Value.size() > kInline ? (state.Value.size() + 1 + kMallocOverhead + 15) / 16 * 16 : 0;
}

const KvModel& GetKvModel() {
  static const KvModel* model = new KvModel;
  return *model;
}

}  // namespace models
