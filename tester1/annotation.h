// The process-wide annotation store: timed notes drawn next to a scenario's operation history
// by the history visualizer, written as an HTML page at a scenario's end or on an interrupt.
#ifndef TESTER1_ANNOTATION_H_
#define TESTER1_ANNOTATION_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linearizability/linearizability.h"
#include "util/mutex.h"

namespace tester {

// An annotation that is still open.
struct Continuous {
  int64_t start = 0;  // nanoseconds since the Unix epoch
  std::string desp;
  std::string details;
  std::string bgcolor;
};

// The store. Exactly one per process (TheAnnotation); thread-safe. At the end of every
// scenario, and when the process is interrupted, the store is either discarded or written as an
// HTML page, depending on whether the scenario failed and on VIS_ENABLE ("always", "never",
// anything else: only on failure) and VIS_FILE (the file to write; a new "history-*.html" in
// the temporary directory when unset or empty).
//
// A page that a linearizability check of the scenario wrote is not replaced at the end: the
// notes made after the check are drawn on it, rewritten with the same history, so that the
// page of a failed check keeps its operations and verdict and still shows what the harness
// did afterwards.
//
// The store is made at process start, together with a thread that waits for the interrupt
// signal: on SIGINT it writes the store out (if enabled) and ends the process with status 1.
class Annotation {
 public:
  Annotation() = default;
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  // A note at one instant (lane 0).
  void annotatePoint(const std::string& tag, const std::string& desp, const std::string& details,
                     const std::string& bgcolor) EXCLUDES(mu_);
  // Opens (or re-opens) the continuous annotation of a tag.
  void annotateContinuousStart(const std::string& tag, const std::string& desp, const std::string& details,
                               const std::string& bgcolor) EXCLUDES(mu_);
  // Closes the continuous annotation of a tag, which becomes an ordinary record ending now; an
  // unknown tag is ignored.
  void annotateContinuousEnd(const std::string& tag) EXCLUDES(mu_);

  // Takes everything out of the store; still open annotations end now.
  std::vector<linearizability::Annotation> retrieve() EXCLUDES(mu_);
  // Discards everything in the store.
  void clear() EXCLUDES(mu_);
  // At the end of a scenario or on interrupt: discards the store, or writes it out (with a
  // closing "$ Test Info" note carrying `end`) when VIS_ENABLE says so and it is not empty.
  // If a check of the scenario wrote a page (checkWrotePage), that page is rewritten with its
  // history and every note of the scenario; otherwise the notes get a page of their own, by
  // the VIS_FILE rule, which shows no verdict. Either way the store forgets the scenario.
  void cleanup(bool failed, const std::string& end) EXCLUDES(mu_);

  // Records that a linearizability check of the running scenario wrote the page at path for
  // the history in info (its annotations are not used again). The latest such page is the
  // one cleanup rewrites.
  void checkWrotePage(const std::string& path, linearizability::LinearizationInfo info) EXCLUDES(mu_);

  // Where the running scenario's client history comes from: a page the scenario writes
  // without a check of its own (after a failure of another kind, or a time-out) draws the
  // operations history() gives, unchecked. Forgotten at cleanup.
  void setHistory(std::function<linearizability::LinearizationInfo()> history) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::vector<linearizability::Annotation> annotations_ GUARDED_BY(mu_);
  std::map<std::string, Continuous> continuous_ GUARDED_BY(mu_);
  // Every note retrieve() handed out since the last cleanup or clear, in order.
  std::vector<linearizability::Annotation> handed_out_ GUARDED_BY(mu_);
  // The latest page a check wrote since then, and its file; null and empty if none.
  std::shared_ptr<const linearizability::LinearizationInfo> checked_page_ GUARDED_BY(mu_);
  std::string checked_page_path_ GUARDED_BY(mu_);
  std::function<linearizability::LinearizationInfo()> history_ GUARDED_BY(mu_);
};

// Adds the harness's notes to a page's info, each in the lane of what it shows, and names
// the lanes: partitions (layouts, heals, the partitioners' lives), servers (down, restarted,
// cut off or reconnected alone), network (its modes), client phases, and the scenario's end.
// Notes of any other kind share a lane of their own.
void AttachNotes(linearizability::LinearizationInfo* info, std::vector<linearizability::Annotation> notes);
// Adds the running scenario's timeline (CurrentTimeline) to a page's info: a lane for its
// failures and one per server (Timeline::PageNotes), after the notes' lanes, and the moment of
// its first failure. Nothing without a timeline.
void AttachTimeline(linearizability::LinearizationInfo* info);

// The process-wide store.
Annotation& TheAnnotation();

// Wall-clock nanoseconds since the Unix epoch.
int64_t timestamp();

// Subscribes to SIGINT and starts the interrupt thread (done once, at process start).
void captureSignal();

// Makes sure the store and its interrupt thread exist; returns the store. Anything that uses
// the harness calls it, which also keeps this file in every program that links the harness.
Annotation& EnsureAnnotation();

// Opens a visualization file by the VIS_FILE rule, given VIS_FILE's value: empty, a new
// "history-*.html" in the temporary directory; else that path, created with mode 0644 if
// absent and truncated. On success returns the open file and sets *name (the temporary file's
// full path, or the path given); on failure returns null and sets *error. Shared with the
// linearizability check.
std::FILE* OpenVisualizationFile(const std::string& vis_file, std::string* name, std::string* error);

}  // namespace tester

#endif  // TESTER1_ANNOTATION_H_
