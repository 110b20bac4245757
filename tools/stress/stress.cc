/*
 * Runs the tests a filter selects from a GoogleTest program many times over, in parallel child
 * processes pinned to sets of CPUs, and judges each run by how it ended and what it printed. Run
 * asks the suite for its test list, prepares the output folder and hands both to a Runner.
 * Runner::Main is one single-threaded loop: start queued runs, sleep until a signal or deadline,
 * reap ended children, then enforce deadlines. A run moves from queue_ through Start into running_
 * and through Finish into its scenario's outcomes, borrowing a CPU mask on the way. Main must set
 * up masks_ and pool_ and block the signals before the first Start.
 */
#include "tools/stress/stress.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

// POSIX leaves this declaration to the program; Start copies the environment from it for each
// child.
extern char** environ;

namespace stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts only a string that is a number from end to end: "12x" stops at the x and fails, as do an
// empty string and a value too large for int. On failure *out keeps its old value.
bool ParseInt(const std::string& s, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool ParseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

// The defaults are spelled out in this text, not formatted from Options, so a changed default must
// be changed here as well.
std::string Usage() {
  return R"(usage: stress [options] SUITE [-- suite arguments...]

Runs the scenarios of the GoogleTest program SUITE that the filter selects, each many times, as
parallel processes each under its own CPU affinity mask. Keeps the output and the history and
visualization files of every failed run, and a summary, in one folder; exits 0 only when every
run passed.

  -f, --filter=PATTERN     scenarios to run, as for --gtest_filter (default: *)
  -n, --runs=N             runs of each scenario (default: 20)
      --raft-state-machine run every scenario on the event-driven Raft
      --cpus=K             processors in each run's affinity mask, 1 to 4 (default: 4)
  -j, --jobs=J             processes at once (default: allowed processors / K)
      --timeout=SECONDS    kill a run still going after this long and count it failed
                           (default: 300)
  -o, --out=DIR            folder for the summary and failed runs; must be new or empty
                           (default: a fresh folder under $TMPDIR or /tmp)
      --max-failures=N     start no new runs after N failures (default: 0, never stop)
      --list               print the scenarios the filter selects and exit
  -h, --help               print this text
)";
}

// args must begin after the program name, because the first word that is not an option becomes the
// suite. When an option is repeated, the later one wins. Returns nothing on a mistake, with the
// message in *error, and also on a request for help, with *error empty.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string* error) {
  Options o;
  bool have_suite = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" goes to the suite unread, even words that are options here too.
      o.suite_args.assign(args.begin() + i + 1, args.end());
      break;
    }
    if (a.empty() || a[0] != '-' || a == "-") {
      if (have_suite) {
        *error = fmt::format("unexpected argument '{}' (suite arguments go after --)", a);
        return std::nullopt;
      }
      o.suite = a;
      have_suite = true;
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only long options are split, and at the first '=': "--filter=A=B" gives the name "--filter"
    // and the value "A=B". "-n=5" stays whole and ends up as an unknown option.
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    auto flag = [&](const char* what) -> bool {
      if (value) {
        *error = fmt::format("{} takes no value", what);
        return false;
      }
      return true;
    };
    // Takes the value after '=' or else the next argument, moving i past it so that the loop does
    // not read it again. The next argument is taken even if it starts with a dash, which is how
    // "-n -5" reaches the range check and its message.
    auto take = [&](std::string* out) -> bool {
      if (!value) {
        if (i + 1 >= args.size()) {
          *error = fmt::format("{} needs a value", name);
          return false;
        }
        value = args[++i];
      }
      *out = *value;
      return true;
    };
    // *out may already hold an out-of-range number when this returns false; that does no harm
    // because ParseArgs then drops the whole Options.
    auto take_int = [&](int* out, int min) -> bool {
      std::string s;
      if (!take(&s)) return false;
      if (!ParseInt(s, out) || *out < min) {
        *error = fmt::format("{} needs an integer of at least {}, not '{}'", name, min, s);
        return false;
      }
      return true;
    };
    // The empty message is what lets the caller tell a request for help from a mistake.
    if (name == "-h" || name == "--help") {
      *error = "";
      return std::nullopt;
    } else if (name == "-f" || name == "--filter") {
      if (!take(&o.filter)) return std::nullopt;
    } else if (name == "-n" || name == "--runs") {
      if (!take_int(&o.runs, 1)) return std::nullopt;
    } else if (name == "--raft-state-machine") {
      if (!flag("--raft-state-machine")) return std::nullopt;
      o.raft_state_machine = true;
    } else if (name == "--cpus") {
      if (!take_int(&o.cpus, 1)) return std::nullopt;
      if (o.cpus > 4) {
        *error = fmt::format("--cpus is at most 4, not {}", o.cpus);
        return std::nullopt;
      }
    } else if (name == "-j" || name == "--jobs") {
      if (!take_int(&o.jobs, 1)) return std::nullopt;
    } else if (name == "--timeout") {
      std::string s;
      if (!take(&s)) return std::nullopt;
      // Written as !(x > 0) because strtod accepts "nan", which a test for x <= 0 would let
      // through.
      if (!ParseDouble(s, &o.timeout_seconds) || !(o.timeout_seconds > 0)) {
        *error = fmt::format("--timeout needs a positive number of seconds, not '{}'", s);
        return std::nullopt;
      }
    } else if (name == "-o" || name == "--out") {
      if (!take(&o.out)) return std::nullopt;
    } else if (name == "--max-failures") {
      if (!take_int(&o.max_failures, 0)) return std::nullopt;
    } else if (name == "--list") {
      if (!flag("--list")) return std::nullopt;
      o.list = true;
    } else {
      *error = fmt::format("unknown option '{}'", a);
      return std::nullopt;
    }
  }
  if (!have_suite) {
    *error = "no suite program given";
    return std::nullopt;
  }
  return o;
}

