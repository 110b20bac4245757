/*
 * Records what the servers of a scenario did in a bounded ring of raw events, and puts them into
 * words only when someone reads them. Recording methods take mu_, fill a slot from add() and pass
 * it to added(), which keeps the byte count and drops old events. A call is stored in two steps:
 * Sent() returns a token, and Ended() uses it to find the event again and append the reply. Text()
 * lays the events out as columns for a failure, PageNotes() as lanes for the history page, and
 * both word calls through the process-wide registry of describers. A second global holds the
 * current timeline, which BeginTimeline() replaces.
 */
#include "tester1/timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "util/flags.h"

namespace tester {

namespace {

std::atomic<bool>* const noTimeline =
    util::DefineBoolFlag("no-timeline", false, "record no timeline of the servers (shown at a failure)");

// The widest a column of the text may grow; longer words are cut.
constexpr size_t kMaxColumn = 38;
// The width of the legend's lines.
constexpr size_t kLegendWidth = 110;

struct Describer {
  CallDescriber describe;
  std::string legend;
};

QuietMutex describersMu;
// Built on first use, so a registration during static initialization does not depend on the order
// in which files are initialized. Hold describersMu for as long as the returned reference is used.
std::map<std::string, Describer>& Describers() {
  static auto* d = new std::map<std::string, Describer>;  // never destroyed: used until exit
  return *d;
}

QuietMutex currentMu;
// Holds null until BeginTimeline stores a timeline. Hold currentMu while using the reference;
// callers outside get a copy of the pointer.
std::shared_ptr<Timeline>& Current() {
  static auto* t = new std::shared_ptr<Timeline>;
  return *t;
}

// The bits of PeerView a look changed.
enum : uint8_t {
  kTermBit = 1,
  kLeaderBit = 2,
  kVoteBit = 4,
  kLogBit = 8,
  kSnapshotBit = 16,
  kAppliedBit = 32,
  // The sum of the bits above (1+2+4+8+16+32); a new bit must be added here too, or a first look
  // would leave it out.
  kAllBits = 63,
};

// The saved-state fields count only when the new look read them. A first look with known set marks
// vote, log and snapshot even if they equal the defaults, because nothing had been told about them
// before.
uint8_t Changed(const PeerView& was, const PeerView& now) {
  uint8_t m = 0;
  if (was.term != now.term) m |= kTermBit;
  if (was.leader != now.leader) m |= kLeaderBit;
  if (now.known && (!was.known || was.votedFor != now.votedFor)) m |= kVoteBit;
  if (now.known && (!was.known || was.lastIndex != now.lastIndex || was.lastTerm != now.lastTerm))
    m |= kLogBit;
  if (now.known && (!was.known || was.snapshotIndex != now.snapshotIndex)) m |= kSnapshotBit;
  if (was.applied != now.applied) m |= kAppliedBit;
  return m;
}

// Words only the changed parts. A change of leadership already names the term, so the term bit is
// then not told separately: term 5, leader and applied 12 with bits 1+2+32 give "LEADER t5 ap 12".
std::string PeerText(const PeerView& v, uint8_t changed) {
  std::string out;
  auto add = [&out](const std::string& s) {
    if (!out.empty()) out += ' ';
    out += s;
  };
  if (changed & kLeaderBit) {
    add(v.leader ? fmt::format("LEADER t{}", v.term) : fmt::format("not leader t{}", v.term));
  } else if (changed & kTermBit) {
    add(fmt::format("term {}", v.term));
  }
  if (v.known) {
    if (changed & kVoteBit) add(v.votedFor < 0 ? "vote -" : fmt::format("vote {}", v.votedFor));
    if (changed & kLogBit) add(fmt::format("log {}/t{}", v.lastIndex, v.lastTerm));
    if ((changed & kSnapshotBit) && v.snapshotIndex > 0) add(fmt::format("snap {}", v.snapshotIndex));
  }
  if (changed & kAppliedBit) add(fmt::format("ap {}", v.applied));
  return out;
}

// Whole milliseconds are taken first, so 900 microseconds read "0ms"; 999 ms stay "999ms" and 1234
// ms become "1.2s".
std::string FormatMs(util::Duration d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms >= 1000 ? fmt::format("{:.1f}s", static_cast<double>(ms) / 1000) : fmt::format("{}ms", ms);
}

}  // namespace

// One struct serves every kind, so that a ring slot can be reused for whichever event comes next.
// A field marked with a kind has meaning for that kind only and keeps its default in the others.
struct Timeline::Event {
  enum Kind : uint8_t { kNote, kStart, kPeer, kCall, kFailure };
  Kind kind = kNote;
  uint8_t changed = 0;  // kPeer
  uint16_t method = 0;  // kCall: its index in methods_
  int instance = 0;     // kStart
  util::TimePoint at;
  Tgid gid = 0;
  int server = -1;   // the server concerned (a call's caller); -1: the whole group
  int to = -1;       // a call's callee
  std::string text;  // kNote, kFailure
  PeerView view;     // kPeer
  // kCall: its encoded request, then its encoded reply once one came (replied).
  std::string message;
  // Where the request ends and the reply begins in message: with 20 bytes of request and 8 of
  // reply, args() is bytes 0 to 19 and reply() the rest.
  size_t argsSize = 0;
  bool ended = false;
  bool replied = false;
  labrpc::Fate fate = labrpc::Fate::kReplied;
  util::TimePoint endedAt;
  util::Duration delayed{0};
  util::Duration heldBack{0};

