#include "labgob/labgob.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/mutex.h"
#include "util/sim/sim.h"
#include "util/thread_annotations.h"

namespace labgob {
namespace internal {
namespace {

std::atomic<uint32_t> check_generation{1};

struct CheckState {
  util::Mutex mu;
  std::set<std::type_index> checked GUARDED_BY(mu);
  int error_count GUARDED_BY(mu) = 0;
};
CheckState& State() {
  static auto* s = new CheckState;
  return *s;
}

// Registrations are few and happen at start-up; lookups happen for every Any decoded. So
// lookups read an immutable map without a lock, and each registration of a new name publishes
// a new map. Earlier maps are kept (never freed), as a lookup may still be reading one.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};
using TypeMap = std::unordered_map<std::string, TypeInfo*, NameHash, std::equal_to<>>;
struct Registry {
  util::Mutex mu;                                                       // serialises registrations
  std::vector<std::unique_ptr<const TypeMap>> versions GUARDED_BY(mu);  // every map ever published
  std::atomic<const TypeMap*> by_name{nullptr};
  // No lock: the construction of the one registry is serialised by its static's guard, and a
  // lock taken only on the first use in a process would make the simulated run that happens to
  // come first differ from every later run of the same seed.
  Registry() {
    versions.push_back(std::make_unique<const TypeMap>());
    by_name.store(versions.back().get());
  }
};
Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

// The check state and the registry are process-wide memos: what their locks do depends on what
// the process encoded before, so they are no scheduling points of the simulated scheduler.
bool MarkChecked(std::type_index t) {
  util::SimMemoScope memo;
  CheckState& s = State();
  util::MutexLock l(&s.mu);
  return s.checked.insert(t).second;
}

uint32_t CheckGeneration() { return check_generation.load(std::memory_order_acquire); }

std::string PathText(const FieldPath* path) {
  std::vector<std::string_view> names;
  for (; path != nullptr; path = path->outer) names.push_back(path->name);
  std::string text;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!text.empty()) text += '.';
    text += *it;
  }
  return text;
}

void ReportLowerCaseField(std::string_view field, std::string_view record) {
  fmt::print("labgob error: lower-case field {} of {} in RPC or persist/snapshot will break your Raft\n",
             field, record);
  std::fflush(stdout);
  util::SimMemoScope memo;
  CheckState& s = State();
  util::MutexLock l(&s.mu);
  s.error_count++;
}

void WarnNonDefault(std::string_view path) {
  util::SimMemoScope memo;
  CheckState& s = State();
  util::MutexLock l(&s.mu);
  if (s.error_count < 1) {
    fmt::print("labgob warning: Decoding into a non-default variable/field {} may not work\n", path);
    std::fflush(stdout);
  }
  s.error_count++;
}

void RegisterType(TypeInfo* info, Any (*decode)(msgpack::Reader& r)) {
  util::SimMemoScope memo;
  Registry& r = TheRegistry();
  util::MutexLock l(&r.mu);
  if (info->decode == nullptr) info->decode = decode;
  const TypeMap* current = r.by_name.load(std::memory_order_acquire);
  auto it = current->find(info->name);
  if (it != current->end()) {
    if (it->second != info) util::Fatal("gob: registering duplicate names for {}", info->name);
    return;
  }
  auto next = std::make_unique<TypeMap>(*current);
  next->emplace(info->name, info);
  info->registered = true;
  r.by_name.store(next.get(), std::memory_order_release);
  r.versions.push_back(std::move(next));
}

const TypeInfo* LookupType(std::string_view name) {
  const TypeMap* m = TheRegistry().by_name.load(std::memory_order_acquire);
  auto it = m->find(name);
  return it == m->end() ? nullptr : it->second;
}

}  // namespace internal

int ErrorCount() {
  auto& s = internal::State();
  util::MutexLock l(&s.mu);
  return s.error_count;
}

void ResetChecksForTesting() {
  auto& s = internal::State();
  util::MutexLock l(&s.mu);
  s.checked.clear();
  s.error_count = 0;
  internal::check_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace labgob
