#include "util/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

namespace util {
namespace {
struct Flag {
  std::atomic<bool>* value;
  bool default_value;
  std::string usage;
};
std::mutex& FlagsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Flag>& Flags() {
  static auto* flags = new std::map<std::string, Flag>;
  return *flags;
}
[[noreturn]] void Usage(std::string_view bad) {
  fmt::print(stderr, "flag provided but not defined: -{}\n", bad);
  for (const auto& [name, f] : Flags())
    fmt::print(stderr, "  -{}\n    \t{} (default {})\n", name, f.usage, f.default_value);
  std::exit(2);
}
}  // namespace

std::atomic<bool>* DefineBoolFlag(const std::string& name, bool default_value, const std::string& usage) {
  std::lock_guard<std::mutex> l(FlagsMu());
  auto it = Flags().find(name);
  if (it != Flags().end()) return it->second.value;
  auto* v = new std::atomic<bool>(default_value);
  Flags()[name] = Flag{v, default_value, usage};
  return v;
}

void ParseFlags(int* argc, char** argv) {
  std::lock_guard<std::mutex> l(FlagsMu());
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      argv[out++] = argv[i];
      continue;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, val;
    bool has_val = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      val = a.substr(eq + 1);
      has_val = true;
    }
    auto it = Flags().find(std::string(name));
    if (it == Flags().end()) Usage(name);
    bool v = true;
    if (has_val) {
      if (val == "true" || val == "1" || val == "t" || val == "T" || val == "TRUE" || val == "True") {
        v = true;
      } else if (val == "false" || val == "0" || val == "f" || val == "F" || val == "FALSE" || val == "False") {
        v = false;
      } else {
        fmt::print(stderr, "invalid boolean value \"{}\" for -{}\n", val, name);
        std::exit(2);
      }
    }
    it->second.value->store(v);
  }
  *argc = out;
  argv[out] = nullptr;
}

}  // namespace util
