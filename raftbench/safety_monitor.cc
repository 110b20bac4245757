#include "raftbench/safety_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <string_view>
#include <tuple>

#include "tester1/annotation.h"
#include "tester1/failure.h"
#include "util/flags.h"
#include "util/threads.h"

namespace raftbench {

using raftapi::ApplyMsg;
using raftapi::Raft;

namespace {

std::atomic<bool>* const noMonitors =
    util::DefineBoolFlag("no-monitors", false, "run without the Raft safety and progress monitors");

// Background colour of a violation's note.
constexpr char kViolationColor[] = "#EF9A9A";
// Longest textual form of a command quoted in a message.
constexpr size_t kMaxValue = 200;

std::string Value(const labgob::Any& v) {
  std::string s = v.String();
  if (s.size() > kMaxValue) s = s.substr(0, kMaxValue) + "...";
  return s;
}

// The peer as its users see it; every claim of leadership goes to the monitor.
class WatchedPeer final : public Raft {
 public:
  WatchedPeer(std::shared_ptr<SafetyMonitor> m, int server, std::shared_ptr<Raft> rf)
      : m_(std::move(m)), server_(server), rf_(std::move(rf)) {}

  std::pair<int64_t, bool> GetState() override {
    const uint64_t answers = m_->AnswersSoFar();
    std::pair<int64_t, bool> st = rf_->GetState();
    if (st.second) m_->SawLeader(server_, st.first);
    m_->SawTerm(server_, st.first, answers);
    return st;
  }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    const uint64_t answers = m_->AnswersSoFar();
    std::tuple<int64_t, int64_t, bool> r = rf_->Start(command);
    if (std::get<2>(r)) m_->SawStart(server_, std::get<0>(r), std::get<1>(r), command);
    m_->SawTerm(server_, std::get<1>(r), answers);
    return r;
  }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override {
    m_->SawSnapshot(server_, index, snapshot);
    rf_->Snapshot(index, std::move(snapshot));
  }
  void Kill() override { rf_->Kill(); }
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return rf_->MakeRpcService(); }

 private:
  const std::shared_ptr<SafetyMonitor> m_;
  const int server_;
  const std::shared_ptr<Raft> rf_;
};

size_t Hash(const std::string& bytes) { return std::hash<std::string_view>()(bytes); }

}  // namespace

bool MonitorsEnabled() { return !noMonitors->load(); }

SavedView ViewOf(std::shared_ptr<tester::Persister> persister) {
  return {[persister] { return persister->ReadRaftState(); },
          [persister] { return persister->ReadSnapshot(); }};
}

std::shared_ptr<SafetyMonitor> SafetyMonitor::Make(Report report, raftapi::StateLayout layout) {
  return std::shared_ptr<SafetyMonitor>(new SafetyMonitor(std::move(report), layout));
}

void SafetyMonitor::SawLeader(int server, int64_t term) {
  int other;
  {
    util::MutexLock l(&mu_);
    auto [it, fresh] = leaders_.try_emplace(term, server);
    if (fresh) learnt_.fetch_add(1);
    if (fresh || it->second == server) return;
    other = it->second;
  }
  violation(
      kElectionSafety,
      fmt::format("servers {} and {} are both leader in term {}: server {} said so first, then server {}",
                  other, server, term, other, server));
}

void SafetyMonitor::SawStart(int server, int64_t index, int64_t term, const labgob::Any& command) {
  SawLeader(server, term);
  util::MutexLock l(&mu_);
  proposed_[index].emplace_back(term, command);
}

std::shared_ptr<Raft> SafetyMonitor::WatchPeer(int server, std::shared_ptr<Raft> rf) {
  {
    util::MutexLock l(&mu_);
    auto it =
        std::find_if(peers_.begin(), peers_.end(), [server](const auto& p) { return p.first == server; });
    if (it != peers_.end()) {
      it->second = rf;
    } else {
      peers_.emplace_back(server, rf);
    }
  }
  return std::make_shared<WatchedPeer>(shared_from_this(), server, std::move(rf));
}

