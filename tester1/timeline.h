// The timeline of a scenario: what its servers did, as seen from outside them (the network,
// the harness, a poll of the peers), kept raw and put into words only when a failure or the
// history page shows it.
#ifndef TESTER1_TIMELINE_H_
#define TESTER1_TIMELINE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "labrpc/labrpc.h"
#include "linearizability/linearizability.h"
#include "tester1/srv.h"
#include "util/clock.h"
#include "util/thread_annotations.h"

namespace tester {

// The timeline's lock. It is held only for a few copies, never across a wait, so a plain lock
// serves; unlike util::Mutex it is no scheduling point of a simulated run, so recording leaves
// every schedule as it was without a timeline.
class CAPABILITY("mutex") QuietMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};
class SCOPED_CAPABILITY QuietLock {
 public:
  explicit QuietLock(QuietMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~QuietLock() RELEASE() { mu_->Unlock(); }
  QuietLock(const QuietLock&) = delete;
  QuietLock& operator=(const QuietLock&) = delete;

 private:
  QuietMutex* const mu_;
};

// A scenario's timeline keeps its latest kTimelineEvents events, and drops the oldest sooner
// while the messages it holds take more than kTimelineMessageBytes.
inline constexpr size_t kTimelineEvents = 4096;
inline constexpr size_t kTimelineMessageBytes = size_t{16} << 20;
// How many lines of events a failure shows.
inline constexpr size_t kTimelineLines = 40;

// What a watcher outside a server saw of its peer at one look.
struct PeerView {
  int64_t term = 0;
  bool leader = false;
  // From the server's saved state; known is false when it was not read.
  bool known = false;
  int64_t votedFor = -1;
  int64_t lastIndex = 0;  // the index of the last entry of its log
  int64_t lastTerm = 0;   // and its term
  int64_t snapshotIndex = 0;
  int64_t applied = 0;  // the last index its service was given (command or snapshot)

  bool operator==(const PeerView&) const = default;
};

// One call in a few words, as a describer gives it.
struct CallWords {
  std::string method;   // short: "AE"
  std::string request;  // "t3 p12/3 +2 c10"
  std::string reply;    // "ok", "no: t4"; empty when there was no reply to describe
  int64_t term = -1;    // the request's term, when it has one
};

// Turns the encoded request (and reply, when there is one) of a call to a method of one
// service into words. Must accept any bytes.
using CallDescriber =
    std::function<CallWords(std::string_view method, std::string_view args, const std::string* reply)>;

// Registers the describer of the calls to service svc ("Raft"), with a one-line legend of
// its words. Process-wide; call it before scenarios run (a later one for svc replaces it).
void RegisterCallDescriber(const std::string& svc, CallDescriber describe, std::string legend);

// The timeline of one scenario. Three watchers feed it: the network (every call between two
// servers, what the network did to it, and the reply), the harness (starts, crashes, cuts,
// partitions, the network's modes) and whoever polls the servers' peers (role, term, vote, log
// end and applied index, through PeerView). It keeps the latest kTimelineEvents events, raw: a
// call is kept as its encoded request and reply, and turned into words only when the timeline
// is shown, by the describer registered for its service. So recording costs a copy of each
// message into a slot that events take in turn, and nothing more.
//
// A failure shows it with TimelineText: the last events that concern the servers it names,
// one column per server. The history page of the scenario shows every event kept, in one lane
// per server (PageNotes).
//
// One per scenario, made by its configuration (Config::MakeConfig) and current until the next
// one is made. Thread-safe.
class Timeline final : public labrpc::CallObserver {
 public:
  Timeline();
  ~Timeline() override;
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // The harness's side.
  // endNames[j] is server `from` of group gid's end to server j: calls on it are kept.
  void NameEnds(Tgid gid, int from, const std::vector<std::string>& endNames) EXCLUDES(mu_);
  // A harness event of one server (server >= 0) or of the whole group (server < 0).
  void Note(Tgid gid, int server, std::string text) EXCLUDES(mu_);
  // An instance of server started; returns its number (1 for the first).
  int Started(Tgid gid, int server) EXCLUDES(mu_);
  // What a look at server's peer saw; kept only when it differs from the last look.
  void Saw(Tgid gid, int server, const PeerView& view) EXCLUDES(mu_);
  // The moment a failure was reported, and the rule it names.
  void MarkFailure(std::string what) EXCLUDES(mu_);

  // The network's side: only calls on named ends are kept.
  uint64_t Sent(const std::shared_ptr<const labrpc::ReqMsg>& req, const std::string& servername) override
      EXCLUDES(mu_);
  void Ended(uint64_t token, const labrpc::CallEnd& end) override EXCLUDES(mu_);

  // The last `lines` lines of events that concern the listed servers of group gid (every
  // server of the group seen when the list is empty), one column per server.
  std::string Text(Tgid gid, const std::vector<int>& servers, size_t lines = kTimelineLines) const
      EXCLUDES(mu_);
  // Every event kept, as notes for the history page: one lane per server, numbered from
  // lane0 up, named in *names; a failure's moment in lane0 - 1.
  std::vector<linearizability::Annotation> PageNotes(int lane0, std::map<int, std::string>* names) const
      EXCLUDES(mu_);
  // When the first failure was marked (wall-clock nanoseconds), and its words; 0 if none.
  std::pair<int64_t, std::string> FailureMoment() const EXCLUDES(mu_);

  // How many events were dropped to keep the bounds, and how many are kept.
  uint64_t Dropped() const EXCLUDES(mu_);
  size_t Kept() const EXCLUDES(mu_);

  struct Event;  // defined in timeline.cc

 private:
  class Ring;
  struct EndOf {
    Tgid gid = 0;
    int from = 0;
    int to = 0;
  };
  // The slot of a new event (dropping the oldest if every slot is taken), to be filled, then
  // counted with added(), which drops the oldest while the messages take too much.
  Event& add(uint8_t kind, util::TimePoint at) REQUIRES(mu_);
  void added(const Event& e) REQUIRES(mu_);
  void dropOldest() REQUIRES(mu_);
  int64_t wallOf(util::TimePoint t) const { return wall0_ + (t - now0_).count(); }

  // Constant after construction.
  const util::TimePoint now0_;
  const int64_t wall0_;

  mutable QuietMutex mu_;
  std::unordered_map<std::string, EndOf> ends_ GUARDED_BY(mu_);
  std::vector<std::string> methods_ GUARDED_BY(mu_);  // "Raft.AppendEntries", by Event::method
  const std::unique_ptr<Ring> events_ PT_GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // of the messages and texts of the events kept
  std::map<std::pair<Tgid, int>, int> instances_ GUARDED_BY(mu_);
  std::map<std::pair<Tgid, int>, PeerView> views_ GUARDED_BY(mu_);
};

// False when the program runs with --no-timeline.
bool TimelineEnabled();

// The timeline of the running (or last) scenario; null before the first, or without one.
std::shared_ptr<Timeline> CurrentTimeline();
// Makes a fresh timeline current (null with --no-timeline) and returns it. MakeConfig does.
std::shared_ptr<Timeline> BeginTimeline();

// What every failure shows: marks the failure (its rule, in a few words) on the current
// timeline and returns the last events that concern the listed servers of group gid (every
// server when the list is empty), one column per server, as lines of text ending in a
// newline; "" without a timeline.
std::string TimelineText(const std::vector<int>& servers, const std::string& failure, Tgid gid = 0);

}  // namespace tester

#endif  // TESTER1_TIMELINE_H_
