#include "tools/stress/sbatch_args.h"

#include <fmt/core.h>

namespace stress {

namespace {

enum class Kind {
  kRefused,      // sets what the front end decides
  kNotForProbe,  // only delays or holds a job
  kExclude,      // nodes to leave out
};

struct Known {
  const char* name;  // the long name, without "--"
  char letter;       // the short name, or 0
  bool value;        // takes a value
  Kind kind;
  const char* instead;  // for a refused option: what to do instead
};

constexpr char kOutput[] = "each task writes OUT/slurm/sub-N/task-I.out, where the front end reads it";

constexpr Known kKnown[] = {
    {"array", 'a', true, Kind::kRefused, "the front end makes the job array; --tasks-at-once throttles it"},
    {"output", 'o', true, Kind::kRefused, kOutput},
    {"error", 'e', true, Kind::kRefused, kOutput},
    {"ntasks", 'n', true, Kind::kRefused, "each task runs its slice once; -j sets how many runs go at once"},
    {"cpus-per-task", 'c', true, Kind::kRefused, "--cpus and -j set it"},
    {"time", 't', true, Kind::kRefused, "give --task-time"},
    {"partition", 'p', true, Kind::kRefused, "give --partition"},
    {"requeue", 0, false, Kind::kRefused, "the front end alone decides what runs again"},
    {"wrap", 0, true, Kind::kRefused, "the front end gives the job's script"},
    {"test-only", 0, false, Kind::kRefused, "the front end tests its submission itself"},
    {"begin", 'b', true, Kind::kNotForProbe, ""},
    {"dependency", 'd', true, Kind::kNotForProbe, ""},
    {"hold", 'H', false, Kind::kNotForProbe, ""},
    {"exclude", 'x', true, Kind::kExclude, ""},
};

// The option that the argument a names, if it is one of kKnown; *inline_value is its value
// when given in the same argument ("--name=value", "-xvalue").
const Known* Find(const std::string& a, std::string* inline_value, bool* has_inline) {
  *has_inline = false;
  if (a.starts_with("--")) {
    size_t eq = a.find('=');
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    for (const Known& k : kKnown) {
      if (name != k.name) continue;
      if (eq != std::string::npos) {
        *inline_value = a.substr(eq + 1);
        *has_inline = true;
      }
      return &k;
    }
    return nullptr;
  }
  if (a.size() < 2 || a[0] != '-') return nullptr;
  for (const Known& k : kKnown) {
    if (k.letter != a[1]) continue;
    if (a.size() > 2) {
      if (!k.value) return nullptr;  // a bundle of short options: sbatch's to read
      *inline_value = a.substr(2);
      *has_inline = true;
    }
    return &k;
  }
  return nullptr;
}

}  // namespace

bool SortSbatchArgs(const std::vector<std::string>& args, SbatchArgs* out, std::string* error) {
  *out = SbatchArgs();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string value;
    bool has_inline = false;
    const Known* k = Find(a, &value, &has_inline);
    if (k == nullptr) {
      out->task.push_back(a);
      out->probe.push_back(a);
      continue;
    }
    // The option's words: itself and, when its value is apart, the next argument.
    std::vector<std::string> words = {a};
    if (k->value && !has_inline && i + 1 < args.size()) {
      value = args[++i];
      words.push_back(value);
    }
    switch (k->kind) {
      case Kind::kRefused:
        *error = fmt::format("--sbatch-arg={}: the stress runner sets that itself ({})", a, k->instead);
        return false;
      case Kind::kNotForProbe:
        out->task.insert(out->task.end(), words.begin(), words.end());
        break;
      case Kind::kExclude:
        if (value.empty()) {
          *error = fmt::format("--sbatch-arg={} needs the nodes to exclude", a);
          return false;
        }
        out->exclude.push_back(value);
        break;
    }
  }
  return true;
}

}  // namespace stress