// Takes a copy because nth_element reorders it. For {4, 1, 3, 2}, mid is 2 and v[2] becomes 3; the
// largest value before it is 2, so the median is 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double hi = v[mid];
  if (v.size() % 2 == 1) return hi;
  // nth_element leaves nothing larger than v[mid] in front of it, so the largest value there is
  // the lower of the two middle ones, with no full sort.
  double lo = *std::max_element(v.begin(), v.begin() + mid);
  return (lo + hi) / 2;
}

// Cuts the allowed CPUs into disjoint groups of size and leaves a remainder unused: CPUs 0 to 9
// with size 4 give {0..3} and {4..7}. With fewer CPUs than size, one mask holds them all. An empty
// result means that there is nothing to run on, and Main gives up on it.
std::vector<std::vector<int>> MakeMasks(const std::vector<int>& allowed, int size) {
  std::vector<std::vector<int>> masks;
  if (allowed.empty() || size < 1) return masks;
  if (allowed.size() < static_cast<size_t>(size)) {
    masks.push_back(allowed);
    return masks;
  }
  for (size_t i = 0; i + size <= allowed.size(); i += size) {
    masks.emplace_back(allowed.begin() + i, allowed.begin() + i + size);
  }
  return masks;
}

// Picks the mask with the fewest users, scanning from next_ so that ties rotate instead of piling
// onto mask 0. With users {1, 0, 0} and next_ 1 it returns 1 and sets next_ to 2. When there are
// more runs than masks, they share. Needs at least one mask, or the modulo divides by zero.
int MaskPool::Acquire() {
  int n = static_cast<int>(users_.size());
  int best = -1;
  for (int k = 0; k < n; k++) {
    int m = (next_ + k) % n;
    if (best < 0 || users_[m] < users_[best]) best = m;
  }
  users_[best]++;
  next_ = (best + 1) % n;
  return best;
}

// Must be called exactly once for each Acquire: Finish does it for a started run, and Start for
// one whose fork failed.
void MaskPool::Release(int mask) { users_[mask]--; }

// Rebuilds full test names from the two-level listing by remembering the last suite line: "Sum/0.
// # TypeParam = int" followed by "  Works" gives "Sum/0.Works".
std::vector<std::string> ParseTestList(const std::string& output) {
  // The listing is a test suite line ("Suite." or "Prefix/Suite/0.", maybe followed by a
  // "# TypeParam = ..." comment) and then its tests, indented by two blanks. Anything else a
  // program prints before its listing is not of that shape and is skipped.
  static const std::regex suite_line(R"(^([A-Za-z_][A-Za-z0-9_/]*\.)\s*(#.*)?$)");
  static const std::regex test_line(R"(^  ([A-Za-z_][A-Za-z0-9_/]*)\s*(#.*)?$)");
  std::vector<std::string> names;
  std::string suite;
  std::istringstream in(output);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_match(line, m, suite_line)) {
      suite = m[1];
    } else if (!suite.empty() && std::regex_match(line, m, test_line)) {
      names.push_back(suite + m[1].str());
    } else {
      // Any other line ends the suite, so an indented line after unrelated output is not joined to
      // an old suite name.
      suite.clear();
    }
  }
  return names;
}

