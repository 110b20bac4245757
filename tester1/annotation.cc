#include "tester1/annotation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "models1/kv.h"
#include "util/clock.h"

namespace tester {
namespace {

// The read and write ends of the pipe on which the signal handler reports an interrupt.
int signal_pipe[2] = {-1, -1};

void onInterrupt(int) {
  int saved = errno;
  char c = 'i';
  // Non-blocking: while one interrupt is pending further ones are dropped.
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &c, 1);
  errno = saved;
}

// Hands the visualizer the key/value model, an empty history and the annotations, and lets it
// write its page into f. Its result is not examined.
void writeVisualization(std::FILE* f, const std::vector<linearizability::Annotation>& annotations) {
  linearizability::LinearizationInfo info;
  info.AddAnnotations(annotations);
  std::string error;
  linearizability::Visualize(models::GetKvModel(), info, f, &error);
}

// Made at process start, so that an interrupt is caught from the first scenario on.
struct ProcessStart {
  ProcessStart() { EnsureAnnotation(); }
} process_start;

}  // namespace

int64_t timestamp() { return util::WallNanos(); }

Annotation& TheAnnotation() {
  static auto* store = new Annotation;  // never destroyed: the interrupt thread may use it at exit
  return *store;
}

Annotation& EnsureAnnotation() {
  static bool once = [] {
    TheAnnotation();
    captureSignal();
    return true;
  }();
  (void)once;
  return TheAnnotation();
}

void captureSignal() {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  std::thread([] {
    char c;
    for (;;) {
      ssize_t n = read(signal_pipe[0], &c, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe is gone; nothing more to wait for
    }
    TheAnnotation().cleanup(true, "interrupted");
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
}

void Annotation::annotatePoint(const std::string& tag, const std::string& desp, const std::string& details,
                               const std::string& bgcolor) {
  int64_t t = timestamp();
  util::MutexLock l(&mu_);
  annotations_.push_back(linearizability::Annotation{0, tag, t, t, desp, details, "", bgcolor});
}

void Annotation::annotateContinuousStart(const std::string& tag, const std::string& desp,
                                         const std::string& details, const std::string& bgcolor) {
  int64_t t = timestamp();
  util::MutexLock l(&mu_);
  continuous_[tag] = Continuous{t, desp, details, bgcolor};
}

void Annotation::annotateContinuousEnd(const std::string& tag) {
  int64_t t = timestamp();
  util::MutexLock l(&mu_);
  auto it = continuous_.find(tag);
  if (it == continuous_.end()) return;
  const Continuous& c = it->second;
  annotations_.push_back(linearizability::Annotation{0, tag, c.start, t, c.desp, c.details, "", c.bgcolor});
  continuous_.erase(it);
}

std::vector<linearizability::Annotation> Annotation::retrieve() {
  util::MutexLock l(&mu_);
  std::vector<linearizability::Annotation> out = std::move(annotations_);
  int64_t t = timestamp();
  for (const auto& [tag, c] : continuous_) {
    out.push_back(linearizability::Annotation{0, tag, c.start, t, c.desp, c.details, "", c.bgcolor});
  }
  annotations_.clear();
  continuous_.clear();
  return out;
}

void Annotation::clear() {
  util::MutexLock l(&mu_);
  annotations_.clear();
  continuous_.clear();
}

std::FILE* OpenVisualizationFile(const std::string& path, std::string* name, std::string* error) {
  int fd;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = dir + "/history-XXXXXX.html";
    fd = mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd < 0) {
      *error = fmt::format("open {}: {}", pattern, std::strerror(errno));
      return nullptr;
    }
    *name = pattern;
  } else {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = fmt::format("open {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    *name = path;
  }
  std::FILE* f = fdopen(fd, "w+");
  if (f == nullptr) {
    *error = fmt::format("open {}: {}", *name, std::strerror(errno));
    close(fd);
  }
  return f;
}

void Annotation::cleanup(bool failed, const std::string& end) {
  const char* env = std::getenv("VIS_ENABLE");
  std::string enable = env == nullptr ? "" : env;
  if (enable == "never" || (!failed && enable != "always")) {
    clear();
    return;
  }
  std::vector<linearizability::Annotation> annotations = retrieve();
  if (annotations.empty()) return;
  int64_t t = timestamp();
  annotations.push_back(linearizability::Annotation{0, "$ Test Info", t, t + 1000, end, end, "", "#FAFAFA"});

  std::string name, error;
  const char* vf = std::getenv("VIS_FILE");
  std::FILE* f = OpenVisualizationFile(vf == nullptr ? "" : vf, &name, &error);
  if (f == nullptr) {
    fmt::print("info: failed to open visualization file {} ({})\n", vf == nullptr ? "" : vf, error);
    std::fflush(stdout);
    return;
  }
  writeVisualization(f, annotations);
  std::fclose(f);
  fmt::print("info: wrote visualization to {}\n", name);
  std::fflush(stdout);
}

}  // namespace tester