  // What the event counts towards bytes_. It must give the same number when the event is dropped
  // as was added for it, so whatever lengthens message or text has to adjust bytes_ as well.
  size_t bytes() const { return message.size() + text.size(); }
  // A view into message, valid only while mu_ is held: a reply appended later may move the buffer,
  // and the slot may be taken by another event.
  std::string_view args() const { return std::string_view(message).substr(0, argsSize); }
  // The reply, when one came back.
  std::optional<std::string> reply() const {
    // An empty reply that did arrive comes back as an empty string, not as nullopt, so readers can
    // tell it from no reply.
    if (!ended || !replied) return std::nullopt;
    return message.substr(argsSize);
  }
  // Ready for another event: every field as new, but the strings keep their buffers unless
  // those are large, so that a slot taken again and again allocates nothing.
  void Reset() {
    // bytes() does not count spare capacity, so this limit is what bounds it: a slot just reset
    // holds at most about 1 KiB in each of its two strings.
    constexpr size_t kKeptCapacity = 1024;
    // The strings are moved out first because the assignment below replaces every field, and their
    // buffers with them.
    std::string m = std::move(message), t = std::move(text);
    *this = Event();
    m.clear();
    t.clear();
    if (m.capacity() <= kKeptCapacity) message = std::move(m);
    if (t.capacity() <= kKeptCapacity) text = std::move(t);
  }
};

// The events kept: the numbers first() to next() - 1, in kTimelineEvents slots taken in turn.
class Timeline::Ring {
 public:
  uint64_t first() const { return first_; }
  uint64_t next() const { return next_; }
  size_t size() const { return static_cast<size_t>(next_ - first_); }
  const Event& front() const { return at(first_); }
  // Event n lives in slot n modulo 4096, so event 5000 is in slot 904. The slot is not checked to
  // still hold n; the caller must know that first() <= n < next().
  Event& at(uint64_t n) { return slots_[n % kTimelineEvents]; }
  const Event& at(uint64_t n) const { return slots_[n % kTimelineEvents]; }
  // The slot of event next(), as new. REQUIRES: size() < kTimelineEvents.
  Event& Add() {
    // While the vector grows, the new slot's index equals next_, since each Add appended exactly
    // one. Growing may move the slots, so a reference to an event must not be held across another
    // Add.
    if (slots_.size() < kTimelineEvents) slots_.emplace_back();
    Event& e = at(next_++);
    e.Reset();
    return e;
  }
  // Only the number moves on; the slot keeps its contents and buffers until Add takes it again.
  // REQUIRES: size() > 0.
  void PopFront() { ++first_; }

