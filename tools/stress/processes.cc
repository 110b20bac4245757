/*
 * Starts, watches and reaps the runner's child processes and shares out processors among them.
 * AllowedCpus feeds MakeMasks, whose masks MaskPool hands out by index, and StartChild runs a
 * program under a set of processors in a process group of its own. BlockRunnerSignals must come
 * before WaitForSignal, which takes the blocked signals one at a time; ReapEnded then collects
 * ended children and kills what is left of their groups. Capture stands apart: it runs one command
 * and blocks until its output ends.
 */
#include "tools/stress/processes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

extern char** environ;

namespace stress {

namespace {

// Pointers into strings for exec; the strings must outlive the result.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  // The pointers are into v's own strings, so v must not change while they are in use. exec needs
  // the null pointer at the end.
  std::vector<char*> c;
  for (auto& s : v) c.push_back(s.data());
  c.push_back(nullptr);
  return c;
}

// In a child between fork and exec: no signal blocked and SIGPIPE as usual (the runner blocks
// those it waits for and ignores SIGPIPE, and both survive exec).
void RestoreSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
}

// In a child between fork and exec: a process group of its own, and signals as usual.
void DetachFromRunner() {
  // The child's pid becomes its group's id, which is what lets ReapEnded kill the child's own
  // children through kill(-pid).
  setpgid(0, 0);
  RestoreSignals();
}

}  // namespace

// Returns an empty list when the mask cannot be read, from which MakeMasks makes no masks.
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

// The masks do not overlap, and processors left over go unused: 10 allowed with size 4 give two
// masks and leave two processors out. With fewer than size allowed there is one mask, holding them
// all.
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

// Picks the mask with the fewest users, and among equals the first one from next_ on, so that ties
// go round. With users {1, 0, 0} and next_ 2 it takes mask 2 and sets next_ to 0. The pool must
// hold at least one mask, or best stays -1 and is used as an index.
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

void MaskPool::Release(int mask) { users_[mask]--; }

std::string FindInPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::istringstream in(path);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    // An empty entry in PATH means the current directory.
    std::string p = (dir.empty() ? "." : dir) + "/" + prog;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// True means only that the command was forked; how it went is in *status, a wait status, with exit
// code 127 when exec failed. Output is appended to *out, which is not cleared first.
bool Capture(const std::vector<std::string>& argv, std::string* out, int* status, bool with_stderr) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = CStrings(args);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (null_fd >= 0) close(null_fd);
    return false;
  }
  if (pid == 0) {
    RestoreSignals();
    dup2(fds[1], 1);
    if (with_stderr) dup2(fds[1], 2);
    if (null_fd >= 0) dup2(null_fd, 0);
    close(fds[0]);
    close(fds[1]);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  // The parent's copy of the write end must be closed, or the read below would not see the end of
  // the output. Reading comes before waitpid because a child that fills the pipe cannot exit until
  // someone reads it.
  close(fds[1]);
  char buf[65536];
  ssize_t n;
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

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view v(*e);
    auto named = [&](const std::string& n) {
      // The '=' must follow the name directly, so removing "PATH" keeps "PATH_X=1".
      return v.size() > n.size() && v.starts_with(n) && v[n.size()] == '=';
    };
    if (std::none_of(names.begin(), names.end(), named)) env.emplace_back(v);
  }
  return env;
}

pid_t StartChild(const Child& c) {
  // Everything the child needs is made before fork: between fork and exec it only makes
  // system calls.
  std::vector<std::string> args = c.argv;
  std::vector<std::string> env = c.env;
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(env);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : c.cpus) CPU_SET(cpu, &set);
  // Taken before fork, so that the child can tell whether its parent has changed by the time the
  // death signal is set.
  pid_t parent = getpid();
  // There is no O_CREAT, so the output file must exist already. A failed open is not reported
  // here: the child exits with 127.
  int fd = open(c.output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    DetachFromRunner();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the runner died before the line above
    if (fd < 0 || null_fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || dup2(null_fd, 0) < 0) {
      _exit(127);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      static const char kMsg[] = "stress: sched_setaffinity failed\n";
      (void)!write(2, kMsg, sizeof kMsg - 1);
      _exit(127);
    }
    // The change of folder comes before exec, so a relative argv[0] is looked up from c.dir,
    // whereas c.output was opened from the runner's own folder.
    if (chdir(c.dir.c_str()) != 0) _exit(127);
    execve(cargs[0], cargs.data(), cenv.data());
    static const char kMsg[] = "stress: exec of the suite failed\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    _exit(127);
  }
  // The close calls below may change errno, and the caller should see fork's.
  int fork_errno = errno;
  if (fd >= 0) close(fd);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    errno = fork_errno;
    return -1;
  }
  setpgid(pid, pid);  // also here, so that the group exists before any kill of it
  return pid;
}

// Does not wait for gdb: its pid is returned, or -1 when fork fails, and it is reaped like other
// children. execv does not search PATH, so gdb must be a path, such as FindInPath gives.
pid_t StartStackDump(const std::string& gdb, pid_t pid, const std::string& path) {
  std::vector<std::string> args = {
      gdb, "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
  std::vector<char*> cargs = CStrings(args);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t g = fork();
  if (g == 0) {
    DetachFromRunner();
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
  return g > 0 ? g : -1;
}

std::optional<Ended> ReapEnded() {
  siginfo_t si;
  si.si_pid = 0;
  // WNOWAIT leaves the ended child a zombie, so its pid cannot be reused before the group is
  // killed below. With WNOHANG the call also succeeds when no child has ended, and si_pid, zeroed
  // above, tells the cases apart. Several endings can merge into one SIGCHLD, so one call per
  // signal may leave children unreaped.
  if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return std::nullopt;
  Ended e;
  e.pid = si.si_pid;
  kill(-e.pid, SIGKILL);
  waitpid(e.pid, &e.status, 0);
  return e;
}

// Blocked signals stay pending until WaitForSignal takes them, so one that arrives between two
// waits is not lost.
sigset_t BlockRunnerSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGCHLD);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  return sigs;
}

bool IsStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

// Returns the signal's number, or -1 when the time runs out. A negative d counts as zero, and one
// millisecond is added: 1.5 s becomes 1 s and 501000000 ns.
int WaitForSignal(const sigset_t& sigs, std::chrono::steady_clock::duration d) {
  auto wait = std::max(std::chrono::steady_clock::duration::zero(), d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() + 1000000;
  struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  siginfo_t info;
  return sigtimedwait(&sigs, &info, &ts);
}

}  // namespace stress
