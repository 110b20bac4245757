#include "labgob/labgob.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace labgob {
namespace internal {
namespace {

struct CheckState {
  std::mutex mu;
  std::set<std::type_index> checked;
  int error_count = 0;
};
CheckState& State() {
  static auto* s = new CheckState;
  return *s;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, TypeInfo*, std::less<>> by_name;
};
Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

bool MarkChecked(std::type_index t) {
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.checked.insert(t).second;
}

void ReportLowerCaseField(std::string_view field, std::string_view record) {
  fmt::print("labgob error: lower-case field {} of {} in RPC or persist/snapshot will break your Raft\n", field,
             record);
  std::fflush(stdout);
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.error_count++;
}

void WarnNonDefault(std::string_view path) {
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.error_count < 1) {
    fmt::print("labgob warning: Decoding into a non-default variable/field {} may not work\n", path);
    std::fflush(stdout);
  }
  s.error_count++;
}

void RegisterType(TypeInfo* info) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  auto [it, inserted] = r.by_name.emplace(info->name, info);
  if (!inserted && it->second != info) util::Fatal("gob: registering duplicate names for {}", info->name);
  info->registered = true;
}

const TypeInfo* LookupType(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

}  // namespace internal

int ErrorCount() {
  auto& s = internal::State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.error_count;
}

void ResetChecksForTesting() {
  auto& s = internal::State();
  std::lock_guard<std::mutex> l(s.mu);
  s.checked.clear();
  s.error_count = 0;
}

}  // namespace labgob