std::shared_ptr<SafetyMonitor::Incarnation> SafetyMonitor::NewIncarnation(int server, SavedView view) {
  // The snapshot the instance starts from, at the index its saved Raft state gives it.
  std::string snap = view.snapshot ? view.snapshot() : "";
  raftapi::SavedState saved;
  const bool start =
      !snap.empty() && view.raftState && layout_.decode && layout_.decode(view.raftState(), &saved);
  util::MutexLock l(&mu_);
  const int number = ++incarnations_[server];
  own_.erase(server);
  if (view.raftState) views_[server] = {number, std::move(view)};
  if (start) {
    auto& known = snapshots_[saved.snapshotIndex];
    const size_t h = Hash(snap);
    if (std::none_of(known.begin(), known.end(), [h](const auto& k) { return k.first == h; }))
      known.emplace_back(h, server);
  }
  auto inc = std::make_shared<Incarnation>(shared_from_this(), server, number);
  latest_[server] = inc;
  return inc;
}

void SafetyMonitor::SawSnapshot(int server, int64_t index, const std::string& snapshot) {
  const size_t h = Hash(snapshot);
  util::MutexLock l(&mu_);
  auto& known = snapshots_[index];
  if (std::none_of(known.begin(), known.end(), [h](const auto& k) { return k.first == h; }))
    known.emplace_back(h, server);
}

void SafetyMonitor::installed(int server, int incarnation, const ApplyMsg& msg) {
  const size_t h = Hash(msg.Snapshot);
  std::string message;
  {
    util::MutexLock l(&mu_);
    auto it = snapshots_.find(msg.SnapshotIndex);
    if (it != snapshots_.end()) {
      for (const auto& [known, by] : it->second) {
        if (known == h) return;
      }
      message = fmt::format(
          "server {} (instance {}) installed a snapshot at index {} (term {}) of {} bytes that is not "
          "the state server {} had there",
          server, incarnation, msg.SnapshotIndex, msg.SnapshotTerm, msg.Snapshot.size(),
          it->second[0].second);
    } else {
      // Without the saved states the monitor cannot know every snapshot servers start from.
      if (layout_.decode == nullptr) return;
      message = fmt::format(
          "server {} (instance {}) installed a snapshot at index {} (term {}), where no server took "
          "a snapshot or started from one",
          server, incarnation, msg.SnapshotIndex, msg.SnapshotTerm);
    }
  }
  violation(kStateMachineSafety, std::move(message));
}

void SafetyMonitor::SawTerm(int server, int64_t term, uint64_t answers) {
  if (unresolved_.load() == 0) return;  // the common case, without the lock
  util::MutexLock l(&mu_);
  auto it = pending_.find(server);
  if (it == pending_.end()) return;
  std::vector<int64_t>& waiting = it->second;
  size_t kept = 0;
  for (int64_t index : waiting) {
    Answer& a = answers_[index];
    if (a.seq > answers) {
      waiting[kept++] = index;
      continue;
    }
    a.term = term;
    unresolved_.fetch_sub(1);
    learnt_.fetch_add(1);
  }
  waiting.resize(kept);
}

void SafetyMonitor::SawSavedState(int server, const raftapi::SavedState& s) { sawSavedState(server, 0, s); }

void SafetyMonitor::sawSavedState(int server, int instance, const raftapi::SavedState& s) {
  const char* rule = nullptr;
  std::string message;
  {
    util::MutexLock l(&mu_);
    if (instance != 0 && incarnations_[server] != instance) return;
    message = checkLog(server, s, &rule);
  }
  if (!message.empty()) violation(rule, std::move(message));
}

