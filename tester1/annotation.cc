#include "tester1/annotation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "models1/kv.h"
#include "tester1/timeline.h"
#include "util/clock.h"
#include "util/sim/sim.h"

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

// The page's lanes for the harness's notes, in the order they are drawn, and the tags (or
// tag prefixes) of the notes each one holds. The tags are the ones the harness's group,
// configuration and client-phase code give their notes.
enum NoteLane { kPartitionsLane, kServersLane, kNetworkLane, kPhasesLane, kScenarioLane, kOtherLane };
constexpr const char* kLaneNames[] = {"partitions",    "servers",  "network",
                                      "client phases", "scenario", "other notes"};
constexpr char kTestInfoTag[] = "$ Test Info";

// The timeline's lanes come after the notes': its failure lane, then one per server.
constexpr int kTimelineLane0 = kOtherLane + 2;

NoteLane laneOf(const std::string& tag) {
  auto starts = [&](std::string_view prefix) { return tag.starts_with(prefix); };
  if (tag == kTestInfoTag) return kScenarioLane;
  // "partition", "partition (group 1)", "partitioner 3", "heal", "heal (group 1)"
  if (starts("partition") || starts("heal")) return kPartitionsLane;
  if (starts("server-")) return kServersLane;  // "server-0-2 down", "server-0-2 restart", ...
  if (tag == "network" || tag == "long reordering" || tag == "long delays") return kNetworkLane;
  if (starts("client phase")) return kPhasesLane;
  return kOtherLane;
}

// Hands the visualizer the key/value model, info and the notes, and lets it write its page
// into f. Its result is not examined.
void writeVisualization(std::FILE* f, linearizability::LinearizationInfo info,
                        std::vector<linearizability::Annotation> notes) {
  AttachNotes(&info, std::move(notes));
  AttachTimeline(&info);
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
    // A simulated run is stopped where it is first: this thread is not one of its own, and the
    // thread that holds the turn may never give it up.
    util::SimFreeze(util::seconds(1));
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
  handed_out_.insert(handed_out_.end(), out.begin(), out.end());
  return out;
}

void Annotation::setHistory(std::function<linearizability::LinearizationInfo()> history) {
  util::MutexLock l(&mu_);
  history_ = std::move(history);
}

void Annotation::clear() {
  util::MutexLock l(&mu_);
  history_ = nullptr;
  annotations_.clear();
  continuous_.clear();
  handed_out_.clear();
  checked_page_.reset();
  checked_page_path_.clear();
}

void Annotation::checkWrotePage(const std::string& path, linearizability::LinearizationInfo info) {
  auto page = std::make_shared<const linearizability::LinearizationInfo>(std::move(info));
  util::MutexLock l(&mu_);
  checked_page_ = std::move(page);
  checked_page_path_ = path;
}

void AttachNotes(linearizability::LinearizationInfo* info, std::vector<linearizability::Annotation> notes) {
  for (linearizability::Annotation& n : notes) n.ClientId = laneOf(n.Tag);
  for (int lane = 0; lane < static_cast<int>(std::size(kLaneNames)); lane++) {
    info->NameAnnotationLane(lane, kLaneNames[lane]);
  }
  info->AddAnnotations(notes);
}

void AttachTimeline(linearizability::LinearizationInfo* info) {
  std::shared_ptr<Timeline> timeline = CurrentTimeline();
  if (timeline == nullptr) return;
  std::map<int, std::string> names;
  info->AddAnnotations(timeline->PageNotes(kTimelineLane0, &names));
  for (auto& [lane, name] : names) info->NameAnnotationLane(lane, std::move(name));
  auto [moment, what] = timeline->FailureMoment();
  if (moment != 0) info->SetMoment(moment, what);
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
  std::vector<linearizability::Annotation> scenario_notes;
  std::shared_ptr<const linearizability::LinearizationInfo> checked;
  std::string path;
  std::function<linearizability::LinearizationInfo()> history;
  {
    util::MutexLock l(&mu_);
    history.swap(history_);
    scenario_notes = std::move(handed_out_);
    handed_out_.clear();
    checked = std::move(checked_page_);
    checked_page_.reset();
    path = std::move(checked_page_path_);
    checked_page_path_.clear();
  }
  // Nothing new since the last check: a page it wrote already holds everything.
  std::shared_ptr<Timeline> timeline = CurrentTimeline();
  if (annotations.empty() && (timeline == nullptr || timeline->Kept() == 0)) return;
  int64_t t = timestamp();
  linearizability::Annotation closing{0, kTestInfoTag, t, t + 1000, end, end, "", "#FAFAFA"};

  linearizability::LinearizationInfo info;
  if (checked != nullptr) {
    // The checked history with every note of the scenario, those on the page already too.
    info.SetPartitions(checked->Partitions());
    annotations = std::move(scenario_notes);
  } else {
    const char* vf = std::getenv("VIS_FILE");
    path = vf == nullptr ? "" : vf;
    // The client operations recorded until now, which no check has seen.
    if (history) info = history();
  }
  annotations.push_back(std::move(closing));

  std::string name, error;
  std::FILE* f = OpenVisualizationFile(path, &name, &error);
  if (f == nullptr) {
    fmt::print("info: failed to open visualization file {} ({})\n", path, error);
    std::fflush(stdout);
    return;
  }
  writeVisualization(f, std::move(info), std::move(annotations));
  std::fclose(f);
  fmt::print("info: wrote visualization to {}\n", name);
  std::fflush(stdout);
}

}  // namespace tester