namespace {

// Tells whether a line is worth quoting in a report. It does not decide the verdict: Judge fails a
// run on its end, a sanitizer report or a lacking pass line.
bool IsEvidence(const std::string& line) {
  static const char* const kMarks[] = {
      ": Failure",     "Fatal:",         "ThreadSanitizer",    "AddressSanitizer",
      "LeakSanitizer", "runtime error:", "terminate called",   "Assertion",
      "[  FAILED  ]",  "labgob error:",  "Segmentation fault",
  };
  // The closing list of failed tests repeats what the per-test "[  FAILED  ] A.B (3 ms)" said.
  if (line.starts_with("[  FAILED  ]") && !line.ends_with(" ms)")) return false;
  for (const char* m : kMarks) {
    if (line.find(m) != std::string::npos) return true;
  }
  // The fatal line of an internal impossibility starts with the local date and time.
  static const std::regex fatal_line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
  return std::regex_search(line, fatal_line);
}

// A last line without a newline is kept, which matters for a process killed in the middle of
// writing.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

// A run passes only if it exited with 0, no sanitizer complained and GoogleTest reported its one
// test as passed. The checks run from the outside in: a timeout comes first because the runner's
// own signal then causes the odd end, and that signal would otherwise be given as the reason.
Verdict Judge(const RunEnd& end, const std::string& output, double timeout_seconds) {
  constexpr size_t kMaxEvidence = 16;
  Verdict v;
  std::vector<std::string> lines = Lines(output);
  bool reported_pass = false;
  bool sanitizer = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    // A filter that matches nothing also exits with 0, but its closing line counts 0 tests.
    // Requiring "1 test" keeps such a run from passing.
    if (l.starts_with("[  PASSED  ] 1 test")) reported_pass = true;
    // The name alone is not enough, since a program may mention a sanitizer harmlessly; a report
    // has WARNING or ERROR on the same line. Reports of undefined behaviour carry no such name and
    // are caught by "runtime error:" below.
    if (l.find("Sanitizer") != std::string::npos &&
        (l.find("WARNING:") != std::string::npos || l.find("ERROR:") != std::string::npos)) {
      sanitizer = true;
    }
    if (l.find("runtime error:") != std::string::npos) sanitizer = true;
    if (v.evidence.size() < kMaxEvidence && IsEvidence(l)) {
      v.evidence.push_back(l);
      // A failure location is followed by its message, a fatal report by the source
      // locations it names; quote a little of either.
      bool gtest = l.find(": Failure") != std::string::npos;
      bool fatal = l.starts_with("Fatal:");
      for (size_t j = i + 1;
           (gtest || fatal) && j < lines.size() && j <= i + 4 && v.evidence.size() < kMaxEvidence; j++) {
        // A line starting with "[" is left for the outer loop, which has its own checks for
        // GoogleTest's status lines.
        if (lines[j].empty() || lines[j].starts_with("[")) break;
        if (fatal && !lines[j].starts_with(" ")) break;
        v.evidence.push_back(lines[j]);
        i = j;
      }
    }
  }

  if (end.timed_out) {
    v.reason = fmt::format("timed out after {} (stopped by the runner)", FormatDuration(timeout_seconds));
  } else if (!end.exited) {
    // sigabbrev_np gives the name without "SIG", or null for an unknown number: signal 11 reads
    // "killed by signal 11 SIGSEGV".
    const char* name = sigabbrev_np(end.status);
    v.reason = fmt::format("killed by signal {}{}{}", end.status, name ? " SIG" : "", name ? name : "");
  } else if (end.status != 0) {
    v.reason = fmt::format("exit status {}", end.status);
  } else if (sanitizer) {
    v.reason = "exit status 0, but a sanitizer reported an error";
  } else if (!reported_pass) {
    v.reason = "exit status 0, but the scenario did not report passing (did it run?)";
  } else {
    v.passed = true;
    // A passing run may still have printed lines that look like evidence.
    v.evidence.clear();
    return v;
  }
  // A run that was stopped or killed gets its last lines even when evidence was found, because
  // they show how far it got. These come on top of kMaxEvidence, so a verdict can hold 16 + 1 + 5
  // = 22 entries.
  if (v.evidence.empty() || end.timed_out || !end.exited) {
    // Say where it stopped: the last lines it wrote.
    size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
    if (!v.evidence.empty()) v.evidence.push_back("...");
    for (size_t i = from; i < lines.size(); i++) {
      if (!lines[i].empty()) v.evidence.push_back(lines[i]);
    }
  }
  return v;
}

// Rounds to whole seconds before splitting, so 59.6 becomes "1m00s" and not "60s". From an hour up
// the seconds are dropped: 3725 gives "1h02m". Negative input counts as 0.
std::string FormatDuration(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

namespace {

// The record of one judged run. Passed runs are kept too, since Table needs their times.
struct Outcome {
  int round = 0;
  double seconds = 0;
  bool passed = false;
  std::string reason;
  std::vector<std::string> evidence;
  std::string dir;  // kept folder (failed runs only)
};

// One selected test with its results. passed + failed equals outcomes.size(); runs stopped by an
// interrupt are in none of them.
struct Scenario {
  std::string name;
  std::string dir_name;  // the name made safe as a folder name
  std::vector<Outcome> outcomes;
  int passed = 0;
  int failed = 0;
};

// A started run whose process has not been reaped. pid is also its process group, so kill(-pid)
// reaches what it started. While kill_at is set, Main wakes for it instead of deadline; it limits
// the stack_dumper if there is one, and otherwise the time the run has left to stop by itself.
struct Running {
  size_t scenario = 0;
  int round = 0;
  pid_t pid = -1;
  int mask = 0;
  Clock::time_point start;
  Clock::time_point deadline;                // when the run times out
  std::optional<Clock::time_point> kill_at;  // SIGKILL for the group after the interrupt
  pid_t stack_dumper = -1;                   // gdb writing the hung run's stacks
  bool timed_out = false;
  bool interrupted = false;  // stopped because the runner was interrupted
  std::string dir;
};

// Local time. The expanded format must fit in 63 characters and the closing null.
std::string Timestamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Leaves plain words as they are and puts the rest in single quotes, where the shell expands
// nothing. A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty string becomes '' so that it stays an argument.
std::string ShellQuote(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-./=:,+@%") == std::string::npos) {
    return s;
  }
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) s += sep;
    s += v[i];
  }
  return s;
}

