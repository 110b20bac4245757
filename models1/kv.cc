#include "models1/kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

namespace models {

std::vector<std::vector<KvOperation>> KvModel::Partition(const std::vector<KvOperation>& history) const {
  std::map<std::string, std::vector<KvOperation>> by_key;
  for (const KvOperation& op : history) by_key[op.Input.Key].push_back(op);
  std::vector<std::vector<KvOperation>> parts;
  parts.reserve(by_key.size());
  for (auto& [key, ops] : by_key) parts.push_back(std::move(ops));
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

std::vector<std::pair<size_t, size_t>> KvModel::Precedence(const std::vector<KvOperation>& partition) const {
  constexpr size_t kNone = SIZE_MAX;
  // The put answered "OK" at each version, when exactly one was (two cannot both stand; the
  // search finds that out by itself).
  std::map<uint64_t, size_t> ok_put;
  std::map<uint64_t, int> ok_count;
  // Which puts may have written each value ("OK" or "ErrMaybe"); kNone when several.
  std::unordered_map<std::string_view, size_t> writer;
  for (size_t i = 0; i < partition.size(); ++i) {
    const KvOperation& op = partition[i];
    if (op.Input.Op != kOpPut) continue;
    if (op.Output.Err == "OK") {
      ok_put[op.Input.Version] = i;
      ++ok_count[op.Input.Version];
    }
    if (op.Output.Err == "OK" || op.Output.Err == "ErrMaybe") {
      auto [it, inserted] = writer.try_emplace(std::string_view(op.Input.Value), i);
      if (!inserted) it->second = kNone;
    }
  }
  for (const auto& [version, count] : ok_count) {
    if (count > 1) ok_put.erase(version);
  }
  auto ok_at = [&](uint64_t version) {
    auto it = ok_put.find(version);
    return it == ok_put.end() ? kNone : it->second;
  };

  std::vector<std::pair<size_t, size_t>> before;
  size_t prev = kNone;
  for (const auto& [version, i] : ok_put) {
    if (prev != kNone) before.emplace_back(prev, i);
    prev = i;
  }
  for (size_t g = 0; g < partition.size(); ++g) {
    const KvOperation& op = partition[g];
    if (op.Input.Op != kOpGet) continue;
    auto it = writer.find(std::string_view(op.Output.Value));
    if (it == writer.end()) {
      // Nothing wrote this value: only the initial state has it (or none, and the search
      // finds no place for the get).
      if (op.Output.Value.empty() && ok_at(0) != kNone) before.emplace_back(g, ok_at(0));
      continue;
    }
    if (it->second == kNone || op.Output.Value.empty()) continue;
    size_t p = it->second;
    before.emplace_back(p, g);
    if (size_t q = ok_at(partition[p].Input.Version + 1); q != kNone) before.emplace_back(g, q);
  }
  return before;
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
