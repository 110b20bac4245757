#include "kvtest1/history_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "models1/history_jsonl.h"
#include "models1/kv.h"
#include "models1/minimize.h"
#include "tester1/annotation.h"
#include "tester1/failure.h"
#include "tester1/timeline.h"

namespace kvtest {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The history's JSON Lines file beside the visualization: ".html" replaced by ".jsonl".
std::string HistoryPath(const std::string& vispath) {
  constexpr std::string_view kHtml = ".html";
  if (vispath.size() >= kHtml.size() &&
      vispath.compare(vispath.size() - kHtml.size(), kHtml.size(), kHtml) == 0) {
    return vispath.substr(0, vispath.size() - kHtml.size()) + ".jsonl";
  }
  return vispath + ".jsonl";
}

// Opens the visualization file and writes the page; prints what happened. A page written is
// handed to the annotation store, which adds the scenario's later notes to it at cleanup.
// Returns whether the file was opened.
bool WriteVisualization(const std::string& fpath, const std::string& enabled,
                        linearizability::LinearizationInfo info,
                        const std::vector<linearizability::Annotation>& annotations, std::string* path) {
  std::string error;
  std::FILE* f = tester::OpenVisualizationFile(fpath, path, &error);
  if (f == nullptr) {
    fmt::print("info: failed to open visualization file {} ({})\n", fpath, error);
    std::fflush(stdout);
    return false;
  }
  if (enabled != "never") {
    tester::AttachNotes(&info, annotations);
    tester::AttachTimeline(&info);
    std::string err;
    bool ok = linearizability::Visualize(models::GetKvModel(), info, f, &err);
    if (std::fflush(f) != 0) ok = false;
    if (!ok) {
      fmt::print("info: failed to write history visualization to {}\n", *path);
    } else {
      fmt::print("info: wrote history visualization to {}\n", *path);
      tester::TheAnnotation().checkWrotePage(*path, std::move(info));
    }
  }
  std::fclose(f);
  std::fflush(stdout);
  return true;
}

// The whole time a failed check may spend reducing its history (simulated time in --sim):
// enough for histories the suites make, and nothing at all on a check that passes.
constexpr util::Duration kMinimizeTime = util::seconds(2);

bool WriteJsonl(const std::string& path, const std::vector<models::KvOperation>& history, std::string* err) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  bool ok = f != nullptr;
  if (!ok) *err = std::strerror(errno);
  if (ok) ok = models::WriteHistoryJsonl(history, f, err);
  if (f != nullptr && std::fclose(f) != 0 && ok) {
    ok = false;
    *err = std::strerror(errno);
  }
  return ok;
}

// Reduces a history found not linearizable to a smallest part that still is not and, when
// that drops any operation, writes it beside the page (".min.jsonl" and ".min.html" for
// ".html") and prints one line naming it.
void WriteMinimized(const std::string& vispath, const std::vector<models::KvOperation>& history,
                    const std::vector<linearizability::Annotation>& annotations) {
  models::MinimizeOptions options;
  options.total = kMinimizeTime;
  models::Minimized m = models::MinimizeHistory(history, options);
  if (m.history.size() >= history.size()) return;
  std::string base = HistoryPath(vispath);
  base.resize(base.size() - std::string_view(".jsonl").size());
  const std::string jsonl = base + ".min.jsonl", page = base + ".min.html";
  std::string err;
  bool ok = WriteJsonl(jsonl, m.history, &err);
  if (ok) {
    std::FILE* f = std::fopen(page.c_str(), "w");
    tester::AttachNotes(&m.info, annotations);
    tester::AttachTimeline(&m.info);
    ok = f != nullptr && linearizability::Visualize(m.info, f, &err);
    if (f == nullptr) err = std::strerror(errno);
    if (f != nullptr && std::fclose(f) != 0 && ok) {
      ok = false;
      err = std::strerror(errno);
    }
  }
  if (ok) {
    fmt::print("info: the smallest part of the history that is not linearizable, {} of {} operations{}: {}\n",
               m.history.size(), history.size(), m.minimal ? "" : " (not minimal: its time ran out)", page);
  } else {
    fmt::print("info: failed to write the smallest part of the history to {} ({})\n", base + ".min.*", err);
  }
  std::fflush(stdout);
}

void WriteHistory(const std::string& vispath, const std::vector<models::KvOperation>& history) {
  std::string path = HistoryPath(vispath);
  std::string err;
  if (WriteJsonl(path, history, &err)) {
    fmt::print("info: wrote history to {}\n", path);
  } else {
    fmt::print("info: failed to write history to {} ({})\n", path, err);
  }
  std::fflush(stdout);
}

}  // namespace

void checkLinearizable(OpLog& opLog, const std::vector<linearizability::Annotation>& annotations,
                       util::Duration nsec) {
  std::string enabled = Getenv("VIS_ENABLE");
  std::string fpath = Getenv("VIS_FILE");
  std::vector<models::KvOperation> history = opLog.Read();
  // The page is drawn only for a history that is not linearizable, unless every check writes
  // one or none does: only then is what it draws described.
  const linearizability::Detail detail = enabled == "always"  ? linearizability::Detail::kAll
                                         : enabled == "never" ? linearizability::Detail::kIllegalOnly
                                                              : linearizability::Detail::kAllIfIllegal;
  auto [res, info] = linearizability::CheckOperationsVerbose(models::GetKvModel(), history,
                                                             linearizability::CheckLimits{nsec}, detail);
  if (res == linearizability::CheckResult::kIllegal) {
    // The rule first, then what the servers did; the files it wrote after.
    const std::string message = "history is not linearizable";
    std::string keys;
    for (const linearizability::PartitionInfo& p : info.Partitions()) {
      if (p.Result == linearizability::CheckResult::kIllegal) keys += (keys.empty() ? "" : ", ") + p.Name;
    }
    fmt::print("Fatal: {}{} ({} operations checked)\n{}", message, keys.empty() ? "" : ": " + keys,
               history.size(), tester::TimelineText({}, message));
    std::fflush(stdout);
    std::string path;
    if (WriteVisualization(fpath, enabled, std::move(info), annotations, &path) && enabled != "never") {
      WriteHistory(path, history);
      WriteMinimized(path, history, annotations);
    }
    tester::FailNow(message, /*printed=*/true);
  }
  if (res == linearizability::CheckResult::kUnknown) {
    fmt::print("info: linearizability check timed out, assuming history is ok\n");
    std::fflush(stdout);
  }
  if (enabled == "always") {
    std::string path;
    WriteVisualization(fpath, enabled, std::move(info), annotations, &path);
  }
}

void Test::CheckLinearizable() { CheckLinearizableT(util::seconds(1)); }

void Test::CheckLinearizableT(util::Duration nsec) {
  std::vector<linearizability::Annotation> annotations = cfg_->RetrieveAnnotations();
  checkLinearizable(*oplog_, annotations, nsec);
}

}  // namespace kvtest