// A file that cannot be opened reads as empty, which Judge cannot take for a pass because the pass
// line is missing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv to completion and returns what it wrote on standard output.
bool Capture(const std::vector<std::string>& argv, std::string* out, int* status) {
  // Standard error is not captured and goes where the runner's goes. argv[0] must be a path, since
  // execv does not search PATH.
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(cargv[0], cargv.data());
    // _exit, not exit, so that the child does not flush a copy of the parent's buffered output.
    _exit(127);
  }
  // read reports the end only when no write end is open, so the parent must close its own or wait
  // forever.
  close(fds[1]);
  char buf[65536];
  ssize_t n;
  // Reading to the end comes before waitpid: a child with a long listing would otherwise block on
  // a full pipe while the runner waits for it to exit.
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out->append(buf, n);
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  *status = st;
  return true;
}

// Reads the mask the runner inherited, so limits set from outside, as by taskset, also bind the
// runs. Empty on failure.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Returns "" when nothing is found. An empty PATH entry stands for the current directory, by the
// usual convention.
std::string FindInPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::istringstream in(path);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + prog;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// One invocation of the runner: the queue of runs, the running processes, and the record.
class Runner {
 public:
  Runner(const Options& o, std::vector<std::string> names, std::string suite, std::string out,
         std::vector<std::string> argv)
      : o_(o), suite_(std::move(suite)), out_(std::move(out)), argv_(std::move(argv)) {
    for (auto& n : names) {
      Scenario s;
      s.name = n;
      s.dir_name = n;
      // Parameterized tests have slashes in their names; "A/B.C/0" becomes "A_B.C_0", a single
      // folder level that Main can remove once it is empty.
      std::replace(s.dir_name.begin(), s.dir_name.end(), '/', '_');
      scenarios_.push_back(std::move(s));
    }
    // Round by round, so that partial results cover every scenario and heavy scenarios spread.
    for (int r = 1; r <= o_.runs; r++) {
      // Two scenarios with two runs each queue as (0,1), (1,1), (0,2), (1,2).
      for (size_t s = 0; s < scenarios_.size(); s++) queue_.push_back({s, r});
    }
    total_ = static_cast<int>(queue_.size());
  }

  int Main();

 private:
  // Starts one run; false if no process could be made.
  bool Start(size_t scenario, int round);
  void Finish(size_t index, int wait_status);
  void CheckDeadlines(Clock::time_point now);
  void Interrupt(bool hard);
  void Progress(bool force);
  void Note(const std::string& line);
  void WriteSummary(const char* state);
  std::string Table() const;
  std::string Command(const Scenario& s, const std::string& dir) const;
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  const Options o_;
  const std::string suite_;
  const std::string out_;
  const std::vector<std::string> argv_;
  const bool tty_ = isatty(1) != 0;
  // Empty when gdb is not installed; timed-out runs are then stopped without a stack dump.
  const std::string gdb_ = FindInPath("gdb");
  std::vector<Scenario> scenarios_;
  std::deque<std::pair<size_t, int>> queue_;
  // Finish erases from this vector, so an index or reference into it is good only until the next
  // Finish.
  std::vector<Running> running_;
  std::vector<std::vector<int>> masks_;
  // Its mask numbers index masks_. Optional because the number of masks is known only once Main
  // has read the affinity.
  std::optional<MaskPool> pool_;
  int jobs_ = 1;
  int total_ = 0;
  // Counts judged runs, failed ones included, but not those stopped by an interrupt.
  int done_ = 0;
  int failed_ = 0;
  int interrupts_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_progress_;
  std::string started_at_ = Timestamp("%Y-%m-%d %H:%M:%S");
  // Whether the terminal's last line is a progress line without a newline, which Note must erase
  // before printing.
  bool progress_shown_ = false;
};

// The escape sequence returns to the start of the line and clears it, so the message replaces the
// progress line; the next Progress draws it again.
void Runner::Note(const std::string& line) {
  if (tty_ && progress_shown_) fmt::print("\r\x1b[K");
  fmt::print("{}\n", line);
  progress_shown_ = false;
  std::fflush(stdout);
}

void Runner::Progress(bool force) {
  Clock::time_point now = Clock::now();
  auto interval = tty_ ? std::chrono::seconds(1) : std::chrono::seconds(30);
  if (!force && now - last_progress_ < interval) return;
  last_progress_ = now;
  int left = total_ - done_;
  std::string eta = "?";
  // Elapsed time per finished run already reflects the parallelism: 10 runs done in 50 s with 30
  // left gives 5 * 30 = 150 s, "2m30s".
  if (done_ > 0) eta = FormatDuration(Elapsed() / done_ * left);
  std::string line =
      fmt::format("stress: {}/{} done, {} failed, {} left ({} running), elapsed {}, time left {}", done_,
                  total_, failed_, left, running_.size(), FormatDuration(Elapsed()), eta);
  if (tty_) {
    fmt::print("\r\x1b[K{}", line);
    progress_shown_ = true;
  } else {
    fmt::print("{}\n", line);
  }
  std::fflush(stdout);
}

