// kv-check: checks a recorded key/value history for linearizability, offline.
//
//   kv-check [--timeout SECONDS] [--memory-limit MIB] [--html PATH] HISTORY.jsonl
//
// Prints the verdict; for a history that is not linearizable, the key and the operations
// that could not be placed. With --html, writes the history page to PATH, which is opened
// before anything else so that a path that cannot be written is refused at once. The time
// limit defaults to 60 seconds, the memory the search may keep to 1024 MiB; 0 means none.
// Exit status: 0 linearizable, 1 not linearizable, 2 unknown (a limit reached), 3 bad
// input or usage.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"
#include "models1/history_jsonl.h"
#include "models1/kv.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIllegal = 1;
constexpr int kExitUnknown = 2;
constexpr int kExitBadInput = 3;

// About 31 years: far beyond any useful check, and far enough below the clock's range that
// adding it to the current time cannot overflow.
constexpr double kMaxTimeoutSeconds = 1e9;

struct Options {
  double timeout_seconds = 60;                                       // 0: no limit
  uint64_t memory_mib = linearizability::kDefaultMemoryLimit >> 20;  // 0: no limit
  std::string html_path;                                             // empty: no page
  std::string history_path;                                          // "-": standard input
};

int Usage(const std::string& problem) {
  if (!problem.empty()) fmt::print(stderr, "kv-check: {}\n", problem);
  fmt::print(stderr,
             "usage: kv-check [--timeout SECONDS] [--memory-limit MIB] [--html PATH] HISTORY.jsonl\n");
  return kExitBadInput;
}

enum class FlagMatch { kOther, kValue, kMissingValue };

// Matches argv[*i] against a flag that takes a value, given as "--flag VALUE" or
// "--flag=VALUE". On a match stores the value in *value and leaves *i at the last argument
// used.
FlagMatch MatchFlag(int argc, char** argv, int* i, std::string_view flag, std::string* value) {
  std::string_view arg = argv[*i];
  if (arg == flag) {
    if (*i + 1 >= argc) return FlagMatch::kMissingValue;
    *value = argv[++*i];
    return FlagMatch::kValue;
  }
  if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=') {
    *value = arg.substr(flag.size() + 1);
    return FlagMatch::kValue;
  }
  return FlagMatch::kOther;
}

// Sets *problem to what is wrong and returns false.
bool Refuse(std::string* problem, std::string what) {
  *problem = std::move(what);
  return false;
}

bool ParseTimeout(const std::string& text, double* seconds, std::string* problem) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) {
    return Refuse(problem, "bad --timeout value: " + text);
  }
  if (v > kMaxTimeoutSeconds) {
    return Refuse(problem, fmt::format("--timeout must be at most {:.0f} seconds (0 means no limit): {}",
                                       kMaxTimeoutSeconds, text));
  }
  *seconds = v;
  return true;
}

bool ParseMemoryLimit(const std::string& text, uint64_t* mib, std::string* problem) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > (SIZE_MAX >> 20)) {
    return Refuse(problem, "bad --memory-limit value: " + text);
  }
  *mib = v;
  return true;
}

// Parses the command line into *options. Returns false with *problem set (empty for a request
// for help) when the check cannot run.
bool ParseArgs(int argc, char** argv, Options* options, std::string* problem) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    FlagMatch m;
    if ((m = MatchFlag(argc, argv, &i, "--timeout", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue) return Refuse(problem, "--timeout needs a value");
      if (!ParseTimeout(value, &options->timeout_seconds, problem)) return false;
    } else if ((m = MatchFlag(argc, argv, &i, "--memory-limit", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue) return Refuse(problem, "--memory-limit needs a value");
      if (!ParseMemoryLimit(value, &options->memory_mib, problem)) return false;
    } else if ((m = MatchFlag(argc, argv, &i, "--html", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue || value.empty()) return Refuse(problem, "--html needs a path");
      options->html_path = value;
    } else if (arg == "-h" || arg == "--help") {
      return Refuse(problem, "");
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Refuse(problem, fmt::format("unknown option {}", arg));
    } else if (options->history_path.empty()) {
      options->history_path = arg;
    } else {
      return Refuse(problem, "more than one history given");
    }
  }
  if (options->history_path.empty()) return Refuse(problem, "no history given");
  return true;
}

// The limit as the checker takes it: whole nanoseconds, rounded up so that a positive limit
// never becomes 0 (which means none).
std::chrono::nanoseconds TimeoutOf(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9)));
}

