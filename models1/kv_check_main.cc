// kv-check: checks a recorded key/value history for linearizability, offline.
//
//   kv-check [--timeout SECONDS] [--memory-limit MIB] [--html PATH] HISTORY.jsonl
//
// Prints the verdict; for a history that is not linearizable, the key and the operations
// that could not be placed. With --html, writes the history page to PATH. The time limit
// defaults to 60 seconds, the memory the search may keep to 1024 MiB; 0 means none.
// Exit status: 0 linearizable, 1 not linearizable, 2 unknown (a limit reached), 3 bad
// input or usage.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linearizability/linearizability.h"
#include "models1/history_jsonl.h"
#include "models1/kv.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIllegal = 1;
constexpr int kExitUnknown = 2;
constexpr int kExitBadInput = 3;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "kv-check: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: kv-check [--timeout SECONDS] [--memory-limit MIB] [--html PATH] HISTORY.jsonl\n");
  return kExitBadInput;
}

std::string FormatNanos(int64_t ns) { return fmt::format("{}", ns); }

}  // namespace

int main(int argc, char** argv) {
  double timeout_seconds = 60;
  uint64_t memory_mib = linearizability::kDefaultMemoryLimit >> 20;
  std::string html_path, history_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const std::string& flag, std::string* out) -> bool {
      if (arg == flag) {
        if (i + 1 >= argc) return false;
        *out = argv[++i];
        return true;
      }
      if (arg.rfind(flag + "=", 0) == 0) {
        *out = arg.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    std::string v;
    if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
      if (!value("--timeout", &v)) return Usage("--timeout needs a value");
      char* end = nullptr;
      errno = 0;
      timeout_seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(timeout_seconds) ||
          timeout_seconds < 0) {
        return Usage("bad --timeout value: " + v);
      }
    } else if (arg == "--memory-limit" || arg.rfind("--memory-limit=", 0) == 0) {
      if (!value("--memory-limit", &v)) return Usage("--memory-limit needs a value");
      char* end = nullptr;
      errno = 0;
      unsigned long long mib = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || mib > (SIZE_MAX >> 20)) {
        return Usage("bad --memory-limit value: " + v);
      }
      memory_mib = mib;
    } else if (arg == "--html" || arg.rfind("--html=", 0) == 0) {
      if (!value("--html", &html_path) || html_path.empty()) return Usage("--html needs a path");
    } else if (arg == "-h" || arg == "--help") {
      Usage("");
      return kExitBadInput;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage("unknown option " + arg);
    } else if (history_path.empty()) {
      history_path = arg;
    } else {
      return Usage("more than one history given");
    }
  }
  if (history_path.empty()) return Usage("no history given");

  std::FILE* in = history_path == "-" ? stdin : std::fopen(history_path.c_str(), "r");
  if (in == nullptr) {
    std::fprintf(stderr, "kv-check: cannot open %s: %s\n", history_path.c_str(), std::strerror(errno));
    return kExitBadInput;
  }
  std::vector<models::KvOperation> history;
  std::string error;
  bool read = models::ReadHistoryJsonl(in, &history, &error);
  if (in != stdin) std::fclose(in);
  if (!read) {
    std::fprintf(stderr, "kv-check: %s: %s\n", history_path.c_str(), error.c_str());
    return kExitBadInput;
  }

  const models::KvModel& model = models::GetKvModel();
  auto timeout = std::chrono::nanoseconds(static_cast<int64_t>(timeout_seconds * 1e9));
  linearizability::CheckLimits limits{timeout, static_cast<size_t>(memory_mib) << 20};
  auto [result, info] = linearizability::CheckOperationsVerbose(model, history, limits);

  std::printf("%zu operations on %zu keys\n", history.size(), info.Partitions().size());
  int status = kExitOk;
  switch (result) {
    case linearizability::CheckResult::kOk:
      std::printf("linearizable\n");
      break;
    case linearizability::CheckResult::kUnknown:
      if (info.Limit() == linearizability::LimitReached::kMemory) {
        std::printf("unknown: the memory limit of %llu MiB was reached\n",
                    static_cast<unsigned long long>(memory_mib));
      } else {
        std::printf("unknown: the time limit of %g s was reached\n", timeout_seconds);
      }
      status = kExitUnknown;
      break;
    case linearizability::CheckResult::kIllegal: {
      std::printf("not linearizable\n");
      status = kExitIllegal;
      auto parts = model.Partition(history);
      for (const auto& p : info.Partitions()) {
        if (p.Result != linearizability::CheckResult::kIllegal) continue;
        const std::string& key = parts[p.Index].front().Input.Key;
        size_t placed = p.Linearizations.empty() ? 0 : p.Linearizations[0].Ops.size();
        std::printf("key \"%s\": %zu of %zu operations placed; could not place next:\n", key.c_str(),
                    placed, p.Operations.size());
        for (int i : p.Unplaceable) {
          const auto& op = p.Operations[i];
          std::printf("  client %d, call %s, return %s: %s\n", op.ClientId,
                      FormatNanos(op.Call).c_str(), FormatNanos(op.Return).c_str(),
                      op.Description.c_str());
        }
      }
      break;
    }
  }

  if (!html_path.empty()) {
    std::FILE* out = std::fopen(html_path.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "kv-check: cannot open %s: %s\n", html_path.c_str(), std::strerror(errno));
      return kExitBadInput;
    }
    bool ok = linearizability::Visualize(info, out, &error);
    if (std::fclose(out) != 0 && ok) {
      ok = false;
      error = std::strerror(errno);
    }
    if (!ok) {
      std::fprintf(stderr, "kv-check: cannot write %s: %s\n", html_path.c_str(), error.c_str());
      return kExitBadInput;
    }
    std::printf("wrote %s\n", html_path.c_str());
  }
  return status;
}