std::string SafetyMonitor::checkLog(int server, const raftapi::SavedState& s, const char** rule) {
  const std::vector<raftapi::Entry>& log = s.log;
  if (log.empty()) return "";
  const int64_t last = s.index0 + static_cast<int64_t>(log.size()) - 1;
  auto entry = [&](int64_t index) -> const raftapi::Entry& {
    return log[static_cast<size_t>(index - s.index0)];
  };

  // A leader's own entries first: a leader that rewrites one of its term also breaks log
  // matching against its own earlier read, but the rule it broke is its own.
  const int64_t term = s.currentTerm;
  auto lead = leaders_.find(term);
  OwnEntries& own = own_[server];
  const bool leads = lead != leaders_.end() && lead->second == server;
  if (!leads) own = {};

  // Leader append-only: what it held of its term is still there, unless in its snapshot.
  if (leads && own.term == term) {
    for (const auto& [i, command] : own.commands) {
      if (i <= s.index0) continue;
      if (i > last) {
        *rule = kLeaderAppendOnly;
        return fmt::format(
            "server {}, leader in term {}, held {} at index {} (term {}); its log now ends at index {}",
            server, term, Value(command), i, term, last);
      }
      const raftapi::Entry& e = entry(i);
      if (e.Term != term || !(e.Command == command)) {
        *rule = kLeaderAppendOnly;
        return fmt::format(
            "server {}, leader in term {}, held {} at index {} (term {}); it now holds {} (term {}) there",
            server, term, Value(command), i, term, Value(e.Command), e.Term);
      }
    }
  }
  if (leads) {
    own.term = term;
    own.commands.clear();
    for (int64_t i = s.index0 + 1; i <= last; ++i) {
      if (entry(i).Term == term) own.commands.emplace(i, entry(i).Command);
    }
  }

  // Log matching. The base entry at index0 may have lost its command to the snapshot.
  for (int64_t i = s.index0 + 1; i <= last; ++i) {
    const raftapi::Entry& e = entry(i);
    const int64_t prev = entry(i - 1).Term;
    auto [it, fresh] = held_.try_emplace({i, e.Term});
    Held& h = it->second;
    if (fresh) {
      h = {e.Command, prev, server};
      continue;
    }
    if (!(h.command == e.Command)) {
      *rule = kLogMatching;
      return fmt::format(
          "server {} held {} at index {} in term {}; server {} holds {} there in the same term", h.server,
          Value(h.command), i, e.Term, server, Value(e.Command));
    }
    if (h.prevTerm != prev) {
      *rule = kLogMatching;
      return fmt::format(
          "servers {} and {} both hold the entry of term {} at index {}, but at index {} server {} "
          "held term {} and server {} holds term {}",
          h.server, server, e.Term, i, i - 1, h.server, h.prevTerm, server, prev);
    }
  }

  if (!leads) return "";

  // Leader completeness: every entry answered in an earlier term.
  for (auto it = answers_.upper_bound(s.index0); it != answers_.end(); ++it) {
    const int64_t i = it->first;
    const Answer& a = it->second;
    if (a.term < 0 || a.term >= term) continue;
    if (i > last) {
      *rule = kLeaderCompleteness;
      return fmt::format(
          "server {} leads term {} but its log ends at index {}, without {} at {}, answered to a "
          "client by server {} in term {}",
          server, term, last, Value(a.command), at(i, a.command), a.server, a.term);
    }
    const raftapi::Entry& e = entry(i);
    if (!(e.Command == a.command)) {
      *rule = kLeaderCompleteness;
      return fmt::format(
          "server {} leads term {} but holds {} (term {}) at index {}, where server {} answered a "
          "client for {} in term {}",
          server, term, Value(e.Command), e.Term, i, a.server, Value(a.command), a.term);
    }
  }
  return "";
}

bool SafetyMonitor::Violated() {
  util::MutexLock l(&mu_);
  return reported_;
}

std::string SafetyMonitor::at(int64_t index, const labgob::Any& command) {
  auto it = proposed_.find(index);
  if (it != proposed_.end()) {
    for (const auto& [term, c] : it->second) {
      if (c == command) return fmt::format("index {} (term {})", index, term);
    }
  }
  return fmt::format("index {} (term unknown)", index);
}

void SafetyMonitor::applied(int server, int incarnation, int64_t index, const labgob::Any& command) {
  std::string message;
  const char* rule;
  {
    util::MutexLock l(&mu_);
    auto [it, fresh] = applied_.try_emplace(index);
    Applied& first = it->second;
    if (fresh) {
      first.command = command;
      first.server = server;
      return;
    }
    if (first.command == command) return;
    if (first.answered) {
      rule = kCommittedSurvive;
      message = fmt::format(
          "server {} answered a client for {} at {}, applied first by server {}; server {} (instance {}) "
          "applied {} at {}",
          first.answeredBy, Value(first.command), at(index, first.command), first.server, server, incarnation,
          Value(command), at(index, command));
    } else {
      rule = kStateMachineSafety;
      message = fmt::format("server {} applied {} at {}; server {} (instance {}) applied {} at {}",
                            first.server, Value(first.command), at(index, first.command), server, incarnation,
                            Value(command), at(index, command));
    }
  }
  violation(rule, std::move(message));
}

