/*
 * Keeps one process-wide table of Raft implementations and lets the --raft flag choose among them.
 * Registrations are checked and stored during start-up; the flag's validator and Selected() later
 * look names up in the same table. One mutex guards the table, and the functions here that read it
 * take that mutex themselves, so none of them may be called with it held.
 */
#include "raftapi/registry.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <utility>

#include "util/fatal.h"
#include "util/flags.h"
#include "util/mutex.h"

namespace raftapi {
namespace {

// Registrations run from static initialisers of several files, in no fixed order, and before
// the flags are parsed; lookups run later from any thread.
class Table {
 public:
  // Built on first use, so a registration finds the table whichever file's initialisers run first.
  // It is never deleted, so pointers into it stay valid until the process ends.
  static Table& Get() {
    static auto* t = new Table;
    return *t;
  }
  util::Mutex mu;
  // The transparent std::less<> lets find() take a string_view without building a string.
  std::map<std::string, Implementation, std::less<>> impls GUARDED_BY(mu);
};

// An empty result accepts the name; anything else is the reason for refusing it.
std::string validateName(const std::string& name) {
  if (FindImplementation(name)) return "";
  return fmt::format("unknown Raft implementation; known: {}", KnownNames());
}

util::StringFlag* raftFlag() {
  // The help text is a function because a string built here would miss implementations registered
  // afterwards.
  static util::StringFlag* const flag = util::DefineStringFlag(
      "raft", std::string(kDefaultImplementation),
      [] { return fmt::format("Raft implementation every replicated state machine runs: {}", KnownNames()); },
      validateName);
  return flag;
}

// Defined at start-up, before the program parses its command line.
[[maybe_unused]] util::StringFlag* const kDefinedAtStartUp = raftFlag();

}  // namespace

bool RegisterImplementation(Implementation impl) {
  const std::string& name = impl.name;
  // The cast below matters: std::isalnum is undefined for negative char values.
  bool nameOk = !name.empty();
  for (char c : name)
    nameOk = nameOk && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  if (!nameOk)
    util::Fatal("raftapi: Raft implementation name \"{}\" is not letters, digits, '-' and '_'", name);
  const char* missing = impl.description.empty()        ? "description"
                        : !impl.make                    ? "make"
                        : impl.decodeFailure.empty()    ? "decodeFailure"
                        : impl.layout.encode == nullptr ? "layout.encode"
                        : impl.layout.decode == nullptr ? "layout.decode"
                                                        : nullptr;
  if (missing) util::Fatal("raftapi: Raft implementation {} registered without its {}", name, missing);
  Table& t = Table::Get();
  util::MutexLock l(&t.mu);
  // Checked under the same lock as the insertion, since emplace() would silently keep the first
  // entry of a repeated name.
  if (t.impls.count(name)) util::Fatal("raftapi: Raft implementation {} registered twice", name);
  // name refers into impl, which the next line moves from, so the key needs its own copy.
  std::string key = name;
  t.impls.emplace(std::move(key), std::move(impl));
  return true;
}

std::vector<Implementation> Implementations() {
  Table& t = Table::Get();
  util::MutexLock l(&t.mu);
  std::vector<Implementation> out;
  for (const auto& [name, impl] : t.impls) out.push_back(impl);
  return out;
}

// Callers read the result without the lock, so an entry must not change once it is in the table.
const Implementation* FindImplementation(std::string_view name) {
  Table& t = Table::Get();
  util::MutexLock l(&t.mu);
  auto it = t.impls.find(name);
  // Entries are never removed, and a std::map does not move its elements.
  return it == t.impls.end() ? nullptr : &it->second;
}

std::string SelectedName() { return raftFlag()->Get(); }

bool SelectionGiven() { return raftFlag()->Given(); }

const Implementation& Selected() {
  std::string name = SelectedName();
  const Implementation* impl = FindImplementation(name);
  if (!impl) util::Fatal("raftapi: unknown Raft implementation \"{}\"; known: {}", name, KnownNames());
  return *impl;
}

// Names come in the map's order, for example "event-driven, lock-based".
std::string KnownNames() {
  std::string out;
  for (const Implementation& impl : Implementations()) {
    if (!out.empty()) out += ", ";
    out += impl.name;
  }
  return out.empty() ? "(none registered)" : out;
}

}  // namespace raftapi