// The shell line that repeats a run by hand. It mirrors the arguments Start builds, so a change to
// one belongs in the other. VIS_FILE can be relative because of the cd, while the suite's path
// must be absolute.
std::string Runner::Command(const Scenario& s, const std::string& dir) const {
  std::vector<std::string> cmd = {"cd",
                                  ShellQuote(dir),
                                  "&&",
                                  "VIS_FILE=history.html",
                                  ShellQuote(suite_),
                                  ShellQuote("--gtest_filter=" + s.name)};
  if (o_.raft_state_machine) cmd.push_back("--raft-state-machine");
  for (const auto& a : o_.suite_args) cmd.push_back(ShellQuote(a));
  return Join(cmd, " ");
}

// Prepares the folder, arguments and environment, borrows a mask, then forks. Trouble in the
// child, such as a failed exec, ends it with status 127 and is later judged as a failed run; only
// a failed fork returns false.
bool Runner::Start(size_t scenario, int round) {
  Scenario& s = scenarios_[scenario];
  Running r;
  r.scenario = scenario;
  r.round = round;
  r.dir = fmt::format("{}/{}/run-{}", out_, s.dir_name, round);
  std::error_code ec;
  fs::create_directories(r.dir, ec);
  std::string output = r.dir + "/output.txt";
  {
    // This also creates the file, which the open below relies on, as it passes no O_CREAT. The
    // block closes the stream so that the command is written before the child appends to it.
    std::ofstream head(output);
    head << "# " << Command(s, r.dir) << "\n";
  }

  // Everything the child needs is made before fork: between fork and exec it only makes
  // system calls.
  std::vector<std::string> args = {suite_, "--gtest_filter=" + s.name};
  if (o_.raft_state_machine) args.push_back("--raft-state-machine");
  args.insert(args.end(), o_.suite_args.begin(), o_.suite_args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view v(*e);
    // Inherited values are dropped before the run's own are added; with duplicates, which one
    // counts would be up to the reader.
    if (v.starts_with("VIS_FILE=") || v.starts_with("TMPDIR=")) continue;
    env.emplace_back(v);
  }
  env.push_back("VIS_FILE=" + r.dir + "/history.html");
  env.push_back("TMPDIR=" + r.dir);
  // These point into the strings of args and env, so neither may change from here to the exec.
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  r.mask = pool_->Acquire();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : masks_[r.mask]) CPU_SET(c, &set);
  pid_t parent = getpid();

  // Appending keeps the command line written above and lets standard output and error share the
  // file. Close-on-exec drops the original descriptors in the suite; the copies made by dup2 stay
  // open.
  int fd = open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets the runner signal the run with all it started, and keeps the
    // terminal's Ctrl-C from reaching it directly: Interrupt decides what it gets.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl. If the runner was gone
    // before it, the parent is already another process and the child must leave by itself.
    if (getppid() != parent) _exit(127);
    // The blocked signals of Main survive fork and exec; without this reset the suite would not
    // receive the SIGINT that asks it to stop.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (fd < 0 || null_fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || dup2(null_fd, 0) < 0) {
      _exit(127);
    }
    // Set before the exec so that the threads the suite creates inherit the mask.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      static const char kMsg[] = "stress: sched_setaffinity failed\n";
      (void)!write(2, kMsg, sizeof kMsg - 1);
      _exit(127);
    }
    if (chdir(r.dir.c_str()) != 0) _exit(127);
    execve(cargs[0], cargs.data(), cenv.data());
    static const char kMsg[] = "stress: exec of the suite failed\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    _exit(127);
  }
  if (fd >= 0) close(fd);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    Note(fmt::format("stress: fork failed: {}", std::strerror(errno)));
    // Undoes the Acquire and puts the run back in front, so that the mask counts stay right and
    // the round order holds.
    pool_->Release(r.mask);
    queue_.push_front({scenario, round});
    return false;  // tried again at the next wake-up
  }
  setpgid(pid, pid);  // also here, so that the group exists before any kill of it
  r.pid = pid;
  r.start = Clock::now();
  r.deadline = r.start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.timeout_seconds));
  running_.push_back(std::move(r));
  return true;
}

// Turns a reaped process into a result. The entry is moved out and erased first, so index and
// references into running_ are stale afterwards.
void Runner::Finish(size_t index, int wait_status) {
  Running r = std::move(running_[index]);
  running_.erase(running_.begin() + index);
  pool_->Release(r.mask);
  Scenario& s = scenarios_[r.scenario];

  Outcome out;
  out.round = r.round;
  out.seconds = std::chrono::duration<double>(Clock::now() - r.start).count();
  if (r.interrupted) {
    // Not counted: the user stopped it. Its folder stays, in case it was what they waited for.
    Note(fmt::format("stress: {} run {} stopped by the interrupt; kept in {}", s.name, r.round, r.dir));
    return;
  }
  RunEnd end;
  end.exited = WIFEXITED(wait_status);
  end.status = end.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  end.timed_out = r.timed_out;
  Verdict v = Judge(end, ReadFile(r.dir + "/output.txt"), o_.timeout_seconds);
  if (fs::exists(r.dir + "/stacks.txt")) {
    v.evidence.push_back("the stacks of its threads when it timed out: " + r.dir + "/stacks.txt");
  }
  out.passed = v.passed;
  out.reason = v.reason;
  out.evidence = v.evidence;
  done_++;
  if (v.passed) {
    s.passed++;
    // A passed run's folder goes only now, after Judge has read the output in it.
    std::error_code ec;
    fs::remove_all(r.dir, ec);
  } else {
    s.failed++;
    failed_++;
    out.dir = r.dir;
    std::string note =
        fmt::format("FAILED {} run {} after {:.1f} s: {}\n", s.name, r.round, out.seconds, v.reason);
    for (size_t i = 0; i < v.evidence.size() && i < 3; i++) {
      note += fmt::format("       | {}\n", v.evidence[i]);
    }
    Note(note + "       kept in " + r.dir);
    // Opened and closed for each failure, so the record is on disk even if the runner is killed
    // later.
    std::ofstream log(out_ + "/failures.txt", std::ios::app);
    log << fmt::format("{} run {} ({:.1f} s): {}\n  folder: {}\n  rerun: {}\n", s.name, r.round, out.seconds,
                       v.reason, r.dir, Command(s, r.dir));
    for (const auto& e : v.evidence) log << "  | " << e << "\n";
    log << "\n";
  }
  s.outcomes.push_back(std::move(out));
  WriteSummary("running");
}