  // Just enough for a range-for loop. It walks event numbers, not slots, so events come oldest
  // first even after the numbers have wrapped around the slots.
  struct Iterator {
    const Ring* ring;
    uint64_t n;
    const Event& operator*() const { return ring->at(n); }
    Iterator& operator++() {
      ++n;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return n != o.n; }
  };
  Iterator begin() const { return {this, first_}; }
  Iterator end() const { return {this, next_}; }

 private:
  std::vector<Event> slots_;  // grown to kTimelineEvents, then reused
  uint64_t first_ = 0;
  uint64_t next_ = 0;
};

void RegisterCallDescriber(const std::string& svc, CallDescriber describe, std::string legend) {
  QuietLock l(&describersMu);
  Describers()[svc] = Describer{std::move(describe), std::move(legend)};
}

// The two clocks are read together so that wallOf() can turn a later time point into wall-clock
// time by adding its distance from now0_.
Timeline::Timeline() : now0_(util::Now()), wall0_(util::WallNanos()), events_(std::make_unique<Ring>()) {}
// Defined here, where Ring is a complete type, as the unique_ptr to it needs for deletion.
Timeline::~Timeline() = default;

Timeline::Event& Timeline::add(uint8_t kind, util::TimePoint at) {
  // Room is made before Add, which needs a free slot. The slot comes back reset, so it adds
  // nothing to bytes_ until added() counts it.
  if (events_->size() == kTimelineEvents) dropOldest();
  Event& e = events_->Add();
  e.kind = static_cast<Event::Kind>(kind);
  e.at = at;
  return e;
}

// Call it once the event's strings are filled, as they are measured here. The newest event is kept
// even if it alone exceeds the limit, so e stays valid for the caller and Sent() can return its
// number.
void Timeline::added(const Event& e) {
  bytes_ += e.bytes();
  while (bytes_ > kTimelineMessageBytes && events_->size() > 1) dropOldest();
}

void Timeline::dropOldest() {
  // The size is taken off before PopFront, while front() is still the event being dropped.
  bytes_ -= events_->front().bytes();
  events_->PopFront();
}

void Timeline::NameEnds(Tgid gid, int from, const std::vector<std::string>& endNames) {
  QuietLock l(&mu_);
  // Names given earlier stay in the map, so calls on an older end are still recorded; giving the
  // same name again replaces its entry.
  for (size_t j = 0; j < endNames.size(); j++) ends_[endNames[j]] = EndOf{gid, from, static_cast<int>(j)};
}

void Timeline::Note(Tgid gid, int server, std::string text) {
  const util::TimePoint now = util::Now();
  QuietLock l(&mu_);
  Event& e = add(Event::kNote, now);
  e.gid = gid;
  e.server = server;
  e.text = std::move(text);
  added(e);
}

int Timeline::Started(Tgid gid, int server) {
  const util::TimePoint now = util::Now();
  QuietLock l(&mu_);
  // A missing entry starts at 0, so the first start yields 1. These counts outlive the events
  // dropped from the ring, which is why Text() and PageNotes() take their servers from here.
  const int n = ++instances_[{gid, server}];
  views_.erase({gid, server});  // the new instance's first look is told in full
  Event& e = add(Event::kStart, now);
  e.gid = gid;
  e.server = server;
  e.instance = n;
  added(e);
  return n;
}

void Timeline::Saw(Tgid gid, int server, const PeerView& view) {
  QuietLock l(&mu_);
  // A server's first look, or its first after a start, inserts the view as it is and is told with
  // every bit set; later ones are compared with the entry found.
  auto [it, fresh] = views_.try_emplace({gid, server}, view);
  uint8_t changed = kAllBits;
  if (!fresh) {
    changed = Changed(it->second, view);
    if (changed == 0) return;
    // Without this merge, a look that could not read the saved state would reset known, and the
    // next one that could would report an unchanged vote, log and snapshot as new.
    PeerView merged = view;
    if (!view.known) {  // what the saved state said stays what was last read
      merged.known = it->second.known;
      merged.votedFor = it->second.votedFor;
      merged.lastIndex = it->second.lastIndex;
      merged.lastTerm = it->second.lastTerm;
      merged.snapshotIndex = it->second.snapshotIndex;
    }
    it->second = merged;
  }
  Event& e = add(Event::kPeer, util::Now());
  e.gid = gid;
  e.server = server;
  // Takes the merged view, so the event also carries the saved state last read, even when this
  // look did not read it.
  e.view = it->second;
  e.changed = changed;
  added(e);
}

void Timeline::MarkFailure(std::string what) {
  const util::TimePoint now = util::Now();
  QuietLock l(&mu_);
  Event& e = add(Event::kFailure, now);
  e.text = std::move(what);
  added(e);
}

uint64_t Timeline::Sent(const std::shared_ptr<const labrpc::ReqMsg>& req, const std::string& /*servername*/) {
  const util::TimePoint now = util::Now();
  QuietLock l(&mu_);
  auto end = ends_.find(req->endname);
  if (end == ends_.end()) return 0;  // not between two servers
  size_t method = 0;
  while (method < methods_.size() && methods_[method] != req->svcMeth) ++method;
  if (method == methods_.size()) methods_.push_back(req->svcMeth);
  Event& e = add(Event::kCall, now);
  e.gid = end->second.gid;
  e.server = end->second.from;
  e.to = end->second.to;
  e.method = static_cast<uint16_t>(method);
  // Copied into the slot's string, which reuses its buffer when that is large enough; the event
  // may outlive the request.
  e.message.assign(req->args);
  e.argsSize = req->args.size();
  added(e);
  return events_->next();  // the event's number plus one
}

void Timeline::Ended(uint64_t token, const labrpc::CallEnd& end) {
  const util::TimePoint now = util::Now();
  QuietLock l(&mu_);
  // Event numbers are not reused, so a token whose event was dropped cannot reach the event now in
  // that slot. REQUIRES: token is not 0, since 0 - 1 wraps to the largest number and passes this
  // test.
  if (token - 1 < events_->first()) return;  // dropped meanwhile
  Event& e = events_->at(token - 1);
  e.ended = true;
  e.endedAt = now;
  e.fate = end.fate;
  e.delayed = end.delayed;
  e.heldBack = end.heldBack;
  if (end.reply != nullptr) {
    e.replied = true;
    e.message.append(*end.reply);
    // Counted here because added() ran before the reply came; otherwise dropOldest() would
    // subtract more than was added and bytes_ would wrap. Nothing is dropped here: the next
    // added() enforces the limit.
    bytes_ += end.reply->size();
  }
}

uint64_t Timeline::Dropped() const {
  QuietLock l(&mu_);
  // Numbers start at 0 and each drop advances first() by one, so the oldest number kept is also
  // the count of those dropped.
  return events_->first();
}

size_t Timeline::Kept() const {
  QuietLock l(&mu_);
  return events_->size();
}

std::pair<int64_t, std::string> Timeline::FailureMoment() const {
  QuietLock l(&mu_);
  // Goes from the oldest event on, so the earliest failure still in the ring wins over later ones.
  for (const Event& e : *events_) {
    if (e.kind == Event::kFailure) return {wallOf(e.at), e.text};
  }
  return {0, ""};
}

namespace {

// One event in words: where it goes and what it says.
struct Line {
  util::TimePoint at;
  int column = -1;          // -1: across every column (a group-wide note, a failure)
  std::string key;          // what merges with a neighbour: the words without the other server
  std::string prefix;       // "AE>" or "AE<"
  std::vector<int> others;  // the other servers of calls merged into the line
  std::string rest;         // " t3 p12/3 ok"
  int repeats = 1;
  int peers = 0;  // how many other servers the group has
  std::string text() const {
    std::vector<int> sorted = others;
    std::sort(sorted.begin(), sorted.end());
    std::string s = prefix;
    // With three servers peers is 2, so a line to servers 1 and 2 reads "AE>all". In a group of
    // two the number is kept, since "all" would say less.
    if (peers > 1 && static_cast<int>(sorted.size()) == peers) {
      s += "all";
    } else {
      for (size_t k = 0; k < sorted.size(); k++) s += (k > 0 ? "," : "") + std::to_string(sorted[k]);
    }
    s += rest;
    if (repeats > 1) s += fmt::format(" x{}", repeats);
    return s;
  }
};

// text in lines of at most width characters (a longer word stands alone), each ending in a
// newline.
std::string Wrapped(const std::string& text, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word. An empty line takes its word whatever the length, so a
    // word wider than the line is neither cut nor preceded by a blank line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

std::string Cut(const std::string& s, size_t width) {
  if (s.size() <= width) return s;
  // The mark takes the place of the last character, so the result is exactly width bytes: 40 bytes
  // cut to 38 are the first 37 and "~". REQUIRES: width > 0.
  return s.substr(0, width - 1) + "~";
}

CallWords Describe(const std::string& svcMeth, std::string_view args, const std::string* reply,
                   std::string* legendOf) {
  auto dot = svcMeth.rfind('.');
  // Splits at the last dot: "Raft.AppendEntries" gives "Raft" and "AppendEntries". Without a dot
  // the whole name serves as both.
  const std::string svc = dot == std::string::npos ? svcMeth : svcMeth.substr(0, dot);
  const std::string meth = dot == std::string::npos ? svcMeth : svcMeth.substr(dot + 1);
  CallDescriber d;
  {
    QuietLock l(&describersMu);
    auto it = Describers().find(svc);
    if (it != Describers().end()) {
      d = it->second.describe;
      if (legendOf != nullptr) *legendOf = it->second.legend;
    }
  }
  // Runs on a copy, after describersMu is released. Text() and PageNotes() still hold the
  // timeline's mu_ here, so a describer must not call into that timeline: the lock is not
  // recursive and would deadlock.
  if (d) return d(meth, args, reply);
  return CallWords{meth, "", reply != nullptr ? "ok" : ""};
}

// What befell a call, after its reply's words.
std::string Outcome(const labrpc::Fate fate, bool ended, const CallWords& w, util::Duration heldBack) {
  // Tested first because an event's fate defaults to kReplied, which would make a call still under
  // way read "ok".
  if (!ended) return "...";
  switch (fate) {
    case labrpc::Fate::kReplied: {
      std::string s = w.reply.empty() ? "ok" : w.reply;
      if (heldBack > util::Duration(0)) s += " (held " + FormatMs(heldBack) + ")";
      return s;
    }
    case labrpc::Fate::kCut:
      return "CUT";
    case labrpc::Fate::kDown:
      return "DOWN";
    case labrpc::Fate::kRequestLost:
      return "LOST";
    case labrpc::Fate::kServerDied:
      return "DIED";
    case labrpc::Fate::kReplyLost:
      return "REPLY LOST";
    case labrpc::Fate::kRepliesCut:
      return "ONE-WAY";
    case labrpc::Fate::kReplayed:
      return "REPLAYED";
    case labrpc::Fate::kShutDown:
      return "SHUT";
  }
  return "?";
}

}  // namespace

// Works in stages: under the lock, events become Lines; then, on local copies without the lock,
// calls of one round are merged, repeats folded, lines of one instant joined into rows, and the
// last max_lines rows printed.
std::string Timeline::Text(Tgid gid, const std::vector<int>& servers_in, size_t max_lines) const {
  std::vector<int> servers = servers_in;
  std::vector<Line> lines;
  std::map<std::string, std::string> legends;  // by service
  size_t kept;
  uint64_t dropped;
  {
    QuietLock l(&mu_);
    kept = events_->size();
    dropped = events_->first();
    if (servers.empty()) {
      for (const auto& [key, n] : instances_) {
        if (key.first == gid) servers.push_back(key.second);
      }
    }
    // Sorted and without duplicates, so that each server has one column and columns run in index
    // order whatever the caller passed.
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    int groupSize = 0;
    for (const auto& [key, n] : instances_) {
      // The group's size is inferred from the highest index started, and all instances count, not
      // just the listed servers; "all" thus means the whole group.
      if (key.first == gid) groupSize = std::max(groupSize, key.second + 1);
    }
    auto column = [&servers](int s) {
      auto it = std::find(servers.begin(), servers.end(), s);
      return it == servers.end() ? -1 : static_cast<int>(it - servers.begin());
    };
    for (const Event& e : *events_) {
      // A failure is recorded without a group, so it passes the filter for any gid.
      if (e.kind != Event::kFailure && e.gid != gid) continue;
      Line line;
      line.at = e.at;
      switch (e.kind) {
        case Event::kFailure:
          line.rest = "!! " + e.text;
          break;
        case Event::kNote:
          if (e.server < 0) {
            line.rest = "== " + e.text;
          } else {
            if ((line.column = column(e.server)) < 0) continue;
            line.rest = e.text;
          }
          break;
        case Event::kStart:
          if ((line.column = column(e.server)) < 0) continue;
          line.rest = fmt::format("start #{}", e.instance);
          break;
        case Event::kPeer:
          if ((line.column = column(e.server)) < 0) continue;
          line.rest = PeerText(e.view, e.changed);
          break;
        case Event::kCall: {
          const int from = column(e.server), to = column(e.to);
          // One listed end is enough. A call between two listed servers appears once, in the
          // caller's column; it goes to the callee's as "AE<" only when the caller is not listed.
          if (from < 0 && to < 0) continue;
          std::string legend;
          const std::string& m = methods_[e.method];
          const std::optional<std::string> reply = e.reply();
          CallWords w = Describe(m, e.args(), reply ? &*reply : nullptr, &legend);
          auto dot = m.rfind('.');
          if (!legend.empty()) legends[m.substr(0, dot)] = legend;
          line.column = from >= 0 ? from : to;
          line.prefix = w.method + (from >= 0 ? ">" : "<");
          line.others = {from >= 0 ? e.to : e.server};
          line.peers = groupSize - 1;
          line.rest =
              (w.request.empty() ? "" : " " + w.request) + " " + Outcome(e.fate, e.ended, w, e.heldBack);
          // Leaves out the other server but includes the outcome, so an answered call and a lost
          // one of the same round stay on separate lines.
          line.key = line.prefix + "|" + line.rest;
          break;
        }
      }
      lines.push_back(std::move(line));
    }
  }
  // Calls that differ only in the other server (a leader's round to its followers) share a
  // line, and so do lines that repeat the one before.
  std::vector<Line> merged;
  for (Line& line : lines) {
    if (!merged.empty()) {
      Line& last = merged.back();
      // Only calls have a key, which makes others[0] valid below. Calls to 1 at 10 ms and to 2 at
      // 12 ms with the same words become "AE>1,2"; the 5 ms run from the first of them. A second
      // call to the same server starts a new line, to be counted as a repeat.
      if (!line.key.empty() && last.key == line.key && last.column == line.column && last.repeats == 1 &&
          (line.at - last.at) < util::milliseconds(5) &&
          std::find(last.others.begin(), last.others.end(), line.others[0]) == last.others.end()) {
        last.others.push_back(line.others[0]);
        continue;
      }
    }
    merged.push_back(std::move(line));
  }
  std::vector<Line> folded;
  for (Line& line : merged) {
    // Runs after the merge so that whole rounds can repeat: heartbeats to all fold into one line
    // with " x5". The line takes the time of the latest repeat.
    if (!folded.empty() && folded.back().column == line.column && folded.back().prefix == line.prefix &&
        folded.back().others == line.others && folded.back().rest == line.rest) {
      folded.back().repeats++;
      folded.back().at = line.at;
      continue;
    }
    folded.push_back(std::move(line));
  }
  // Lines of one instant in different columns share a row (a poll's looks at every server).
  struct Row {
    util::TimePoint at;
    std::vector<std::string> cells;  // by column; empty for a row across the columns
    std::string across;
  };
  std::vector<Row> rows;
  for (const Line& line : folded) {
    const std::string text = line.text();
    // The tests are in order: a row across the columns has no cells, so that must be ruled out
    // before indexing. An occupied cell forces a new row, and the 1 ms counts from the row's first
    // line.
    if (line.column >= 0 && !rows.empty() && !rows.back().cells.empty() &&
        line.at - rows.back().at < util::milliseconds(1) && rows.back().cells[line.column].empty()) {
      rows.back().cells[line.column] = text;
      continue;
    }
    Row row{line.at, {}, ""};
    if (line.column >= 0) {
      row.cells.resize(servers.size());
      row.cells[line.column] = text;
    } else {
      row.across = text;
    }
    rows.push_back(std::move(row));
  }
  const size_t total = rows.size();
  const size_t from = total > max_lines ? total - max_lines : 0;

  std::vector<size_t> width(servers.size(), 0);
  for (size_t c = 0; c < servers.size(); c++) width[c] = fmt::format("server {}", servers[c]).size();
  // Only the rows to be printed set the widths, so a long text in an older row does not widen a
  // column.
  for (size_t k = from; k < total; k++) {
    for (size_t c = 0; c < rows[k].cells.size(); c++) {
      width[c] = std::max(width[c], std::min(kMaxColumn, rows[k].cells[c].size()));
    }
  }
  std::string names;
  for (size_t c = 0; c < servers.size(); c++) names += (c > 0 ? " " : "") + std::to_string(servers[c]);
  std::string out = fmt::format(
      "Timeline of server{} {}{} (seconds since the scenario began; last {} of {} lines; {} events kept, "
      "{} older dropped):\n",
      servers.size() == 1 ? "" : "s", names, gid == 0 ? "" : fmt::format(" of group {}", gid), total - from,
      total, kept, dropped);
  std::string head = "    time";
  for (size_t c = 0; c < servers.size(); c++)
    head += " | " + fmt::format("{:<{}}", fmt::format("server {}", servers[c]), width[c]);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  out += head + "\n";
  for (size_t k = from; k < total; k++) {
    const Row& r = rows[k];
    std::string row = fmt::format("{:8.3f}", std::chrono::duration<double>(r.at - now0_).count());
    if (r.cells.empty()) {
      row += " | " + r.across;
    } else {
      for (size_t c = 0; c < servers.size(); c++)
        row += " | " + fmt::format("{:<{}}", Cut(r.cells[c], kMaxColumn), width[c]);
    }
    // Empty cells at the end are left out.
    for (;;) {
      while (!row.empty() && row.back() == ' ') row.pop_back();
      // Removes one trailing separator per turn: a row ending in "start #1 |      |" loses the
      // last bar, then the one before it, and stops at "start #1". Empty cells before a filled one
      // stay, to keep the columns aligned.
      if (!row.ends_with(" |")) break;
      row.resize(row.size() - 2);
    }
    out += row + "\n";
  }
  std::string legend =
      "Legend: >N to server N (>all: to every other), <N from it, xN N times in a row, ... no answer yet; "
      "LEADER or not as GetState answered; term, vote, log I/tT (last index, its term) as saved; ap I the "
      "last index applied.";
  for (const auto& [svc, text] : legends) legend += " " + text + ".";
  out += Wrapped(legend, kLegendWidth);
  return out;
}

std::vector<linearizability::Annotation> Timeline::PageNotes(int lane0,
                                                             std::map<int, std::string>* names) const {
  std::vector<linearizability::Annotation> notes;
  QuietLock l(&mu_);
  std::map<std::pair<Tgid, int>, int> lanes;
  // Lanes come from the starts and from the events: a server whose start was dropped is in
  // instances_, and one that was noted but not started is found among the events.
  for (const auto& [key, n] : instances_) lanes.emplace(key, 0);
  for (const Event& e : *events_) {
    if (e.server >= 0) lanes.emplace(std::make_pair(e.gid, e.server), 0);
  }
  int next = lane0;
  // The map is ordered by group, then server, so lanes are too. With lane0 = 100 and servers 0 to
  // 2 of one group, they get 100, 101 and 102, and failures get 99.
  for (auto& [key, lane] : lanes) {
    lane = next++;
    (*names)[lane] = key.first == 0 ? fmt::format("server {}", key.second)
                                    : fmt::format("server {}-{}", key.first, key.second);
  }
  (*names)[lane0 - 1] = "failure";
  for (const Event& e : *events_) {
    linearizability::Annotation a;
    // Each note is a point in time; a call sits at the moment it was sent, and its duration
    // appears only in the details.
    a.Start = a.End = wallOf(e.at);
    switch (e.kind) {
      case Event::kFailure:
        a.ClientId = lane0 - 1;
        a.Tag = "failure";
        a.Description = e.text;
        a.Details = e.text;
        a.BackgroundColor = "#EF5350";
        a.TextColor = "#FFFFFF";
        notes.push_back(std::move(a));
        // Goes on to the next event: a failure has server -1 and would otherwise be copied into
        // the lanes of group 0 as a group-wide note.
        continue;
      case Event::kNote:
        a.Tag = "harness";
        a.Description = e.text;
        a.Details = e.server < 0 ? fmt::format("group {}: {}", e.gid, e.text) : e.text;
        a.BackgroundColor = "#FFE0B2";
        break;
      case Event::kStart:
        a.Tag = "start";
        a.Description = fmt::format("start #{}", e.instance);
        a.Details = fmt::format("instance {} of the server started", e.instance);
        a.BackgroundColor = "#80D8FF";
        break;
      case Event::kPeer:
        a.Tag = "peer";
        a.Description = PeerText(e.view, e.changed);
        a.Details = fmt::format(
            "as seen from outside: term {}, {}{}; applied index {}", e.view.term,
            e.view.leader ? "leader" : "not leader",
            e.view.known
                ? fmt::format(", saved vote {}, log up to index {} of term {}, snapshot at {}",
                              e.view.votedFor, e.view.lastIndex, e.view.lastTerm, e.view.snapshotIndex)
                : "",
            e.view.applied);
        a.BackgroundColor = e.view.leader ? "#C8E6C9" : "#ECEFF1";
        break;
      case Event::kCall: {
        const std::string& m = methods_[e.method];
        const std::optional<std::string> reply = e.reply();
        const bool replied = reply.has_value();
        CallWords w = Describe(m, e.args(), reply ? &*reply : nullptr, nullptr);
        a.Tag = m;
        a.Description = w.method + ">" + std::to_string(e.to) + (w.request.empty() ? "" : " " + w.request) +
                        " " + Outcome(e.fate, e.ended, w, e.heldBack);
        a.Details = fmt::format(
            "{} from server {} to server {}: {}; {}", m, e.server, e.to, w.request,
            !e.ended ? "no answer yet"
                     : fmt::format("{} after {}", labrpc::FateName(e.fate), FormatMs(e.endedAt - e.at)));
        if (replied && !w.reply.empty()) a.Details += ": " + w.reply;
        a.BackgroundColor = replied ? "#BBDEFB" : "#FFCDD2";
        break;
      }
    }
    if (e.server < 0) {
      // A group-wide note goes into every lane of its group.
      for (const auto& [key, lane] : lanes) {
        if (key.first != e.gid) continue;
        linearizability::Annotation copy = a;
        copy.ClientId = lane;
        notes.push_back(std::move(copy));
      }
      continue;
    }
    a.ClientId = lanes[{e.gid, e.server}];
    notes.push_back(std::move(a));
  }
  return notes;
}

bool TimelineEnabled() { return !noTimeline->load(); }

// Returns a copy of the pointer, so the caller's timeline lives on even if a new scenario replaces
// it meanwhile.
std::shared_ptr<Timeline> CurrentTimeline() {
  QuietLock l(&currentMu);
  return Current();
}

std::shared_ptr<Timeline> BeginTimeline() {
  // Made before the lock is taken; with the flag set, null is stored, which also takes the
  // previous scenario's timeline out of use.
  std::shared_ptr<Timeline> t = TimelineEnabled() ? std::make_shared<Timeline>() : nullptr;
  QuietLock l(&currentMu);
  Current() = t;
  return t;
}

std::string TimelineText(const std::vector<int>& servers, const std::string& failure, Tgid gid) {
  std::shared_ptr<Timeline> t = CurrentTimeline();
  if (t == nullptr) return "";
  // Marked before the text is made, so that the failure itself is among the lines shown.
  t->MarkFailure(failure);
  return t->Text(gid, servers);
}

}  // namespace tester