// Opens the history for reading; "-" is standard input.
std::FILE* OpenHistory(const std::string& path) {
  std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "r");
  if (in == nullptr) fmt::print(stderr, "kv-check: cannot open {}: {}\n", path, std::strerror(errno));
  return in;
}

// Opens the page for writing, refusing the history's own file (opening it for writing would
// empty it before it is read).
std::FILE* OpenPage(const std::string& path, std::FILE* history) {
  struct stat h, p;
  if (stat(path.c_str(), &p) == 0 && fstat(fileno(history), &h) == 0 && h.st_dev == p.st_dev &&
      h.st_ino == p.st_ino) {
    fmt::print(stderr, "kv-check: --html {} is the history itself\n", path);
    return nullptr;
  }
  std::FILE* page = std::fopen(path.c_str(), "w");
  if (page == nullptr) fmt::print(stderr, "kv-check: cannot open {}: {}\n", path, std::strerror(errno));
  return page;
}

// Reads the history from in, which it closes.
bool ReadHistory(std::FILE* in, const std::string& path, std::vector<models::KvOperation>* history) {
  std::string error;
  bool ok = models::ReadHistoryJsonl(in, history, &error);
  if (in != stdin) std::fclose(in);
  if (!ok) fmt::print(stderr, "kv-check: {}: {}\n", path, error);
  return ok;
}

// Prints what could not be placed in each partition found not linearizable.
void PrintIllegalPartitions(const std::vector<models::KvOperation>& history,
                            const linearizability::LinearizationInfo& info) {
  auto parts = models::GetKvModel().Partition(history);
  for (const auto& p : info.Partitions()) {
    if (p.Result != linearizability::CheckResult::kIllegal) continue;
    const std::string& key = parts[p.Index].front().Input.Key;
    size_t placed = p.Linearizations.empty() ? 0 : p.Linearizations[0].Ops.size();
    fmt::print("key \"{}\": {} of {} operations placed; could not place next:\n", key, placed,
               p.Operations.size());
    for (int i : p.Unplaceable) {
      const auto& op = p.Operations[i];
      fmt::print("  client {}, call {}, return {}: {}\n", op.ClientId, op.Call, op.Return, op.Description);
    }
  }
}

// Prints the verdict and returns the exit status that carries it.
int ReportVerdict(linearizability::CheckResult result, const Options& options,
                  const std::vector<models::KvOperation>& history,
                  const linearizability::LinearizationInfo& info) {
  fmt::print("{} operations on {} keys\n", history.size(), info.Partitions().size());
  switch (result) {
    case linearizability::CheckResult::kOk:
      fmt::print("linearizable\n");
      return kExitOk;
    case linearizability::CheckResult::kUnknown:
      if (info.Limit() == linearizability::LimitReached::kMemory) {
        fmt::print("unknown: the memory limit of {} MiB was reached\n", options.memory_mib);
      } else {
        fmt::print("unknown: the time limit of {:g} s was reached\n", options.timeout_seconds);
      }
      return kExitUnknown;
    case linearizability::CheckResult::kIllegal:
      fmt::print("not linearizable\n");
      PrintIllegalPartitions(history, info);
      return kExitIllegal;
  }
  return kExitIllegal;
}

// Writes the page into page, already open on path, and closes it.
bool WritePage(const linearizability::LinearizationInfo& info, std::FILE* page, const std::string& path) {
  std::string error;
  bool ok = linearizability::Visualize(info, page, &error);
  if (std::fclose(page) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    fmt::print(stderr, "kv-check: cannot write {}: {}\n", path, error);
    return false;
  }
  fmt::print("wrote {}\n", path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string problem;
  if (!ParseArgs(argc, argv, &options, &problem)) return Usage(problem);

  std::FILE* in = OpenHistory(options.history_path);
  if (in == nullptr) return kExitBadInput;
  std::FILE* page = nullptr;
  if (!options.html_path.empty() && (page = OpenPage(options.html_path, in)) == nullptr) {
    if (in != stdin) std::fclose(in);
    return kExitBadInput;
  }
  std::vector<models::KvOperation> history;
  if (!ReadHistory(in, options.history_path, &history)) {
    if (page != nullptr) {
      std::fclose(page);
      std::remove(options.html_path.c_str());  // it holds nothing
    }
    return kExitBadInput;
  }

  const linearizability::CheckLimits limits{TimeoutOf(options.timeout_seconds),
                                            static_cast<size_t>(options.memory_mib) << 20};
  auto [result, info] = linearizability::CheckOperationsVerbose(models::GetKvModel(), history, limits);
  int status = ReportVerdict(result, options, history, info);
  if (page != nullptr && !WritePage(info, page, options.html_path)) return kExitBadInput;
  return status;
}
