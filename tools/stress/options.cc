/*
 * Turns the command line into an Options value in two stages. The first reads the arguments left
 * to right: the bare argument is the suite, "--" hands the rest to the suite, and each option goes
 * through an OptionReader, which splits off the value and may move the loop's index past it. The
 * second stage checks rules that span several options and settles the default for --cpus, so the
 * order of options on the command line does not matter there. The first error ends the parse: its
 * message is put in *error and the half-filled Options is dropped.
 */
#include "tools/stress/options.h"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "tools/stress/sbatch_args.h"

namespace stress {

namespace {

// The most runs of one scenario a stress run makes: its queue and record stay small, and a
// count of seeds never wraps around.
constexpr int kMaxRuns = 1000000;
// The suites take seeds below 10^19 (decimal numbers of at most 19 digits).
constexpr uint64_t kSeedLimit = 10000000000000000000u;

// The whole string must be a number: "12x" stops at the x and is refused, as are "", "+5", " 5"
// and a value too large for an int. *out keeps its old value on failure.
bool ParseInt(const std::string& s, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// Accepts what strtod accepts, provided it uses up the whole string and does not set errno, as a
// value out of range does. *out is written only on success.
bool ParseDouble(const std::string& s, double* out) {
  // Without this test "" would pass, since strtod then leaves end at the start of the string,
  // which is also its end.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

// One option of the command line, args[*i]: its name, and its value, written either as
// "--name=value" or as the next argument (which it then consumes by moving *i on). Each
// reading method returns false after setting the user's error message.
class OptionReader {
 public:
  // Only the first '=' of a "--" option splits it, so "--filter=A=B" has the value "A=B". A short
  // option is not split: "-n=5" stays one name, which ParseOption does not know. The initializer
  // of name_ reads arg_, so arg_ must stay declared before it.
  OptionReader(const std::vector<std::string>& args, size_t* i, std::string* error)
      : args_(args), i_(i), error_(error), arg_(args[*i]), name_(arg_) {
    if (size_t eq = arg_.find('='); arg_.starts_with("--") && eq != std::string::npos) {
      name_ = arg_.substr(0, eq);
      value_ = arg_.substr(eq + 1);
    }
  }

  const std::string& arg() const { return arg_; }
  const std::string& name() const { return name_; }

  // The result is always false, so that a caller can set the message and give up in one return
  // statement.
  bool Fail(std::string message) {
    *error_ = std::move(message);
    return false;
  }

  // An option that takes no value.
  bool NoValue() { return value_ ? Fail(fmt::format("{} takes no value", name_)) : true; }

  // "--name=" counts as having a value, the empty one, and leaves the next argument alone. Without
  // '=' the next argument is taken whatever it looks like, so "-f --sim" filters on "--sim". The
  // value is kept in value_, so a second call would not consume another argument.
  bool Value(std::string* out) {
    if (!value_) {
      if (*i_ + 1 >= args_.size()) return Fail(fmt::format("{} needs a value", name_));
      value_ = args_[++*i_];
    }
    *out = *value_;
    return true;
  }

  // A value that must not be empty; `what` says what it names.
  bool NonEmpty(std::string* out, const char* what) {
    // An empty value passes Value, so it needs its own message here; a missing one already has its
    // message.
    if (!Value(out)) return false;
    return !out->empty() || Fail(fmt::format("{} needs {}", name_, what));
  }

  // On failure *out may already hold the refused number, for example 0 where min is 1. That does
  // no harm because ParseArgs drops the whole Options when an option fails.
  bool Int(int* out, int min) {
    std::string s;
    if (!Value(&s)) return false;
    if (!ParseInt(s, out) || *out < min) {
      return Fail(fmt::format("{} needs an integer of at least {}, not '{}'", name_, min, s));
    }
    return true;
  }

  bool PositiveSeconds(double* out) {
    std::string s;
    if (!Value(&s)) return false;
    // Written as !(*out > 0) so that NaN, which strtod can return and which compares false with
    // everything, is refused together with zero and negative numbers.
    if (!ParseDouble(s, out) || !(*out > 0)) {
      return Fail(fmt::format("{} needs a positive number of seconds, not '{}'", name_, s));
    }
    return true;
  }

 private:
  // The reader refers to the caller's arguments, index and message, so all three must outlive it;
  // ParseArgs makes a new reader for each option.
  const std::vector<std::string>& args_;
  size_t* const i_;
  std::string* const error_;
  const std::string arg_;
  std::string name_;
  // Empty means no value has been seen yet, which differs from a value that is an empty string.
  std::optional<std::string> value_;
};

// Reads one option (anything but --help) into *o; sets cpus_given for --cpus and probe_given
// for --probe-timeout.
bool ParseOption(OptionReader& r, Options* o, bool& cpus_given, bool& probe_given) {
  // Names are matched in full, with no abbreviations. Fields are set as options are read, so a
  // later --timeout replaces an earlier one, while --sbatch-arg adds to a list. Rules between
  // options are left to ParseArgs, since the other option may still be to come.
  const std::string& name = r.name();
  if (name == "--attach") return r.NonEmpty(&o->attach, "the output folder of a --slurm run");
  if (name == "-f" || name == "--filter") return r.Value(&o->filter);
  if (name == "-n" || name == "--runs") {
    if (!r.Int(&o->runs, 1)) return false;
    if (o->runs > kMaxRuns) {
      return r.Fail(fmt::format("{} is at most {} runs of each scenario, not {}", name, kMaxRuns, o->runs));
    }
    // Recorded separately because "-n 20" leaves the same number as the default, and ParseArgs
    // must tell the two apart when --seeds also sets the runs.
    o->runs_given = true;
    return true;
  }
  if (name == "--raft-state-machine") {
    o->raft_state_machine = true;
    return r.NoValue();
  }
  if (name == "--raft") return r.NonEmpty(&o->raft, "the name of a Raft implementation");
  if (name == "--cpus") {
    if (!r.Int(&o->cpus, 1)) return false;
    if (o->cpus > 4) return r.Fail(fmt::format("--cpus is at most 4, not {}", o->cpus));
    // The default depends on --sim, which may come later, so ParseArgs needs to know whether cpus
    // was chosen by the user.
    cpus_given = true;
    return true;
  }
  if (name == "-j" || name == "--jobs") return r.Int(&o->jobs, 1);
  if (name == "--timeout") return r.PositiveSeconds(&o->timeout_seconds);
  if (name == "-o" || name == "--out") return r.Value(&o->out);
  // Zero is allowed here, unlike for the other counts, because it means never to stop.
  if (name == "--max-failures") return r.Int(&o->max_failures, 0);
  if (name == "--sim") {
    o->sim = true;
    return r.NoValue();
  }
  if (name == "--no-determinism-check") {
    o->determinism_check = false;
    return r.NoValue();
  }
  if (name == "--seeds") {
    // FIRST-LAST (inclusive; sets the number of runs) or FIRST.
    std::string s;
    if (!r.Value(&s)) return false;
    // Without a dash, find gives npos and substr(0, npos) is the whole string, so one expression
    // reads FIRST in both forms. "-5" has an empty first part and is refused.
    size_t dash = s.find('-');
    uint64_t first = 0, last = 0;
    // from_chars takes no minus sign for an unsigned type, so in "5--9" the second part "-9" is
    // refused rather than wrapped to a huge seed.
    auto num = [](const std::string& t, uint64_t* v) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
      return !t.empty() && ec == std::errc() && p == t.data() + t.size();
    };
    if (!num(s.substr(0, dash), &first) ||
        (dash != std::string::npos && (!num(s.substr(dash + 1), &last) || last < first))) {
      return r.Fail(fmt::format("--seeds needs FIRST or FIRST-LAST (FIRST <= LAST), not '{}'", s));
    }
    // LAST is at least FIRST by now, so checking the larger one covers both. A uint64_t reaches
    // about 1.8 x 10^19, so numbers from 10^19 up to there parse well and are stopped only by this
    // limit.
    uint64_t highest = dash == std::string::npos ? first : last;
    if (highest >= kSeedLimit) {
      return r.Fail(fmt::format("--seeds: the suites take seeds below {}, not {}", kSeedLimit, highest));
    }
    o->first_seed = first;
    if (dash != std::string::npos) {
      // At most 10^19 seeds here, so the count does not wrap.
      uint64_t count = last - first + 1;
      // Compared as 64-bit numbers before the cast to int below, which could not hold a large
      // count. For 100-119 the count is 119 - 100 + 1 = 20.
      if (count > static_cast<uint64_t>(kMaxRuns)) {
        return r.Fail(
            fmt::format("--seeds={} covers {} seeds; a stress run makes at most {} runs of each "
                        "scenario",
                        s, count, kMaxRuns));
      }
      o->runs = static_cast<int>(count);
      o->seed_range = true;
    }
    return true;
  }
  if (name == "--slurm") {
    o->slurm = true;
    return r.NoValue();
  }
  if (name == "--partition") return r.NonEmpty(&o->partition, "a name");
  if (name == "--task-time") return r.NonEmpty(&o->task_time, "a time");
  // The least value is 1, so the field's default of 0 still means "not given", which ParseArgs
  // relies on when it looks for options that need --slurm. The same holds for --runs-per-task.
  if (name == "--tasks-at-once") return r.Int(&o->tasks_at_once, 1);
  if (name == "--runs-per-task") {
    if (!r.Int(&o->runs_per_task, 1)) return false;
    if (o->runs_per_task > kMaxRuns) {
      return r.Fail(fmt::format("--runs-per-task is at most {}, not {}", kMaxRuns, o->runs_per_task));
    }
    return true;
  }
  if (name == "--sbatch-arg") {
    std::string a;
    if (!r.Value(&a)) return false;
    o->sbatch_args.push_back(a);
    return true;
  }
  if (name == "--probe-timeout") {
    // The default timeout is itself a valid value, so only this flag shows that the option was
    // used.
    probe_given = true;
    return r.PositiveSeconds(&o->probe_timeout_seconds);
  }
  // A cluster task's own option, which the front end gives it (see RunSlice in runner.cc).
  if (name == "--slice") return r.NonEmpty(&o->slice, "a path");
  if (name == "--list") {
    o->list = true;
    return r.NoValue();
  }
  // Shows the argument as typed, with any "=value", rather than the name alone.
  return r.Fail(fmt::format("unknown option '{}'", r.arg()));
}

}  // namespace

// The limits and defaults in this text are written out by hand: a change to kMaxRuns, kSeedLimit,
// the limit on --cpus or a default in Options must be made here too.
std::string Usage() {
  return R"(usage: stress [options] SUITE [-- suite arguments...]

Runs the scenarios of the GoogleTest program SUITE that the filter selects, each many times, as
parallel processes each under its own CPU affinity mask. Keeps the output and the history and
visualization files of every failed run, and a summary, in one folder; exits 0 only when every
run passed.

  -f, --filter=PATTERN     scenarios to run, as for --gtest_filter (default: *)
  -n, --runs=N             runs of each scenario, at most 1000000 (default: 20)
      --raft=NAME          run every scenario on that Raft implementation (the suite
                           refuses an unknown name and lists the known ones)
      --raft-state-machine run every scenario on the event-driven Raft
      --cpus=K             processors in each run's affinity mask, 1 to 4 (default: 4, and
                           1 with --sim, where a run uses one)
  -j, --jobs=J             processes at once (default: allowed processors / K; 1 in each
                           task of --slurm)
      --timeout=SECONDS    kill a run still going after this long and count it failed
                           (default: 300)
  -o, --out=DIR            folder for the summary and failed runs; must be new or empty
                           (default: a fresh folder under $TMPDIR or /tmp)
      --max-failures=N     start no new runs after N failures (default: 0, never stop)
      --sim                run every scenario in the suite's simulated mode (--sim); the
                           first run of each scenario runs its seed twice and compares the
                           two runs (the suites' --sim-check-determinism)
      --no-determinism-check  with --sim, run the first runs once like the others
      --seeds=FIRST[-LAST] with --sim, run r of each scenario gets --seed=FIRST+r-1 (LAST
                           sets the number of runs, in place of -n); seeds are below 10^19;
                           without it every run draws its own seed; failed runs are
                           listed with theirs
      --list               print the scenarios the filter selects and exit

On a Slurm cluster (the output folder, the suite and this program must be on a filesystem
every node shares; a probe job checks that first):
      --slurm              submit the runs as one job array (sbatch); each task runs a
                           slice of them through this program, J at once (-j, default 1),
                           and asks for K x J processors (--cpus-per-task)
      --partition=NAME     sbatch --partition
      --task-time=TIME     sbatch --time: the limit of each task (minutes, or [D-]H:M:S)
      --tasks-at-once=N    tasks running at once (sbatch --array=...%N)
      --runs-per-task=N    runs in each task (default: 20, more when that makes over 1000
                           tasks)
      --sbatch-arg=ARG     one more sbatch argument, as given (repeat for more)
      --probe-timeout=S    how long the probe job may take to start and end (default: 300)
      --attach=OUT         watch the --slurm run whose output folder is OUT to its end, in
                           place of a front end that died; no other option
  -h, --help               print this text

Exit status: 0 every run passed; 1 a run failed or was lost; 2 nothing could be run (or a
cluster will never start the runs); 3 no run failed, but not every run has a verdict (its
linearizability check timed out, or its cluster task was cancelled with scancel); 130
interrupted (Ctrl-C, SIGTERM, or a hang-up).
)";
}

std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string* error) {
  Options o;
  bool have_suite = false;
  bool cpus_given = false;
  bool slurm_probe_given = false;
  int options_given = 0;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Must come before the test for options, which would otherwise refuse "--" as unknown. What
    // follows is copied unread, so suite arguments may have the same names as options here.
    if (a == "--") {
      o.suite_args.assign(args.begin() + i + 1, args.end());
      break;
    }
    // An empty argument and a lone "-" count as the suite's path, not as options.
    if (a.empty() || a[0] != '-' || a == "-") {
      if (have_suite) {
        *error = fmt::format("unexpected argument '{}' (suite arguments go after --)", a);
        return std::nullopt;
      }
      o.suite = a;
      have_suite = true;
      continue;
    }
    OptionReader r(args, &i, error);
    // The empty message is what tells a caller that help was asked for. An error in an earlier
    // argument is reported first, since the loop ends there.
    if (r.name() == "-h" || r.name() == "--help") {
      *error = "";
      return std::nullopt;
    }
    if (!ParseOption(r, &o, cpus_given, slurm_probe_given)) return std::nullopt;
    options_given++;
  }
  // Checked before the suite is required, because --attach goes without one. The option itself
  // counts as one in options_given, so a count above 1 means that something else was given, or
  // --attach twice.
  if (!o.attach.empty()) {
    if (have_suite || options_given > 1 || !o.suite_args.empty()) {
      *error = "--attach takes only the output folder: the run goes on with the options it was started with";
      return std::nullopt;
    }
    return o;
  }
  if (!have_suite) {
    *error = "no suite program given";
    return std::nullopt;
  }
  // A simulated run uses one processor whatever its mask: more would stand idle.
  if (!cpus_given) o.cpus = o.sim ? 1 : 4;
  // first_seed is an optional, so seed 0 counts as given.
  if (o.first_seed && !o.sim) {
    *error = "--seeds needs --sim";
    return std::nullopt;
  }
  if (!o.determinism_check && !o.sim) {
    *error = "--no-determinism-check needs --sim";
    return std::nullopt;
  }
  bool slurm_options = !o.partition.empty() || !o.task_time.empty() || o.tasks_at_once > 0 ||
                       o.runs_per_task > 0 || !o.sbatch_args.empty() || slurm_probe_given;
  if (slurm_options && !o.slurm) {
    *error =
        "--partition, --task-time, --tasks-at-once, --runs-per-task, --sbatch-arg and --probe-timeout need "
        "--slurm";
    return std::nullopt;
  }
  if (o.slurm && !o.slice.empty()) {
    *error = "--slice is a cluster task's own option; it does not go with --slurm";
    return std::nullopt;
  }
  // Called only to refuse bad arguments before anything is started: the sorted result is dropped,
  // and o.sbatch_args stays as the user gave it.
  if (SbatchArgs sorted; !SortSbatchArgs(o.sbatch_args, &sorted, error)) return std::nullopt;
  if (o.seed_range && o.runs_given) {
    *error = "-n and --seeds=FIRST-LAST both set the number of runs; give one of them";
    return std::nullopt;
  }
  // The sum cannot wrap, as first_seed is below 10^19 and runs at most 1000000. From seed
  // 9999999999999999990, 10 runs end at 9999999999999999999 and pass, while 20 would end at
  // 10000000000000000009 and are refused. For FIRST-LAST the sum is LAST again, which has already
  // passed.
  if (o.first_seed && *o.first_seed + static_cast<uint64_t>(o.runs - 1) >= kSeedLimit) {
    *error = fmt::format(
        "--seeds={} with {} runs of each scenario would reach the last seed {}; the suites "
        "take seeds below {}",
        *o.first_seed, o.runs, *o.first_seed + static_cast<uint64_t>(o.runs - 1), kSeedLimit);
    return std::nullopt;
  }
  return o;
}

}  // namespace stress