void SafetyMonitor::answered(int server, int64_t index, const labgob::Any& command) {
  std::string message;
  {
    util::MutexLock l(&mu_);
    auto it = applied_.find(index);
    if (it == applied_.end()) return;  // an apply the monitor was not shown
    Applied& first = it->second;
    if (first.command == command) {
      if (!first.answered) {
        first.answered = true;
        first.answeredBy = server;
      }
      auto [a, fresh] = answers_.try_emplace(index);
      if (fresh) {
        a->second = {command, server, -1, answerSeq_.fetch_add(1) + 1};
        pending_[server].push_back(index);
        unresolved_.fetch_add(1);
      }
      return;
    }
    message = fmt::format("server {} answered a client for {} at {}; server {} applied {} at {} first",
                          server, Value(command), at(index, command), first.server, Value(first.command),
                          at(index, first.command));
  }
  violation(kCommittedSurvive, std::move(message));
}

void SafetyMonitor::violation(const char* rule, std::string message) {
  {
    util::MutexLock l(&mu_);
    if (reported_) return;
    reported_ = true;
  }
  if (report_) report_(Violation{rule, fmt::format("{}: {}", rule, message)});
}

void SafetyMonitor::StartPolling(util::Duration period) {
  {
    util::MutexLock l(&mu_);
    if (polling_) return;
    polling_ = true;
    stopPoll_ = false;
  }
  std::shared_ptr<SafetyMonitor> self = shared_from_this();
  util::Go([self, period] { self->poll(period); });
}

void SafetyMonitor::StopPolling() {
  util::MutexLock l(&mu_);
  stopPoll_ = true;
  pollCv_.SignalAll();
  while (polling_) pollCv_.Wait(&mu_);
}

void SafetyMonitor::poll(util::Duration period) {
  util::TimePoint next = util::Now();
  std::vector<std::pair<int, std::shared_ptr<Raft>>> peers;
  std::vector<std::tuple<int, int, SavedView>> views;  // (server, instance, view)
  // Each server's saved state as last checked, and what the monitor knew then.
  struct Checked {
    std::string bytes;
    raftapi::SavedState state;
    bool decoded = false;
    uint64_t learnt = 0;
  };
  std::unordered_map<int, Checked> checked;
  std::map<int, tester::PeerView> looks;  // what this round saw, for look_
  std::vector<std::pair<int, std::shared_ptr<Incarnation>>> latest;
  for (bool last = false; !last;) {
    peers.clear();
    views.clear();
    looks.clear();
    latest.clear();
    {
      util::MutexLock l(&mu_);
      while (!stopPoll_ && util::Now() < next) pollCv_.WaitUntil(&mu_, next);
      last = stopPoll_;
      for (const auto& [server, weak] : peers_) {
        if (std::shared_ptr<Raft> rf = weak.lock()) peers.emplace_back(server, std::move(rf));
      }
      if (layout_.decode != nullptr) {
        for (const auto& [server, view] : views_) views.emplace_back(server, view.first, view.second);
      }
      if (look_) {
        for (const auto& [server, weak] : latest_) {
          if (std::shared_ptr<Incarnation> inc = weak.lock()) latest.emplace_back(server, std::move(inc));
        }
      }
    }
    const uint64_t answers = AnswersSoFar();
    for (const auto& [server, rf] : peers) {
      auto [term, leader] = rf->GetState();
      if (leader) SawLeader(server, term);
      SawTerm(server, term, answers);
      if (look_) {
        looks[server].term = term;
        looks[server].leader = leader;
      }
    }
    peers.clear();  // a peer the harness lets go is not kept alive by the poll
    for (const auto& [server, instance, view] : views) {
      std::string bytes = view.raftState();
      Checked& c = checked[server];
      const uint64_t learnt = learnt_.load();
      if (bytes.empty() || (bytes == c.bytes && learnt == c.learnt)) continue;
      if (bytes != c.bytes) {
        // A state that does not decode is its peer's to refuse when it restarts from it.
        c.decoded = layout_.decode(bytes, &c.state);
        c.bytes = std::move(bytes);
      }
      // An unchanged state is judged again against what was learnt since.
      c.learnt = learnt;
      if (c.decoded) sawSavedState(server, instance, c.state);
      if (look_ && c.decoded && !c.state.log.empty()) {
        tester::PeerView& v = looks[server];
        v.known = true;
        v.votedFor = c.state.votedFor;
        v.lastIndex = c.state.index0 + static_cast<int64_t>(c.state.log.size()) - 1;
        v.lastTerm = c.state.log.back().Term;
        v.snapshotIndex = c.state.snapshotIndex;
      }
    }
    for (const auto& [server, inc] : latest) {
      auto it = looks.find(server);
      if (it != looks.end()) it->second.applied = inc->AppliedIndex();
    }
    latest.clear();
    for (const auto& [server, view] : looks) look_(server, view);
    next += period;
    util::TimePoint now = util::Now();
    if (next < now) next = now;  // a slow round does not make the next ones come in a burst
  }
  util::MutexLock l(&mu_);
  polling_ = false;
  pollCv_.SignalAll();
}

