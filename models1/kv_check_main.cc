// kv-check: checks a recorded key/value history for linearizability, offline. Its flags, what
// it prints and its exit status (0 linearizable, 1 not, 2 unknown, 3 bad input or usage) are
// in docs/kv-check.md.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linearizability/linearizability.h"
#include "models1/history_jsonl.h"
#include "models1/kv.h"
#include "models1/minimize.h"

namespace {

using linearizability::CheckResult;
using linearizability::Diagnosis;

constexpr int kExitOk = 0;
constexpr int kExitIllegal = 1;
constexpr int kExitUnknown = 2;
constexpr int kExitBadInput = 3;

// About 31 years: far beyond any useful check, and far enough below the clock's range that
// adding it to the current time cannot overflow.
constexpr double kMaxTimeoutSeconds = 1e9;

// Operations listed for a partition that is not linearizable; the rest are counted.
constexpr size_t kShown = 10;

struct Options {
  double timeout_seconds = 60;                                       // 0: no limit
  uint64_t memory_mib = linearizability::kDefaultMemoryLimit >> 20;  // 0: no limit
  std::string html_path;                                             // empty: no page
  std::string minimize_path;                                         // empty: no reduction
  models::ReadLimits read_limits;
  std::string history_path;  // "-": standard input
};

int Usage(const std::string& problem) {
  if (!problem.empty()) fmt::print(stderr, "kv-check: {}\n", problem);
  fmt::print(stderr,
             "usage: kv-check [--timeout SECONDS] [--memory-limit MIB] [--html PATH] [--minimize PATH]\n"
             "                [--max-line-bytes N] [--max-value-bytes N] HISTORY.jsonl\n");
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

// A count: decimal digits only, at most max.
bool ParseCount(const std::string& flag, const std::string& text, uint64_t max, uint64_t* out,
                std::string* problem) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > max) {
    return Refuse(problem, fmt::format("bad {} value: {}", flag, text));
  }
  *out = v;
  return true;
}