// Stops overdue runs in stages. With a timeout of 300 s and gdb, the dump starts at 300 and may
// take 60 s; then the run gets SIGINT and 10 s more, so SIGKILL comes at about 370 s. Without gdb
// it comes at about 310 s.
void Runner::CheckDeadlines(Clock::time_point now) {
  for (auto& r : running_) {
    if (!r.timed_out && !r.interrupted && now >= r.deadline) {
      r.timed_out = true;
      Note(fmt::format("stress: {} run {} timed out after {}; stopping it", scenarios_[r.scenario].name,
                       r.round, FormatDuration(o_.timeout_seconds)));
      if (!gdb_.empty()) {
        // Record where every thread of the hung process is before stopping it.
        std::string out = r.dir + "/stacks.txt";
        std::string pid = std::to_string(r.pid);
        std::vector<std::string> args = {gdb_, "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt"};
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_t g = fork();
        if (g == 0) {
          setpgid(0, 0);
          sigset_t none;
          sigemptyset(&none);
          sigprocmask(SIG_SETMASK, &none, nullptr);
          if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
          }
          if (null_fd >= 0) dup2(null_fd, 0);
          execv(cargs[0], cargs.data());
          _exit(127);
        }
        if (fd >= 0) close(fd);
        if (null_fd >= 0) close(null_fd);
        if (g > 0) {
          r.stack_dumper = g;
          r.kill_at = now + std::chrono::seconds(60);  // gdb's own time limit
          // No SIGINT yet, since it would disturb the process while gdb reads its stacks. Main
          // sends it when it reaps gdb. If the fork failed, control falls through to the SIGINT
          // below.
          continue;
        }
      }
      // The suites write their visualization when interrupted; give them a moment to.
      kill(-r.pid, SIGINT);
      r.kill_at = now + std::chrono::seconds(10);
    } else if (r.kill_at && now >= *r.kill_at) {
      if (r.stack_dumper > 0) {
        kill(-r.stack_dumper, SIGKILL);
        continue;  // its end interrupts the run
      }
      kill(-r.pid, SIGKILL);
      // Cleared so that SIGKILL is sent once; the reaping loop does the rest.
      r.kill_at.reset();
    }
  }
}

// The first interrupt asks the runs to stop and gives them 10 s, which CheckDeadlines enforces; a
// second one kills them. The interrupted mark ends the timeout check for a run and makes Finish
// leave it uncounted.
void Runner::Interrupt(bool hard) {
  if (!hard) {
    Note(
        fmt::format("stress: interrupted; stopping {} running runs (interrupt again to kill "
                    "them at once)",
                    running_.size()));
  }
  for (auto& r : running_) {
    r.interrupted = true;
    if (hard) {
      kill(-r.pid, SIGKILL);
    } else {
      kill(-r.pid, SIGINT);
      r.kill_at = Clock::now() + std::chrono::seconds(10);
    }
  }
}

std::string Runner::Table() const {
  // 8 is the length of the heading "scenario", so the column is never narrower than its title.
  size_t width = 8;
  for (const auto& s : scenarios_) width = std::max(width, s.name.size());
  std::string t = fmt::format("{:<{}}  {:>6}  {:>6}  {:>9}  {:>9}\n", "scenario", width, "passed", "failed",
                              "median s", "max s");
  int passed = 0, failed = 0;
  for (const auto& s : scenarios_) {
    std::vector<double> secs;
    for (const auto& o : s.outcomes) secs.push_back(o.seconds);
    double max = secs.empty() ? 0 : *std::max_element(secs.begin(), secs.end());
    t += fmt::format("{:<{}}  {:>6}  {:>6}  {:>9.1f}  {:>9.1f}\n", s.name, width, s.passed, s.failed,
                     Median(secs), max);
    passed += s.passed;
    failed += s.failed;
  }
  t += fmt::format("{:<{}}  {:>6}  {:>6}\n", "total", width, passed, failed);
  return t;
}

