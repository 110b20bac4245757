#include "util/cpus.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace util {
namespace {

// A fresh claims file path in a fresh directory; removed at the end of the test.
class ClaimsFile {
 public:
  ClaimsFile() {
    char dir[] = "/tmp/cpus_test-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/claims";
  }
  ~ClaimsFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& text) const { std::ofstream(path_) << text; }
  std::string Read() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string dir_, path_;
};

std::vector<int> Range(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back(i);
  return v;
}

// The pid of a process that has ended (and been reaped).
int EndedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ClaimCpus, ProcessesStartedTogetherSpreadOverTheAllowedCpus) {
  ClaimsFile claims;
  constexpr int kProcs = 6;
  int go[2], results[2], hold[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(hold), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(hold[1]);
      char c;
      [[maybe_unused]] ssize_t n = read(go[0], &c, 1);  // returns when the parent closes go
      std::string line = fmt::format("{}\n", fmt::join(ClaimCpus(claims.path(), Range(12), 4), ","));
      n = write(results[1], line.data(), line.size());  // one short write: not interleaved
      n = read(hold[0], &c, 1);                         // alive, and claiming, until all have chosen
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(hold[0]);
  close(results[1]);
  close(go[1]);  // all start at once
  std::string out;
  char buf[256];
  int lines = 0;
  while (lines < kProcs) {
    ssize_t n = read(results[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    lines = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  close(hold[1]);
  close(results[0]);
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);

  // 24 claims over 12 CPUs: each CPU taken by exactly two processes, each process four CPUs.
  std::map<int, int> uses;
  std::istringstream in(out);
  std::string line;
  int procs = 0;
  while (std::getline(in, line)) {
    procs++;
    std::set<int> mine;
    std::istringstream list(line);
    for (std::string item; std::getline(list, item, ',');) mine.insert(std::stoi(item));
    EXPECT_EQ(mine.size(), 4u) << line;
    for (int cpu : mine) uses[cpu]++;
  }
  EXPECT_EQ(procs, kProcs) << out;
  for (int cpu = 0; cpu < 12; cpu++) EXPECT_EQ(uses[cpu], 2) << "CPU " << cpu << "\n" << out;
}

TEST(ClaimCpus, CountsOnlyTheClaimsOfLiveProcesses) {
  const int live = getppid();
  const long long live_start = ProcessStartTime(live);
  ASSERT_GT(live_start, 0);
  const int ended = EndedPid();
  EXPECT_EQ(ProcessStartTime(ended), -1);
  const int me = getpid();
  const std::string live_claim = fmt::format("{} {} 0,1,2,3\n", live, live_start);
  const struct {
    const char* name;
    std::string before;
    std::vector<int> want;
  } cases[] = {
      {"empty file", "", {0, 1, 2, 3}},
      {"a live claim", live_claim, {4, 5, 6, 7}},
      // Counted, the ended process's claim would leave 6 and 7 the least used.
      {"an ended process", live_claim + fmt::format("{} 12345 4,5\n", ended), {4, 5, 6, 7}},
      {"a reused pid", live_claim + fmt::format("{} {} 4,5\n", live, live_start + 1), {4, 5, 6, 7}},
      {"this process's earlier claim",
       live_claim + fmt::format("{} {} 4,5,6,7\n", me, ProcessStartTime(me)),
       {4, 5, 6, 7}},
      {"lines that do not parse", "x y z\n12\n\n5 5 a,b\n-3 1 4\n" + live_claim + "7 7 4,,5\n", {4, 5, 6, 7}},
      {"CPUs outside the allowed set", fmt::format("{} {} 8,9,10,0\n", live, live_start), {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    ClaimsFile claims;
    claims.Write(c.before);
    EXPECT_EQ(ClaimCpus(claims.path(), Range(8), 4), c.want) << c.name;
    // What stays: the live claims, and this process's new one, once.
    std::string want_after = c.before.find(live_claim) != std::string::npos ? live_claim : "";
    if (std::string(c.name) == "CPUs outside the allowed set") want_after = c.before;
    want_after += fmt::format("{} {} {}\n", me, ProcessStartTime(me), fmt::join(c.want, ","));
    EXPECT_EQ(claims.Read(), want_after) << c.name;
  }
}

TEST(ClaimCpus, SmallSetsAndAnUnusableFile) {
  ClaimsFile claims;
  EXPECT_EQ(ClaimCpus(claims.path(), {3, 9}, 4), (std::vector<int>{3, 9}));
  EXPECT_EQ(ClaimCpus(claims.path(), {}, 4), std::vector<int>{});
  // No claims file: still max_cpus distinct CPUs of the allowed set.
  std::vector<int> got = ClaimCpus("/nonexistent-dir/claims", {2, 4, 6, 8, 10, 12}, 4);
  std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 4u);
  for (int cpu : got) EXPECT_TRUE(cpu % 2 == 0 && cpu >= 2 && cpu <= 12) << cpu;
}

// A claims file this process cannot use: another user's, or one held locked by another open
// of it (flock locks belong to the open, so this process's own lock excludes ClaimCpus as
// another process's would). The choice falls back to the window of the pid, says so in one
// line, and leaves the file as it was. Another user's file is not even waited for: its lock
// is never asked for.
TEST(ClaimCpus, AFileItCannotUseFallsBackToTheWindowAndSaysSo) {
  const struct {
    const char* name;
    bool foreign;  // chowned to nobody
    const char* reason;
  } cases[] = {
      {"held locked", false, "locked by another process"},
      {"another user's, held locked", true, "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimsFile claims;
    const std::string before = "1 1 0,1,2,3\n";
    claims.Write(before);
    int holder = open(claims.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.foreign && fchown(holder, 65534, 65534) != 0) {
      close(holder);
      GTEST_SKIP() << "cannot give the file to another user (not root)";
    }
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    ::testing::internal::CaptureStderr();
    std::vector<int> got = ClaimCpus(claims.path(), Range(8), 4);
    std::string err = ::testing::internal::GetCapturedStderr();
    close(holder);

    // The window: four consecutive allowed CPUs (mod 8) from the pid's offset.
    std::vector<int> want;
    for (int i = 0; i < 4; i++) want.push_back((getpid() % 8 + i) % 8);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(claims.path()), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(claims.Read(), before);
  }
}

}  // namespace
}  // namespace util