// Parses the command line into *options. Returns false with *problem set (empty for a request
// for help) when the check cannot run.
bool ParseArgs(int argc, char** argv, Options* options, std::string* problem) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    FlagMatch m;
    auto needs_value = [&](const char* flag) {
      return Refuse(problem, fmt::format("{} needs a value", flag));
    };
    if ((m = MatchFlag(argc, argv, &i, "--timeout", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue) return needs_value("--timeout");
      if (!ParseTimeout(value, &options->timeout_seconds, problem)) return false;
    } else if ((m = MatchFlag(argc, argv, &i, "--memory-limit", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue) return needs_value("--memory-limit");
      if (!ParseCount("--memory-limit", value, SIZE_MAX >> 20, &options->memory_mib, problem)) return false;
    } else if ((m = MatchFlag(argc, argv, &i, "--max-line-bytes", &value)) != FlagMatch::kOther) {
      uint64_t n = 0;
      if (m == FlagMatch::kMissingValue) return needs_value("--max-line-bytes");
      if (!ParseCount("--max-line-bytes", value, SIZE_MAX / 4, &n, problem)) return false;
      if (n == 0) return Refuse(problem, "--max-line-bytes must be at least 1");
      options->read_limits.max_line_bytes = n;
    } else if ((m = MatchFlag(argc, argv, &i, "--max-value-bytes", &value)) != FlagMatch::kOther) {
      uint64_t n = 0;
      if (m == FlagMatch::kMissingValue) return needs_value("--max-value-bytes");
      if (!ParseCount("--max-value-bytes", value, SIZE_MAX / 4, &n, problem)) return false;
      options->read_limits.max_value_bytes = n;
    } else if ((m = MatchFlag(argc, argv, &i, "--html", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue || value.empty()) return Refuse(problem, "--html needs a path");
      options->html_path = value;
    } else if ((m = MatchFlag(argc, argv, &i, "--minimize", &value)) != FlagMatch::kOther) {
      if (m == FlagMatch::kMissingValue || value.empty()) return Refuse(problem, "--minimize needs a path");
      options->minimize_path = value;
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

// The memory the search may keep: the limit asked for, and under an address-space or data
// limit of the process (ulimit -v, -d) no more than half of the room left below it, so that
// the search reaches its own bound, and says so, before an allocation fails.
size_t SearchMemory(uint64_t mib, bool* lowered) {
  size_t bytes = static_cast<size_t>(mib) << 20;
  *lowered = false;
  long pages = 0, page = sysconf(_SC_PAGESIZE);
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const size_t used = static_cast<size_t>(pages) * static_cast<size_t>(page);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
    size_t room = rl.rlim_cur > used ? (rl.rlim_cur - used) / 2 : 1;
    if (bytes == 0 || room < bytes) {
      bytes = room;
      *lowered = true;
    }
  }
  return bytes;
}

// Opens the history for reading; "-" is standard input.
std::FILE* OpenHistory(const std::string& path) {
  std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "r");
  if (in == nullptr) fmt::print(stderr, "kv-check: cannot open {}: {}\n", path, std::strerror(errno));
  return in;
}

// Opens an output file for writing, refusing the history's own file (opening it for writing
// would empty it before it is read).
std::FILE* OpenOutput(const char* flag, const std::string& path, std::FILE* history) {
  struct stat h, p;
  if (stat(path.c_str(), &p) == 0 && fstat(fileno(history), &h) == 0 && h.st_dev == p.st_dev &&
      h.st_ino == p.st_ino) {
    fmt::print(stderr, "kv-check: {} {} is the history itself\n", flag, path);
    return nullptr;
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) fmt::print(stderr, "kv-check: cannot open {}: {}\n", path, std::strerror(errno));
  return f;
}

// Reads the history from in, which it closes. Running out of memory while reading is bad
// input too: the history does not fit in what this process may use.
bool ReadHistory(std::FILE* in, const Options& options, std::vector<models::KvOperation>* history) {
  std::string error;
  bool ok = false;
  try {
    ok = models::ReadHistoryJsonl(in, history, &error, options.read_limits);
  } catch (const std::bad_alloc&) {
    error = fmt::format(
        "out of memory after {} operations: the history does not fit in the memory this "
        "process may use",
        history->size());
    std::vector<models::KvOperation>().swap(*history);
  }
  if (in != stdin) std::fclose(in);
  if (!ok) fmt::print(stderr, "kv-check: {}: {}\n", options.history_path, error);
  return ok;
}

// Text as the terminal may show it: control bytes (C0, DEL, and the C1 controls of UTF-8),
// bytes that are not UTF-8 and the backslash are escaped, so that no key or value can move
// the cursor or change the terminal's state.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length its first byte gives the UTF-8 sequence that starts here, and whether a
    // well-formed one does.
    const size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    const bool sequence = n <= s.size() - i && models::FirstNonUtf8(s.substr(i, n)) == std::string_view::npos;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || !sequence) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // C1 control
      i += 2;
      continue;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

// Seconds from start to t.
std::string Since(int64_t t, int64_t start) {
  return fmt::format("{:.6f} s",
                     static_cast<double>(static_cast<uint64_t>(t) - static_cast<uint64_t>(start)) / 1e9);
}

// One operation, its times in seconds since the history's first call (start).
void PrintOperation(const linearizability::OperationInfo& op, int64_t start) {
  fmt::print("  client {}, call {}, return {}: {}\n", op.ClientId, Since(op.Call, start),
             Since(std::max(op.Call, op.Return), start), Printable(op.Description));
}

// Prints, for each partition found not linearizable, the operations that show it. keys: the
// keys in partition order; start: the history's first call.
void PrintIllegalPartitions(const std::vector<std::string>& keys,
                            const linearizability::LinearizationInfo& info, int64_t start) {
  for (const auto& p : info.Partitions()) {
    if (p.Result != CheckResult::kIllegal) continue;
    const std::string key = Printable(keys.at(p.Index));
    const size_t n = p.Unplaceable.size();
    switch (p.How) {
      case Diagnosis::kNeverLegal:
        fmt::print("key \"{}\": {} of {} operations legal in no state the key's operations can reach:\n", key,
                   n, p.Operations.size());
        break;
      case Diagnosis::kOrderCycle:
        fmt::print(
            "key \"{}\": no order exists; each of these {} operations must come before the next, "
            "the last before the first:\n",
            key, n);
        break;
      default: {
        size_t placed = p.Linearizations.empty() ? 0 : p.Linearizations[0].Ops.size();
        fmt::print("key \"{}\": {} of {} operations placed; none of these {} can come next:\n", key, placed,
                   p.Operations.size(), n);
        break;
      }
    }
    for (size_t k = 0; k < n && k < kShown; ++k) {
      const auto& op = p.Operations.at(p.Unplaceable[k]);
      PrintOperation(op, start);
      if (p.How == Diagnosis::kOrderCycle) {
        const auto& next = p.Operations.at(p.Unplaceable[(k + 1) % n]);
        fmt::print("    {}\n", op.Return < next.Call ? "returned before the next was called"
                                                     : "comes before the next by the order of versions");
      }
    }
    if (n > kShown) fmt::print("  ... and {} more\n", n - kShown);
  }
}

// Prints the verdict and returns the exit status that carries it.
int ReportVerdict(CheckResult result, const Options& options, size_t memory, bool lowered, size_t operations,
                  const linearizability::LinearizationInfo& info, const std::vector<std::string>& keys,
                  int64_t start) {
  if (operations == 0) {
    // The model says so, but a file that holds nothing is more likely a truncated save.
    fmt::print("empty history: no operations to check\nlinearizable\n");
    return kExitOk;
  }
  fmt::print("{} operations on {} keys\n", operations, keys.size());
  switch (result) {
    case CheckResult::kOk:
      fmt::print("linearizable\n");
      return kExitOk;
    case CheckResult::kUnknown:
      if (info.Limit() == linearizability::LimitReached::kMemory) {
        fmt::print("unknown: the memory limit of {} MiB was reached{}\n", memory >> 20,
                   lowered ? " (lowered to fit this process's memory limit)" : "");
      } else {
        fmt::print("unknown: the time limit of {:g} s was reached\n", options.timeout_seconds);
      }
      return kExitUnknown;
    case CheckResult::kIllegal:
      fmt::print("not linearizable (times in seconds since the history's first call)\n");
      PrintIllegalPartitions(keys, info, start);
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

// Reduces the history to a smallest part that is still not linearizable and writes it, as
// JSON Lines into out (open on options.minimize_path) and as a page beside it.
bool WriteMinimized(const std::vector<models::KvOperation>& history,
                    const linearizability::CheckLimits& limits, std::FILE* out, const Options& options) {
  models::MinimizeOptions mo;
  mo.limits = limits;
  // The time limit bounds the whole reduction too; none is the longest one the flag takes.
  mo.total =
      limits.timeout > std::chrono::nanoseconds::zero() ? limits.timeout : TimeoutOf(kMaxTimeoutSeconds);
  models::Minimized m = models::MinimizeHistory(history, mo);
  std::string error;
  bool ok = models::WriteHistoryJsonl(m.history, out, &error);
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    fmt::print(stderr, "kv-check: cannot write {}: {}\n", options.minimize_path, error);
    return false;
  }
  fmt::print("minimized: kept {} of {} operations{}{}; wrote {}\n", m.history.size(), history.size(),
             m.from_version == 0
                 ? ""
                 : fmt::format(", not linearizable from the key's state at version {}", m.from_version),
             m.minimal ? "" : " (not minimal: the time ran out)", options.minimize_path);
  const std::string page_path = models::PagePathFor(options.minimize_path);
  std::FILE* page = std::fopen(page_path.c_str(), "w");
  if (page == nullptr) {
    fmt::print(stderr, "kv-check: cannot open {}: {}\n", page_path, std::strerror(errno));
    return false;
  }
  return WritePage(m.info, page, page_path);
}

int Run(const Options& options) {
  std::FILE* in = OpenHistory(options.history_path);
  if (in == nullptr) return kExitBadInput;
  std::FILE* page = nullptr;
  std::FILE* minimized = nullptr;
  auto close_outputs = [&] {
    for (auto [f, path] :
         {std::pair{page, &options.html_path}, std::pair{minimized, &options.minimize_path}}) {
      if (f == nullptr) continue;
      std::fclose(f);
      std::remove(path->c_str());  // it holds nothing
    }
  };
  if ((!options.html_path.empty() && (page = OpenOutput("--html", options.html_path, in)) == nullptr) ||
      (!options.minimize_path.empty() &&
       (minimized = OpenOutput("--minimize", options.minimize_path, in)) == nullptr)) {
    close_outputs();
    if (in != stdin) std::fclose(in);
    return kExitBadInput;
  }
  std::vector<models::KvOperation> history;
  if (!ReadHistory(in, options, &history)) {
    close_outputs();
    return kExitBadInput;
  }

  bool lowered = false;
  const size_t memory = SearchMemory(options.memory_mib, &lowered);
  const linearizability::CheckLimits limits{TimeoutOf(options.timeout_seconds), memory};
  std::vector<std::string> keys;  // in partition order
  {
    std::set<std::string_view> key_set;
    for (const auto& op : history) key_set.insert(op.Input.Key);
    keys.assign(key_set.begin(), key_set.end());
  }
  const size_t operations = history.size();
  int64_t start = INT64_MAX;
  for (const auto& op : history) start = std::min(start, op.Call);
  // What the page draws is described only when a page is asked for: for the report alone,
  // only the partitions found not linearizable. The history is handed to the check, which
  // frees it once partitioned, unless the reduction needs it after.
  const linearizability::Detail detail =
      page != nullptr ? linearizability::Detail::kAll : linearizability::Detail::kIllegalOnly;
  auto [result, info] =
      minimized != nullptr
          ? linearizability::CheckOperationsVerbose(models::GetKvModel(), history, limits, detail)
          : linearizability::CheckOperationsVerbose(models::GetKvModel(), std::move(history), limits, detail);
  int status = ReportVerdict(result, options, memory, lowered, operations, info, keys, start);
  if (page != nullptr && !WritePage(info, page, options.html_path)) status = kExitBadInput;
  if (minimized != nullptr) {
    if (result != CheckResult::kIllegal) {
      fmt::print("nothing to minimize: the history is not known to be illegal\n");
      std::fclose(minimized);
      std::remove(options.minimize_path.c_str());
    } else if (!WriteMinimized(history, limits, minimized, options)) {
      status = kExitBadInput;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string problem;
  if (!ParseArgs(argc, argv, &options, &problem)) return Usage(problem);
  try {
    return Run(options);
  } catch (const std::bad_alloc&) {
    // The search keeps to its memory bound; what is left (the history's copies, the page) can
    // still exceed what the process may use.
    fmt::print(stderr, "kv-check: out of memory: the history needs more memory than this process may use\n");
    return kExitUnknown;
  }
}