// Rewritten in full at the start, after each verdict and at the end, so a runner that dies leaves
// the state of its last verdict.
void Runner::WriteSummary(const char* state) {
  std::string s;
  s += fmt::format("stress summary: {}\n", state);
  s += fmt::format("command:   {}\n", Join(argv_, " "));
  s += fmt::format("suite:     {}\n", suite_);
  s += fmt::format("raft:      {}\n",
                   o_.raft_state_machine ? "event-driven (--raft-state-machine)" : "lock-based");
  s += fmt::format("filter:    {}\n", o_.filter);
  s += fmt::format(
      "runs:      {} of each of {} scenarios, {} at once, {} CPUs each, "
      "timeout {}\n",
      o_.runs, scenarios_.size(), jobs_, masks_.empty() ? 0 : masks_[0].size(),
      FormatDuration(o_.timeout_seconds));
  s += fmt::format("started:   {}, elapsed {}\n", started_at_, FormatDuration(Elapsed()));
  s += fmt::format("progress:  {}/{} done, {} failed\n\n", done_, total_, failed_);
  s += Table();
  if (failed_ > 0) {
    s += "\nfailed runs (details and rerun commands in failures.txt):\n";
    for (const auto& sc : scenarios_) {
      for (const auto& o : sc.outcomes) {
        if (o.passed) continue;
        s += fmt::format("  {} run {} ({:.1f} s): {}\n", sc.name, o.round, o.seconds, o.reason);
        for (size_t i = 0; i < o.evidence.size() && i < 4; i++) {
          s += fmt::format("    | {}\n", o.evidence[i]);
        }
        s += fmt::format("    folder: {}\n", o.dir);
      }
    }
  }
  std::string tmp = out_ + "/summary.txt.tmp";
  {
    std::ofstream f(tmp);
    f << s;
  }
  // The rename replaces the old summary in one step, so a reader sees the old or the new text but
  // not half of one.
  std::rename(tmp.c_str(), (out_ + "/summary.txt").c_str());
}

// Returns 0 when every planned run passed, 1 when one failed or was not made, 2 when the CPU
// affinity cannot be read and 130 after an interrupt.
int Runner::Main() {
  std::vector<int> allowed = AllowedCpus();
  masks_ = MakeMasks(allowed, o_.cpus);
  if (masks_.empty()) {
    fmt::print(stderr, "stress: cannot read this process's CPU affinity\n");
    return 2;
  }
  if (allowed.size() < static_cast<size_t>(o_.cpus)) {
    Note(fmt::format("stress: warning: only {} CPUs allowed; every run shares them", allowed.size()));
  }
  pool_.emplace(static_cast<int>(masks_.size()));
  // 10 allowed CPUs at 4 each give 2 jobs; 2 CPUs at 4 would give 0, which is raised to 1.
  jobs_ = o_.jobs > 0 ? o_.jobs : std::max<int>(1, allowed.size() / o_.cpus);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGCHLD);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before the first run starts, so that a signal arriving while the loop is busy stays
  // pending for sigtimedwait. Otherwise SIGINT would end the runner on the spot, and a child's
  // exit just before the wait would go unnoticed until the wait timed out.
  sigprocmask(SIG_BLOCK, &sigs, nullptr);

  Note(fmt::format(
      "stress: {} scenarios x {} runs = {} runs of {} ({} Raft), {} at once, {} "
      "CPUs each, timeout {}",
      scenarios_.size(), o_.runs, total_, suite_, o_.raft_state_machine ? "event-driven" : "lock-based",
      jobs_, masks_[0].size(), FormatDuration(o_.timeout_seconds)));
  Note(fmt::format("stress: results in {}", out_));
  WriteSummary("running");

  bool stop_starting = false;
  while (true) {
    while (!stop_starting && !queue_.empty() && static_cast<int>(running_.size()) < jobs_) {
      auto [s, r] = queue_.front();
      queue_.pop_front();
      // A failed fork leaves the filling loop, so that it is not retried at once but after the
      // next wait.
      if (!Start(s, r)) break;
    }
    // After a stop the queue may still hold runs; they are abandoned, but the running ones are
    // waited for.
    if (running_.empty() && (queue_.empty() || stop_starting)) break;
    Progress(false);

    Clock::time_point now = Clock::now();
    Clock::time_point wake = now + (tty_ ? std::chrono::seconds(1) : std::chrono::seconds(30));
    for (const auto& r : running_) {
      wake = std::min(wake, r.kill_at ? *r.kill_at : r.deadline);
    }
    auto wait = std::max(Clock::duration::zero(), wake - now);
    // The extra millisecond puts the wake-up just past the deadline instead of just short of it,
    // and gives the loop a short sleep even when a deadline is overdue.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() + 1000000;
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    siginfo_t info;
    // SIGCHLD and a timeout need no branch of their own, since reaping and the deadline check
    // follow either way.
    int sig = sigtimedwait(&sigs, &info, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      interrupts_++;
      stop_starting = true;
      Interrupt(interrupts_ > 1);
    }

    // Reap every ended child. The process group of a run is killed while its leader is still
    // a zombie, so that nothing it started survives it and its id cannot have been reused.
    while (true) {
      siginfo_t si;
      // With WNOHANG, waitid also returns 0 when no child has ended; a si_pid still at zero tells
      // the two apart. The loop goes on until then because several exits can merge into one
      // pending SIGCHLD.
      si.si_pid = 0;
      if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) break;
      pid_t pid = si.si_pid;
      kill(-pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
      for (size_t i = 0; i < running_.size(); i++) {
        Running& r = running_[i];
        if (r.pid == pid) {
          // The run ended while gdb was still attached. When gdb is reaped later, it matches no
          // entry and is simply dropped.
          if (r.stack_dumper > 0) kill(-r.stack_dumper, SIGKILL);
          Finish(i, st);
          // Finish has erased the entry, so r and i must not be used again.
          break;
        }
        // gdb is done or was killed at its limit, so the run now gets its SIGINT and 10 s to end.
        if (r.stack_dumper == pid) {
          r.stack_dumper = -1;
          kill(-r.pid, SIGINT);
          r.kill_at = Clock::now() + std::chrono::seconds(10);
          break;
        }
      }
    }
    // Comes after the reaping, so a run found to have ended is judged by its own exit and not
    // marked as timed out.
    CheckDeadlines(Clock::now());
    // Runs already going are left to finish, so the final number of failures can exceed the limit.
    if (o_.max_failures > 0 && failed_ >= o_.max_failures && !stop_starting) {
      stop_starting = true;
      Note(fmt::format("stress: {} failures; starting no more runs", failed_));
    }
  }

  // Folders of scenarios whose runs all passed are empty now.
  for (const auto& s : scenarios_) {
    std::error_code ec;
    // fs::remove does not delete a folder that still has something in it, so those with failed or
    // interrupted runs stay; the error is dropped.
    fs::remove(out_ + "/" + s.dir_name, ec);
  }
  const char* state = interrupts_ > 0  ? "interrupted"
                      : done_ < total_ ? "stopped after failures"
                                       : "finished";
  WriteSummary(state);
  Progress(true);
  if (tty_) fmt::print("\n");
  fmt::print("\n{}", Table());
  fmt::print("\nstress: {}; {} of {} runs done, {} failed, in {}\n", state, done_, total_, failed_,
             FormatDuration(Elapsed()));
  if (failed_ > 0) {
    fmt::print(
        "stress: the failed runs' output, history and visualization files are in {}\n"
        "stress: what failed and why: {}/summary.txt and {}/failures.txt\n",
        out_, out_, out_);
  } else {
    fmt::print("stress: summary in {}/summary.txt\n", out_);
  }
  std::fflush(stdout);
  if (interrupts_ > 0) return 130;
  // A run that was not made counts against the result, so stopping early does not look like
  // success.
  return failed_ > 0 || done_ < total_ ? 1 : 0;
}

}  // namespace

