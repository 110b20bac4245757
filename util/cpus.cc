#include "util/cpus.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace util {
namespace {

// One line of the claims file: "PID STARTTIME CPU,CPU,...".
struct Claim {
  int pid = 0;
  long long start = 0;
  std::vector<int> cpus;
};

bool ParseClaim(const std::string& line, Claim* c) {
  std::istringstream in(line);
  std::string cpus;
  if (!(in >> c->pid >> c->start >> cpus) || c->pid <= 0) return false;
  std::istringstream list(cpus);
  std::string item;
  while (std::getline(list, item, ',')) {
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 0 || v > 1 << 20) return false;
    c->cpus.push_back(static_cast<int>(v));
  }
  return !c->cpus.empty();
}

std::string FormatClaim(const Claim& c) {
  return fmt::format("{} {} {}\n", c.pid, c.start, fmt::join(c.cpus, ","));
}

// The max_cpus CPUs of `allowed` claimed least often by `claims`, lower numbers first among
// equals, in increasing order.
std::vector<int> LeastClaimed(const std::vector<int>& allowed, int max_cpus,
                              const std::vector<Claim>& claims) {
  std::map<int, int> uses;
  for (int cpu : allowed) uses[cpu] = 0;
  for (const Claim& c : claims) {
    for (int cpu : c.cpus) {
      auto it = uses.find(cpu);
      if (it != uses.end()) it->second++;
    }
  }
  std::vector<int> order(allowed);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  std::stable_sort(order.begin(), order.end(), [&uses](int a, int b) { return uses[a] < uses[b]; });
  order.resize(std::min<size_t>(order.size(), static_cast<size_t>(max_cpus)));
  std::sort(order.begin(), order.end());
  return order;
}

// Without the claims file: max_cpus consecutive allowed CPUs from an offset drawn from the pid.
std::vector<int> Window(const std::vector<int>& allowed, int max_cpus) {
  std::vector<int> sorted(allowed);
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> out;
  size_t n = sorted.size();
  size_t first = static_cast<size_t>(getpid()) % n;
  for (size_t i = 0; i < n && out.size() < static_cast<size_t>(max_cpus); i++)
    out.push_back(sorted[(first + i) % n]);
  std::sort(out.begin(), out.end());
  return out;
}

bool ReadAll(int fd, std::string* out) {
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    off += n;
  }
}

bool WriteAll(int fd, const std::string& s) {
  if (ftruncate(fd, 0) != 0) return false;
  for (size_t done = 0; done < s.size();) {
    ssize_t n = pwrite(fd, s.data() + done, s.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The CPUs the process was allowed before the first bound, and how many there were.
struct CpuSet {
  cpu_set_t allowed;
  int count = 0;
};

const CpuSet& AllowedCpus() {
  static CpuSet* set = [] {
    auto* s = new CpuSet;
    CPU_ZERO(&s->allowed);
    if (sched_getaffinity(0, sizeof s->allowed, &s->allowed) != 0) {
      long n = sysconf(_SC_NPROCESSORS_ONLN);
      for (long i = 0; i < n && i < CPU_SETSIZE; i++) CPU_SET(i, &s->allowed);
    }
    s->count = CPU_COUNT(&s->allowed);
    return s;
  }();
  return *set;
}

}  // namespace

long long ProcessStartTime(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(rest >> field)) return -1;
  }
  return std::atoll(field.c_str());
}

std::string DefaultCpuClaimsPath() { return fmt::format("/tmp/raftkv-cpus.{}", geteuid()); }

std::vector<int> ClaimCpus(const std::string& path, const std::vector<int>& allowed, int max_cpus) {
  if (allowed.empty() || max_cpus <= 0) return {};
  auto fallback = [&](const std::string& why) {
    fmt::print(stderr, "warning: CPU claims file {}: {}; choosing {} CPUs without it\n", path, why,
               std::min<size_t>(allowed.size(), static_cast<size_t>(max_cpus)));
    std::fflush(stderr);
    return Window(allowed, max_cpus);
  };
  // The file lives in a shared directory: no symbolic link (O_NOFOLLOW), and nothing but a
  // regular file of this user. Its owner is checked before its lock is asked for, so that
  // another user's file, held locked, never stops this process.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fallback(fmt::format("cannot open it ({})", std::strerror(errno)));
  struct stat st;
  const char* unusable = nullptr;
  if (fstat(fd, &st) != 0) {
    unusable = "cannot read its owner";
  } else if (!S_ISREG(st.st_mode)) {
    unusable = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    unusable = "owned by another user";
  }
  if (unusable != nullptr) {
    close(fd);
    return fallback(unusable);
  }
  // Every holder keeps the lock for the few reads and writes below, so a lock held for long
  // is a stuck or foreign process: the wait for it is bounded.
  const auto give_up = std::chrono::steady_clock::now() + kClaimsLockWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return fallback(fmt::format("cannot lock it ({})", std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      close(fd);
      return fallback(fmt::format("locked by another process for more than {} ms", kClaimsLockWait.count()));
    }
    // A real-time pause: the lock's holder is another process, outside any simulated schedule.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  std::string text;
  if (!ReadAll(fd, &text)) {
    close(fd);
    return fallback("cannot read it");
  }

  const int me = getpid();
  std::vector<Claim> live;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Claim c;
    if (!ParseClaim(line, &c) || c.pid == me || ProcessStartTime(c.pid) != c.start) continue;
    live.push_back(std::move(c));
  }
  Claim mine{me, ProcessStartTime(me), LeastClaimed(allowed, max_cpus, live)};
  live.push_back(mine);
  std::string out;
  for (const Claim& c : live) out += FormatClaim(c);
  WriteAll(fd, out);  // a failed write loses only this claim; the choice stands
  close(fd);          // releases the lock
  return mine.cpus;
}

int BoundCpus(int max_cpus) {
  // Chosen once per process: every configuration of the process runs on the same CPUs, and the
  // claim made with the choice lasts until the process ends.
  static const std::vector<int> chosen = [max_cpus] {
    const CpuSet& all = AllowedCpus();
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &all.allowed)) allowed.push_back(c);
    }
    return ClaimCpus(DefaultCpuClaimsPath(), allowed, max_cpus);
  }();
  if (chosen.empty()) return 0;
  cpu_set_t keep;
  CPU_ZERO(&keep);
  for (int c : chosen) CPU_SET(c, &keep);
  // sched_setaffinity binds one thread; bind every thread that exists now, and later threads
  // inherit the mask of the thread that makes them.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      sched_setaffinity(tid, sizeof keep, &keep);  // a thread that just ended fails harmlessly
    }
    closedir(d);
  }
  sched_setaffinity(0, sizeof keep, &keep);
  return static_cast<int>(chosen.size());
}

int AllowedCpuCount() { return AllowedCpus().count; }

}  // namespace util