void SafetyMonitor::Incarnation::Begin(int64_t lastApplied) {
  base_ = lastApplied;
  applied_.store(lastApplied, std::memory_order_relaxed);
}

void SafetyMonitor::Incarnation::Apply(const ApplyMsg& msg) {
  if (msg.SnapshotValid) {
    const int64_t covered = std::max(base_, last_);
    if (msg.SnapshotIndex <= covered) {
      m_->violation(
          kMonotonicApplication,
          fmt::format("server {} (instance {}) was given a snapshot at index {} (term {}), at or below "
                      "index {} that it had already applied",
                      server_, number_, msg.SnapshotIndex, msg.SnapshotTerm, covered));
    }
    last_ = msg.SnapshotIndex;
    applied_.store(last_, std::memory_order_relaxed);
    m_->installed(server_, number_, msg);
    return;
  }
  if (!msg.CommandValid) return;
  const int64_t i = msg.CommandIndex;
  if (last_ < 0) {
    // The first command of an instance may replay what its restored state covers.
    if (i > base_ + 1) {
      m_->violation(kMonotonicApplication,
                    fmt::format("server {} (instance {}) applied index {} first, after a restored state that "
                                "covers index {}: a gap without a snapshot",
                                server_, number_, i, base_));
    }
  } else if (i <= last_) {
    m_->violation(
        kMonotonicApplication,
        fmt::format("server {} (instance {}) applied index {} after index {}: its applied index went back",
                    server_, number_, i, last_));
  } else if (i > last_ + 1) {
    m_->violation(
        kMonotonicApplication,
        fmt::format("server {} (instance {}) applied index {} after index {}: a gap without a snapshot",
                    server_, number_, i, last_));
  }
  last_ = std::max(last_, i);
  applied_.store(last_, std::memory_order_relaxed);
  lastCommandIndex_ = i;
  lastCommand_ = msg.Command;
  m_->applied(server_, number_, i, msg.Command);
}

void SafetyMonitor::Incarnation::Answered(int64_t index) {
  if (index == lastCommandIndex_) m_->answered(server_, index, lastCommand_);
}

std::vector<int> ServersNamed(const std::string& message) {
  std::vector<int> out;
  // "server 3", "servers 3 and 4", "servers 1, 2 and 4"
  static const std::regex named(R"(\bservers? (\d+)((?:(?:, | and )\d+)*))");
  static const std::regex number(R"(\d+)");
  for (std::sregex_iterator it(message.begin(), message.end(), named), end; it != end; ++it) {
    const std::string all = (*it)[1].str() + (*it)[2].str();
    for (std::sregex_iterator n(all.begin(), all.end(), number); n != std::sregex_iterator(); ++n) {
      const int s = std::stoi(n->str());
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

void ReportToScenario(const Violation& v) {
  std::vector<tester::SourceFrame> frames = tester::TestFrames();
  std::string locations;
  for (const tester::SourceFrame& f : frames) locations += fmt::format("        {}:{}\n", f.file, f.line);
  std::string out = "Fatal: " + v.message + "\n" + locations;
  out += tester::TimelineText(ServersNamed(v.message), v.rule + " broken");
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  tester::TheAnnotation().annotatePoint("safety monitor", v.rule + " broken", v.message, kViolationColor);
  tester::RecordFailure(locations.empty() ? v.message : v.message + "\n" + locations, /*printed=*/true);
}

}  // namespace raftbench