// Checks the suite and the filter before it makes the folder, so --list or a filter that selects
// nothing leaves none behind. Returns 2 for trouble before the first run, and otherwise the status
// from Main.
int Run(const Options& o, const std::vector<std::string>& argv) {
  std::error_code ec;
  // Absolute because each run changes into its own folder before the exec; out is made absolute
  // below for the same reason.
  std::string suite = fs::absolute(o.suite, ec).string();
  if (access(suite.c_str(), X_OK) != 0) {
    fmt::print(stderr, "stress: {} is not an executable program\n", o.suite);
    return 2;
  }
  std::vector<std::string> list_args = {suite, "--gtest_list_tests", "--gtest_filter=" + o.filter};
  // The listing gets the same extra arguments as the runs, so that a suite whose tests depend on
  // them lists what will be run.
  if (o.raft_state_machine) list_args.push_back("--raft-state-machine");
  list_args.insert(list_args.end(), o.suite_args.begin(), o.suite_args.end());
  std::string listing;
  int status = 0;
  if (!Capture(list_args, &listing, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "stress: {} --gtest_list_tests failed\n", suite);
    return 2;
  }
  std::vector<std::string> names = ParseTestList(listing);
  // Handled before the check for an empty selection, so --list with no match prints nothing and
  // returns 0.
  if (o.list) {
    for (const auto& n : names) fmt::print("{}\n", n);
    return 0;
  }
  if (names.empty()) {
    fmt::print(stderr, "stress: the filter '{}' selects no scenario of {}\n", o.filter, suite);
    return 2;
  }

  std::string out = o.out;
  if (out.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // The time and the process id keep the folders of separate invocations apart.
    out = fmt::format("{}/stress-{}{}-{}-{}", tmp && *tmp ? tmp : "/tmp", fs::path(suite).filename().string(),
                      o.raft_state_machine ? "-rsm" : "", Timestamp("%Y%m%d-%H%M%S"), getpid());
  }
  out = fs::absolute(out, ec).string();
  // Old results would mix with new ones, since failures.txt is appended to and run folders have
  // fixed names.
  if (fs::exists(out, ec) && !fs::is_empty(out, ec)) {
    fmt::print(stderr, "stress: {} exists and is not empty\n", out);
    return 2;
  }
  fs::create_directories(out, ec);
  if (ec) {
    fmt::print(stderr, "stress: cannot create {}: {}\n", out, ec.message());
    return 2;
  }
  Runner runner(o, std::move(names), suite, out, argv);
  return runner.Main();
}

}  // namespace stress
