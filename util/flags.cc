/*
 * Keeps a process-wide table of named flags and fills their values from the command line. The
 * Define functions hand out pointers to heap values that the table also holds, so callers see what
 * ParseFlags stores without another lookup. ParseFlags can only recognise flags defined before it
 * runs. The table has its own lock, bool values are atomic, and each string value has its own
 * mutex, so reading a flag does not take the table lock.
 */
#include "util/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

namespace util {
namespace {

// One defined flag: exactly one of boolValue and stringValue is set.
struct Flag {
  std::atomic<bool>* boolValue = nullptr;
  StringFlag* stringValue = nullptr;
  std::string defaultValue;
  FlagUsage usage;
  FlagValidator validate;
};

// The flag table. Flags are defined during start-up (possibly from several static
// initialisers) and parsed once by the program entry.
class Registry {
 public:
  static Registry& Get() {
    // Built on first use, so static initialisers can define flags in whatever order they run, and
    // not deleted, so it outlasts static destructors.
    static auto* r = new Registry;
    return *r;
  }

  Mutex mu;
  std::map<std::string, Flag> flags GUARDED_BY(mu);
  std::vector<std::string> parsed GUARDED_BY(mu);  // ParsedCommandLine
};

[[noreturn]] void Usage(const Registry& r, std::string_view bad) REQUIRES(r.mu) {
  fmt::print(stderr, "flag provided but not defined: -{}\n", bad);
  for (const auto& [name, f] : r.flags) {
    fmt::print(stderr, "  -{}{}\n    \t{} (default {})\n", name, f.stringValue ? " string" : "", f.usage(),
               f.stringValue ? fmt::format("\"{}\"", f.defaultValue) : f.defaultValue);
  }
  std::exit(2);
}

bool ParseBool(std::string_view val, bool* v) {
  if (val == "true" || val == "1" || val == "t" || val == "T" || val == "TRUE" || val == "True") {
    *v = true;
  } else if (val == "false" || val == "0" || val == "f" || val == "F" || val == "FALSE" || val == "False") {
    *v = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string StringFlag::Get() const {
  MutexLock l(&mu_);
  return value_;
}

bool StringFlag::Given() const {
  MutexLock l(&mu_);
  return given_;
}

void StringFlag::Set(std::string value) {
  MutexLock l(&mu_);
  value_ = std::move(value);
  // Set even when the value equals the default, so Given() tells an explicit setting from an
  // untouched one.
  given_ = true;
}

std::atomic<bool>* DefineBoolFlag(const std::string& name, bool default_value, const std::string& usage) {
  Registry& r = Registry::Get();
  MutexLock l(&r.mu);
  auto it = r.flags.find(name);
  // Defining the same bool flag again returns the existing value; the first default and usage text
  // stay.
  if (it != r.flags.end() && it->second.boolValue) return it->second.boolValue;
  auto* v = new std::atomic<bool>(default_value);
  r.flags[name] = Flag{
      .boolValue = v, .defaultValue = default_value ? "true" : "false", .usage = [usage] { return usage; }};
  return v;
}

StringFlag* DefineStringFlag(const std::string& name, const std::string& default_value, FlagUsage usage,
                             FlagValidator validate) {
  Registry& r = Registry::Get();
  MutexLock l(&r.mu);
  auto it = r.flags.find(name);
  if (it != r.flags.end() && it->second.stringValue) return it->second.stringValue;
  auto* v = new StringFlag(default_value);
  r.flags[name] = Flag{.stringValue = v,
                       .defaultValue = default_value,
                       .usage = std::move(usage),
                       .validate = std::move(validate)};
  return v;
}

void ParseFlags(int* argc, char** argv) {
  Registry& r = Registry::Get();
  MutexLock l(&r.mu);
  int out = 1;
  r.parsed.assign(1, *argc > 0 ? argv[0] : "");
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      // Positional arguments, a lone "-" included, are moved down over the flags already consumed:
      // "prog -x a" becomes "prog a" for a bool flag x.
      argv[out++] = argv[i];
      continue;
    }
    r.parsed.push_back(argv[i]);
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, val;
    bool has_val = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      val = a.substr(eq + 1);
      has_val = true;
    }
    auto it = r.flags.find(std::string(name));
    if (it == r.flags.end()) Usage(r, name);
    Flag& f = it->second;
    if (f.stringValue) {
      if (!has_val) {
        if (i + 1 >= *argc) {
          fmt::print(stderr, "flag needs an argument: -{}\n", name);
          std::exit(2);
        }
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash.
        val = argv[++i];
        r.parsed.push_back(argv[i]);
      }
      std::string value(val);
      if (f.validate) {
        // An empty message means the value is accepted. The check comes before Set, so a rejected
        // value is not stored.
        if (std::string msg = f.validate(value); !msg.empty()) {
          fmt::print(stderr, "invalid value \"{}\" for flag -{}: {}\n", value, name, msg);
          std::exit(2);
        }
      }
      f.stringValue->Set(std::move(value));
      continue;
    }
    // A bare bool flag means true and does not consume the next argument: in "-x false", "false"
    // stays positional; turning x off takes "-x=false".
    bool v = true;
    if (has_val && !ParseBool(val, &v)) {
      fmt::print(stderr, "invalid boolean value \"{}\" for -{}\n", val, name);
      std::exit(2);
    }
    f.boolValue->store(v);
  }
  *argc = out;
  argv[out] = nullptr;
}

std::vector<std::string> ParsedCommandLine() {
  Registry& r = Registry::Get();
  MutexLock l(&r.mu);
  return r.parsed;
}

}  // namespace util
