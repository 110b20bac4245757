/*
 * Watches Raft peers from outside and reports the first safety rule they break. Facts come from
 * wrapped peers (claims of leadership, proposals, snapshots), from Incarnation (what a server
 * applies and answers) and from a poll thread that asks for roles and reads saved logs. They meet
 * in tables guarded by mu_, where new facts are compared with earlier ones. The private helpers
 * that check logs or build messages expect mu_ to be held; violation() takes it itself, so callers
 * carry a Finding out of the locked block first.
 */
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

// False by default, so the monitors run unless the flag is given.
std::atomic<bool>* const noMonitors =
    util::DefineBoolFlag("no-monitors", false, "run without the Raft safety and progress monitors");

// Background colour of a violation's note.
constexpr char kViolationColor[] = "#EF9A9A";
// Longest textual form of a command quoted in a message.
constexpr size_t kMaxValue = 200;

std::string Value(const labgob::Any& v) {
  std::string s = v.String();
  // The cut applies to the text, so a quoted value has at most 200 characters plus the three dots.
  if (s.size() > kMaxValue) s = s.substr(0, kMaxValue) + "...";
  return s;
}

// The peer as its users see it; every claim of leadership goes to the monitor.
class WatchedPeer final : public Raft {
 public:
  WatchedPeer(std::shared_ptr<SafetyMonitor> m, int server, std::shared_ptr<Raft> rf)
      : m_(std::move(m)), server_(server), rf_(std::move(rf)) {}

  std::pair<int64_t, bool> GetState() override {
    // The count is read before the peer is asked. The term returned is then known to be later than
    // the answers counted, which SawTerm relies on; reading the count afterwards would let a stale
    // term be attached to a newer answer.
    const uint64_t answers = m_->AnswersSoFar();
    std::pair<int64_t, bool> st = rf_->GetState();
    if (st.second) m_->SawLeader(server_, st.first);
    m_->SawTerm(server_, st.first, answers);
    return st;
  }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    const uint64_t answers = m_->AnswersSoFar();
    std::tuple<int64_t, int64_t, bool> r = rf_->Start(command);
    // Only an accepted Start is a claim of leadership and a proposal. A refused one still tells
    // the peer's term, so SawTerm runs in both cases.
    if (std::get<2>(r)) m_->SawStart(server_, std::get<0>(r), std::get<1>(r), command);
    m_->SawTerm(server_, std::get<1>(r), answers);
    return r;
  }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override {
    // Recorded before the peer gets it: once the peer has the snapshot it may send it to another
    // server, whose install would otherwise find no record. It also has to precede the move below.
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

// Snapshots are remembered by hash rather than by content, so two with equal hashes count as the
// same state.
size_t Hash(const std::string& bytes) { return std::hash<std::string_view>()(bytes); }

}  // namespace

bool MonitorsEnabled() { return !noMonitors->load(); }

SavedView ViewOf(std::shared_ptr<tester::Persister> persister) {
  // Both functions share ownership of the persister and read it anew at each call, so a view shows
  // the state at the time of reading and not at the time it was made.
  return {[persister] { return persister->RaftStatePieces(); },
          [persister] { return persister->ReadSnapshot(); }};
}

std::shared_ptr<SafetyMonitor> SafetyMonitor::Make(Report report, raftapi::StateLayout layout) {
  // The monitor has to be owned by a shared_ptr, because WatchPeer, NewIncarnation and
  // StartPolling call shared_from_this.
  return std::shared_ptr<SafetyMonitor>(new SafetyMonitor(std::move(report), layout));
}

// The first server to claim a term is kept as its leader, and a later claim by another server is
// the violation. Repeated claims by the same server change nothing.
void SafetyMonitor::SawLeader(int server, int64_t term) {
  int other;
  {
    util::MutexLock l(&mu_);
    auto [it, fresh] = leaders_.try_emplace(term, server);
    // A new leader can make a log that has not changed worth judging again; the poll compares this
    // counter to notice that.
    if (fresh) learnt_.fetch_add(1);
    if (fresh || it->second == server) return;
    other = it->second;
  }
  violation(
      {kElectionSafety,
       fmt::format("servers {} and {} are both leader in term {}: server {} said so first, then server {}",
                   other, server, term, other, server),
       {other, server}});
}

void SafetyMonitor::SawStart(int server, int64_t index, int64_t term, const labgob::Any& command) {
  // Called before the lock is taken, since SawLeader locks mu_ itself.
  SawLeader(server, term);
  util::MutexLock l(&mu_);
  // One index may be proposed in several terms, so they are all kept; at() searches them to find
  // the term of a command that was applied or answered without one.
  proposed_[index].emplace_back(term, command);
}

std::shared_ptr<Raft> SafetyMonitor::WatchPeer(int server, std::shared_ptr<Raft> rf) {
  {
    util::MutexLock l(&mu_);
    auto it =
        std::find_if(peers_.begin(), peers_.end(), [server](const auto& p) { return p.first == server; });
    if (it != peers_.end()) {
      // A restarted server replaces its earlier peer, so the poll asks one peer for each server.
      // The table holds a weak reference, and the wrapper returned below is what owns the peer.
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
  // Without a snapshot, a state reader and a decoder that succeeds, the index the snapshot stands
  // for is unknown and nothing is recorded for it.
  const bool start =
      !snap.empty() && view.raftState && layout_.decode && layout_.decode(view.raftState().String(), &saved);
  const util::TimePoint now = util::Now();
  util::MutexLock l(&mu_);
  // Instances of a server are numbered from 1, as the counter starts at zero.
  const int number = ++incarnations_[server];
  starts_[server].emplace_back(number, now);
  // Entries the previous instance held as leader are not demanded of the new one.
  checks_[server].own = {};
  // The instance number travels with the view, so that a read finished after the next restart can
  // be recognised as out of date.
  if (view.raftState) views_[server] = {number, std::move(view)};
  if (start) {
    auto& known = snapshots_[saved.snapshotIndex];
    const size_t h = Hash(snap);
    // The same state is listed once, under the first server that had it. Different states at one
    // index are all kept.
    if (std::none_of(known.begin(), known.end(), [h](const auto& k) { return k.first == h; }))
      known.emplace_back(h, server);
  }
  auto inc = std::make_shared<Incarnation>(shared_from_this(), server, number);
  latest_[server] = inc;
  return inc;
}

// Called when a server's user takes a snapshot at index; installed() later compares what other
// servers receive with these records.
void SafetyMonitor::SawSnapshot(int server, int64_t index, const std::string& snapshot) {
  const size_t h = Hash(snapshot);
  util::MutexLock l(&mu_);
  auto& known = snapshots_[index];
  if (std::none_of(known.begin(), known.end(), [h](const auto& k) { return k.first == h; }))
    known.emplace_back(h, server);
}

void SafetyMonitor::installed(int server, int incarnation, const ApplyMsg& msg) {
  const size_t h = Hash(msg.Snapshot);
  Finding f{kStateMachineSafety, "", {server}, msg.SnapshotIndex};
  {
    util::MutexLock l(&mu_);
    // Set before the comparison, so that a report about this install already shows it as the
    // server's applied index.
    appliedTo_[server] = {msg.SnapshotIndex, incarnation};
    auto it = snapshots_.find(msg.SnapshotIndex);
    if (it != snapshots_.end()) {
      for (const auto& [known, by] : it->second) {
        // Matching any recorded state at this index is enough; the message below names the first
        // one only when none matches.
        if (known == h) return;
      }
      f.servers.push_back(it->second[0].second);
      f.message = fmt::format(
          "server {} (instance {}) installed a snapshot at index {} (term {}) of {} bytes that is not "
          "the state server {} had there",
          server, incarnation, msg.SnapshotIndex, msg.SnapshotTerm, msg.Snapshot.size(),
          it->second[0].second);
    } else {
      // Without the saved states the monitor cannot know every snapshot servers start from.
      if (layout_.decode == nullptr) return;
      f.message = fmt::format(
          "server {} (instance {}) installed a snapshot at index {} (term {}), where no server took "
          "a snapshot or started from one",
          server, incarnation, msg.SnapshotIndex, msg.SnapshotTerm);
    }
  }
  violation(std::move(f));
}

// Fixes the term of answers this server gave earlier. The argument answers is the count read
// before the server was asked for term, so answers numbered up to it came before the question.
void SafetyMonitor::SawTerm(int server, int64_t term, uint64_t answers) {
  if (unresolved_.load() == 0) return;  // the common case, without the lock
  util::MutexLock l(&mu_);
  auto it = pending_.find(server);
  if (it == pending_.end()) return;
  std::vector<int64_t>& waiting = it->second;
  // Entries still waiting are moved to the front of the same vector, and resize drops the rest.
  size_t kept = 0;
  for (int64_t index : waiting) {
    Answer& a = answers_[index];
    // With a count of 7, the answer numbered 8 may have come after the term was read, so it waits
    // for a later look.
    if (a.seq > answers) {
      waiting[kept++] = index;
      continue;
    }
    // A server's term never goes back, so this one is at or above the term of the answer. Too high
    // a term only exempts some leaders from the check; one too low could accuse a correct leader.
    a.term = term;
    // The list only grows, which lets checkComplete remember by position how much of it has been
    // judged.
    resolved_.push_back(index);
    unresolved_.fetch_sub(1);
    learnt_.fetch_add(1);
  }
  waiting.resize(kept);
}

// Takes a state handed over directly, where the poll reads encoded bytes. The two sources have
// separate logs per server, told_ and polled_, but share entries_.
void SafetyMonitor::SawSavedState(int server, const raftapi::SavedState& s) {
  Finding f;
  {
    util::MutexLock l(&mu_);
    std::unique_ptr<SavedLog>& log = told_[server];
    if (log == nullptr) log = std::make_unique<SavedLog>(layout_, &entries_);
    log->Take(s);
    f = checkLog(server, *log);
  }
  if (f.rule != nullptr) violation(std::move(f));
}

// Null bytes mean that the state is the one read last time: the log is kept and judged again
// against newer facts. The look is filled in only when the log has at least its base entry.
void SafetyMonitor::sawSavedState(int server, int instance, const labgob::Rope* bytes, bool* decoded,
                                  const std::vector<Observation>& round, tester::PeerView* look) {
  Finding f;
  {
    util::MutexLock l(&mu_);
    // Stored before the check, so a report raised by this state includes what the servers said in
    // the current round.
    for (const Observation& o : round) lastSaid_[o.server] = o;
    std::unique_ptr<SavedLog>& log = polled_[server];
    if (log == nullptr) log = std::make_unique<SavedLog>(layout_, &entries_);
    // A state that does not decode is its peer's to refuse when it restarts from it.
    if (bytes != nullptr) *decoded = log->Read(*bytes);
    if (!*decoded) return;
    if (look != nullptr && log->last() >= log->index0()) {
      look->known = true;
      look->votedFor = log->values().votedFor;
      look->lastIndex = log->last();
      look->lastTerm = log->entry(log->last()).Term;
      look->snapshotIndex = log->values().snapshotIndex;
    }
    // The server has restarted since this view was taken, so its state is not judged. Instance 0
    // turns the test off.
    if (instance != 0 && incarnations_[server] != instance) return;
    f = checkLog(server, *log);
  }
  if (f.rule != nullptr) violation(std::move(f));
}

// Runs the log rules on one server's state and returns the first finding. Work is limited to what
// changed since the last check of the same log; a finding with a null rule means nothing is wrong.
SafetyMonitor::Finding SafetyMonitor::checkLog(int server, const SavedLog& log) {
  if (log.last() < log.index0()) return {};  // not even a base entry
  LogCheck& c = checks_[server];
  // The first index whose entry, or the entry before it, may differ from the last check's.
  const bool again = c.log == &log && c.version == log.version();
  const bool next = c.log == &log && c.version + 1 == log.version();
  const int64_t first = log.index0() + 1;
  // With index0 10 and last 14, an unchanged log gives 15 and the loop below does nothing; one new
  // version that changed from 13 on gives 13; a skipped version or another log gives 11, the whole
  // log.
  const int64_t from = again ? log.last() + 1 : next ? log.firstChanged() : first;
  c.log = &log;
  c.version = log.version();

  // A leader's own entries first: a leader that rewrites one of its term also breaks log
  // matching against its own earlier read, but the rule it broke is its own.
  if (Finding f = checkOwn(server, log, c, from); f.rule != nullptr) return f;
  // Log matching. The base entry at index0 may have lost its command to the snapshot; a new
  // term there is a new predecessor for the entry after it.
  if (next && log.baseChanged() && from > first) {
    // If from were first, the loop below would cover this index anyway.
    if (Finding f = checkMatch(server, log, first); f.rule != nullptr) return f;
  }
  for (int64_t i = from; i <= log.last(); ++i) {
    if (Finding f = checkMatch(server, log, i); f.rule != nullptr) return f;
  }
  return checkComplete(server, log, c, from, !again && !next);
}

// Remembers the entries of its own term that a leader was seen holding, and demands them again at
// the next check. Nothing is compared on the first check in a term; the entries are just gathered.
SafetyMonitor::Finding SafetyMonitor::checkOwn(int server, const SavedLog& log, LogCheck& c, int64_t from) {
  const int64_t term = log.values().currentTerm;
  auto lead = leaders_.find(term);
  OwnEntries& own = c.own;
  if (lead == leaders_.end() || lead->second != server) {
    // Not known as leader of its current term: the record is dropped, so none of it is held
    // against the server later.
    own = {};
    return {};
  }
  const int64_t index0 = log.index0(), last = log.last();
  if (own.term != term) {
    own.term = term;
    own.commands.clear();
    // The record is new, so it is filled from the whole log and not only from the changed part.
    from = index0 + 1;
  } else {
    // Leader append-only: what it held of its term is still there, unless in its snapshot.
    // Below from the log is as it was.
    for (auto it = own.commands.lower_bound(std::max(from, index0 + 1)); it != own.commands.end(); ++it) {
      const auto& [i, command] = *it;
      // Tested before the entry is read, because the log has nothing at an index past its end.
      if (i > last) {
        return {
            kLeaderAppendOnly,
            fmt::format("server {}, leader in term {}, held {} at index {} (term {}); its log now ends at "
                        "index {}",
                        server, term, Value(command), i, term, last),
            {server},
            i};
      }
      const raftapi::Entry& e = log.entry(i);
      if (e.Term != term || !(e.Command == command)) {
        return {
            kLeaderAppendOnly,
            fmt::format("server {}, leader in term {}, held {} at index {} (term {}); it now holds {} (term "
                        "{}) there",
                        server, term, Value(command), i, term, Value(e.Command), e.Term),
            {server},
            i};
      }
    }
    // Entries up to index0 are now covered by the snapshot and can no longer be compared.
    own.commands.erase(own.commands.begin(), own.commands.upper_bound(index0));
    // The changed part is gathered afresh below. With index0 10, from 13 and last 14, the records
    // for 11 and 12 stay and those for 13 and 14 are written again.
    own.commands.erase(own.commands.lower_bound(from), own.commands.end());
  }
  for (int64_t i = std::max(from, index0 + 1); i <= last; ++i) {
    if (log.entry(i).Term == term) own.commands.emplace(i, log.entry(i).Command);
  }
  return {};
}

// Compares one entry with the first one seen at the same index and term, whichever server held it.
// Both the command and the term of the preceding entry must agree; checking one step back is
// enough, as the preceding entry gets the same check at its own index.
SafetyMonitor::Finding SafetyMonitor::checkMatch(int server, const SavedLog& log, int64_t i) {
  const raftapi::Entry& e = log.entry(i);
  // The caller keeps i above index0, so an entry at i - 1 exists, if only the base one.
  const int64_t prev = log.entry(i - 1).Term;
  auto [it, fresh] = held_.try_emplace({i, e.Term});
  Held& h = it->second;
  if (fresh) {
    h = {e.Command, prev, server, util::Now()};
    return {};
  }
  if (!(h.command == e.Command)) {
    return {kLogMatching,
            fmt::format("server {} held {} at index {} in term {}; server {} holds {} there in the same term",
                        h.server, Value(h.command), i, e.Term, server, Value(e.Command)),
            {h.server, server},
            i};
  }
  if (h.prevTerm != prev) {
    return {
        kLogMatching,
        fmt::format("servers {} and {} both hold the entry of term {} at index {}, but at index {} server {} "
                    "held term {} and server {} holds term {}",
                    h.server, server, e.Term, i, i - 1, h.server, h.prevTerm, server, prev),
        {h.server, server},
        i};
  }
  return {};
}

SafetyMonitor::Finding SafetyMonitor::checkComplete(int server, const SavedLog& log, LogCheck& c,
                                                    int64_t from, bool whole) {
  const int64_t term = log.values().currentTerm;
  auto lead = leaders_.find(term);
  const size_t resolved = resolved_.size();
  if (lead == leaders_.end() || lead->second != server) {
    // Forgets that the log was complete, so a server found leading again is checked in full.
    c.completeFor = -1;
    c.resolvedSeen = resolved;
    return {};
  }
  // Leader completeness: every entry answered in an earlier term. A leader checked in this
  // term at its last check held every answer whose term was known then at the indexes that
  // have not changed since.
  const int64_t index0 = log.index0();
  const bool fresh = whole || c.completeFor != term;
  if (!fresh) {
    Finding lowest;
    // Answers whose term became known since the last check, at indexes the log did not change.
    // Those at from or above are left to the loop that follows.
    for (size_t k = c.resolvedSeen; k < resolved; ++k) {
      const int64_t i = resolved_[k];
      // The list is in the order the terms became known, not by index, so the lowest offending
      // index is picked out here.
      if (i <= index0 || i >= from || (lowest.rule != nullptr && i >= lowest.index)) continue;
      if (Finding f = checkAnswer(server, log, answers_.find(i)); f.rule != nullptr) lowest = std::move(f);
    }
    if (lowest.rule != nullptr) return lowest;
  }
  // Looking for the first key above x - 1 gives the first key at or above x: with index0 10 and
  // from 13 the walk begins at 13, or at 11 for a fresh check.
  for (auto it = answers_.upper_bound(fresh ? index0 : std::max(from, index0 + 1) - 1); it != answers_.end();
       ++it) {
    if (Finding f = checkAnswer(server, log, it); f.rule != nullptr) return f;
  }
  // Reached only without a finding, so the log is marked complete for this term only after it
  // passed.
  c.completeFor = term;
  c.resolvedSeen = resolved;
  return {};
}

SafetyMonitor::Finding SafetyMonitor::checkAnswer(int server, const SavedLog& log,
                                                  std::map<int64_t, Answer>::const_iterator it) {
  const int64_t term = log.values().currentTerm;
  const int64_t i = it->first;
  const Answer& a = it->second;
  // A negative term is not known yet. An answer of the leader's own term or a later one proves
  // nothing against it, since the rule binds leaders of later terms.
  if (a.term < 0 || a.term >= term) return {};
  if (i > log.last()) {
    return {
        kLeaderCompleteness,
        fmt::format("server {} leads term {} but its log ends at index {}, without {} at {}, answered to a "
                    "client by server {} in term {}",
                    server, term, log.last(), Value(a.command), at(i, a.command), a.server, a.term),
        {server, a.server},
        i};
  }
  const raftapi::Entry& e = log.entry(i);
  if (!(e.Command == a.command)) {
    return {
        kLeaderCompleteness,
        fmt::format("server {} leads term {} but holds {} (term {}) at index {}, where server {} answered a "
                    "client for {} in term {}",
                    server, term, Value(e.Command), e.Term, i, a.server, Value(a.command), a.term),
        {server, a.server},
        i};
  }
  return {};
}

bool SafetyMonitor::Violated() {
  util::MutexLock l(&mu_);
  // Already true while the report callback runs, as violation() sets it first.
  return reported_;
}

std::string SafetyMonitor::at(int64_t index, const labgob::Any& command) {
  auto it = proposed_.find(index);
  if (it != proposed_.end()) {
    // The first proposal with an equal command wins, so a command proposed in two terms is shown
    // with the one recorded earlier. The term serves the message and decides no check.
    for (const auto& [term, c] : it->second) {
      if (c == command) return fmt::format("index {} (term {})", index, term);
    }
  }
  return fmt::format("index {} (term unknown)", index);
}

// The first server to apply an index sets the command for it, and later applies by any server or
// instance are compared with that one.
void SafetyMonitor::applied(int server, int incarnation, int64_t index, const labgob::Any& command) {
  Finding f;
  {
    util::MutexLock l(&mu_);
    appliedTo_[server] = {index, incarnation};
    auto [it, fresh] = applied_.try_emplace(index);
    Applied& first = it->second;
    if (fresh) {
      first.command = command;
      first.server = server;
      first.at = util::Now();
      return;
    }
    if (first.command == command) return;
    f.servers = {first.server, server};
    f.index = index;
    // The same mismatch breaks a different rule once a client was answered: a committed entry was
    // lost, not just applied differently.
    if (first.answered) {
      f.rule = kCommittedSurvive;
      // The answering server may be one of the two already listed; logsOf skips repeats.
      f.servers.insert(f.servers.begin(), first.answeredBy);
      f.message = fmt::format(
          "server {} answered a client for {} at {}, applied first by server {}; server {} (instance {}) "
          "applied {} at {}",
          first.answeredBy, Value(first.command), at(index, first.command), first.server, server, incarnation,
          Value(command), at(index, command));
    } else {
      f.rule = kStateMachineSafety;
      f.message = fmt::format("server {} applied {} at {}; server {} (instance {}) applied {} at {}",
                              first.server, Value(first.command), at(index, first.command), server,
                              incarnation, Value(command), at(index, command));
    }
  }
  violation(std::move(f));
}

// Records that a client was told of the command at index. If another command was applied there
// first, the answer itself is the violation.
void SafetyMonitor::answered(int server, int64_t index, const labgob::Any& command) {
  Finding f{kCommittedSurvive, "", {server}, index};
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
      // One answer is kept for each index; later answers for the same command add nothing.
      auto [a, fresh] = answers_.try_emplace(index);
      if (fresh) {
        // The term is -1 until SawTerm learns it. The number is the count including this answer,
        // so an observer that read the count earlier holds a smaller one.
        a->second = {command, server, -1, answerSeq_.fetch_add(1) + 1};
        pending_[server].push_back(index);
        // A count above zero takes SawTerm past its early return.
        unresolved_.fetch_add(1);
      }
      return;
    }
    f.servers.push_back(first.server);
    f.message = fmt::format("server {} answered a client for {} at {}; server {} applied {} at {} first",
                            server, Value(command), at(index, command), first.server, Value(first.command),
                            at(index, first.command));
  }
  violation(std::move(f));
}

// Takes mu_ and then runs the callback without it, so the callback may call methods that lock,
// such as Violated.
void SafetyMonitor::violation(Finding f) {
  Violation v{f.rule, fmt::format("{}: {}", f.rule, f.message), ""};
  {
    util::MutexLock l(&mu_);
    // Only the first finding is reported, and testing and setting the flag under one lock keeps
    // two threads from both reporting.
    if (reported_) return;
    reported_ = true;
    // The logs are rendered here, while mu_ keeps the tables as they were found.
    v.logs = logsOf(f);
  }
  if (report_) report_(v);
}

std::string SafetyMonitor::logsOf(const Finding& f) {
  // When the entry at the index was first written: its first read in a saved log, or its
  // first apply, whichever came first.
  util::TimePoint written;
  auto earliest = [&written](util::TimePoint t) {
    if (written == util::TimePoint() || t < written) written = t;
  };
  if (f.index >= 0) {
    // Entries at the index are considered whatever their term, and the earliest time among them is
    // kept.
    for (const auto& [key, h] : held_) {
      if (key.first == f.index) earliest(h.at);
    }
    if (auto a = applied_.find(f.index); a != applied_.end()) earliest(a->second.at);
  }
  std::vector<ServerRecord> records;
  for (int server : f.servers) {
    if (std::any_of(records.begin(), records.end(),
                    [server](const ServerRecord& r) { return r.server == server; }))
      continue;
    ServerRecord& r = records.emplace_back();
    r.server = server;
    // The polled log is preferred to the one handed over directly. With neither, the record goes
    // on without a log.
    if (auto p = polled_.find(server); p != polled_.end()) {
      r.log = p->second.get();
    } else if (auto t = told_.find(server); t != told_.end()) {
      r.log = t->second.get();
    }
    if (auto o = lastSaid_.find(server); o != lastSaid_.end()) {
      r.said = true;
      r.saidTerm = o->second.term;
      r.saidLeader = o->second.leader;
      r.saidAt = o->second.at;
    }
    if (auto a = appliedTo_.find(server); a != appliedTo_.end())
      std::tie(r.applied, r.appliedInstance) = a->second;
    for (const auto& [instance, start] : starts_[server]) {
      // Instance 1 is the first start and no restart. Restarts from before the entry was written
      // cannot have lost it, so they are left out.
      if (instance > 1 && start >= written) r.restarts.emplace_back(instance, start);
    }
  }
  return FormatLogDiff(f.index, records, written, origin_);
}

void SafetyMonitor::StartPolling(util::Duration period) {
  {
    util::MutexLock l(&mu_);
    // A second call while the poll runs does nothing, period included.
    if (polling_) return;
    polling_ = true;
    stopPoll_ = false;
  }
  std::shared_ptr<SafetyMonitor> self = shared_from_this();
  // The thread holds its own reference, so the monitor stays alive until the poll ends.
  util::Go([self, period] { self->poll(period); });
}

// Wakes the poll and waits until it has finished a last round. It must not be called from the
// report or look callbacks when they run on the poll thread, which would then wait for itself.
void SafetyMonitor::StopPolling() {
  util::MutexLock l(&mu_);
  stopPoll_ = true;
  pollCv_.SignalAll();
  while (polling_) pollCv_.Wait(&mu_);
}

void SafetyMonitor::observed(const std::vector<Observation>& round) {
  for (const Observation& o : round) lastSaid_[o.server] = o;
}

// One round copies the current peers and views under the lock, then asks and reads them without
// it, since those calls run the code being watched and may be slow or call back into the monitor.
void SafetyMonitor::poll(util::Duration period) {
  util::TimePoint next = util::Now();
  std::vector<std::pair<int, std::shared_ptr<Raft>>> peers;
  std::vector<std::tuple<int, int, SavedView>> views;  // (server, instance, view)
  std::vector<Observation> round;
  // Each server's saved state as last read, and what the monitor knew when it last checked it.
  struct Checked {
    bool read = false;
    labgob::Rope bytes;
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
      // Stores what the previous round was told, as sawSavedState does so only for states it has
      // to judge.
      observed(round);
      round.clear();
      while (!stopPoll_ && util::Now() < next) pollCv_.WaitUntil(&mu_, next);
      // The flag is read once for the round, so a stop still gets one complete round and the final
      // states are checked.
      last = stopPoll_;
      for (const auto& [server, weak] : peers_) {
        // A peer that nobody owns any more is skipped; the reference taken here keeps the others
        // alive during the calls.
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
    // Read before any peer is asked, for the same reason as in WatchedPeer.
    const uint64_t answers = AnswersSoFar();
    for (const auto& [server, rf] : peers) {
      auto [term, leader] = rf->GetState();
      round.push_back({server, util::Now(), term, leader});
      if (leader) SawLeader(server, term);
      SawTerm(server, term, answers);
      if (look_) {
        looks[server].term = term;
        looks[server].leader = leader;
      }
    }
    peers.clear();  // a peer the harness lets go is not kept alive by the poll
    for (const auto& [server, instance, view] : views) {
      labgob::Rope bytes = view.raftState();
      Checked& c = checked[server];
      // Read before the check: a fact that arrives during it leaves the saved number behind, and
      // the next round judges the state again.
      const uint64_t learnt = learnt_.load();
      if (bytes.empty()) continue;
      // The bytes of the last read, shared with this one where the peer kept them, are not
      // read again.
      const bool same = c.read && bytes.size() == c.bytes.size() &&
                        bytes.CommonPrefix(0, c.bytes, 0, bytes.size()) == bytes.size();
      // An unchanged state is judged again against what was learnt since.
      if (same && (learnt == c.learnt || !c.decoded)) continue;
      c.read = true;
      c.bytes = std::move(bytes);
      c.learnt = learnt;
      tester::PeerView saved;  // known once read
      sawSavedState(server, instance, same ? nullptr : &c.bytes, &c.decoded, round, look_ ? &saved : nullptr);
      // Only the fields from the saved state are copied; term and role were set from GetState
      // above and stay.
      if (saved.known) {
        tester::PeerView& v = looks[server];
        v.known = true;
        v.votedFor = saved.votedFor;
        v.lastIndex = saved.lastIndex;
        v.lastTerm = saved.lastTerm;
        v.snapshotIndex = saved.snapshotIndex;
      }
    }
    for (const auto& [server, inc] : latest) {
      auto it = looks.find(server);
      // Servers without a look this round are passed over, so an applied index alone creates none.
      if (it != looks.end()) it->second.applied = inc->AppliedIndex();
    }
    latest.clear();
    // The map stays empty when no callback is set, so look_ is not called then.
    for (const auto& [server, view] : looks) look_(server, view);
    next += period;
    util::TimePoint now = util::Now();
    // With a period of 100 ms and a round due at 100 that ends at 350, next would be 200 and is
    // moved to 350: one round follows at once, without the missed ones.
    if (next < now) next = now;  // a slow round does not make the next ones come in a burst
  }
  util::MutexLock l(&mu_);
  // The loop stores a round at the start of the next, so the last one has to be stored here.
  observed(round);
  polling_ = false;
  pollCv_.SignalAll();
}

void SafetyMonitor::Incarnation::Begin(int64_t lastApplied) {
  // Marks how far the restored state reaches. It has to be set before the first Apply, which
  // judges gaps against it.
  base_ = lastApplied;
  applied_.store(lastApplied, std::memory_order_relaxed);
}

// Checks that one instance applies in order, then passes the message on for comparison between
// servers. Its plain fields have no lock, so Apply and Answered must not run at the same time on
// one instance.
void SafetyMonitor::Incarnation::Apply(const ApplyMsg& msg) {
  if (msg.SnapshotValid) {
    // Whichever is higher counts: last_ is negative until something is applied, and a replay may
    // leave it below base_.
    const int64_t covered = std::max(base_, last_);
    if (msg.SnapshotIndex <= covered) {
      m_->violation(
          {kMonotonicApplication,
           fmt::format("server {} (instance {}) was given a snapshot at index {} (term {}), at or below "
                       "index {} that it had already applied",
                       server_, number_, msg.SnapshotIndex, msg.SnapshotTerm, covered),
           {server_},
           msg.SnapshotIndex});
    }
    // Moves on even after a violation, so later messages are judged from where the server really
    // is.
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
      m_->violation(
          {kMonotonicApplication,
           fmt::format("server {} (instance {}) applied index {} first, after a restored state that "
                       "covers index {}: a gap without a snapshot",
                       server_, number_, i, base_),
           {server_},
           i});
    }
  } else if (i <= last_) {
    m_->violation(
        {kMonotonicApplication,
         fmt::format("server {} (instance {}) applied index {} after index {}: its applied index went back",
                     server_, number_, i, last_),
         {server_},
         i});
  } else if (i > last_ + 1) {
    m_->violation(
        {kMonotonicApplication,
         fmt::format("server {} (instance {}) applied index {} after index {}: a gap without a snapshot",
                     server_, number_, i, last_),
         {server_},
         i});
  }
  // The maximum keeps a command that went back from lowering the mark.
  last_ = std::max(last_, i);
  applied_.store(last_, std::memory_order_relaxed);
  // This is the index just applied and not the maximum, because Answered must match the command
  // stored beside it.
  lastCommandIndex_ = i;
  lastCommand_ = msg.Command;
  m_->applied(server_, number_, i, msg.Command);
}

void SafetyMonitor::Incarnation::Answered(int64_t index) {
  // Only the latest command is kept, so an answer has to be noted before the next Apply; for
  // another index the call does nothing.
  if (index == lastCommandIndex_) m_->answered(server_, index, lastCommand_);
}

// Gives the servers a message mentions, without repeats and in order of first mention. The
// messages built above must keep this wording for their servers to be found.
std::vector<int> ServersNamed(const std::string& message) {
  std::vector<int> out;
  // "server 3", "servers 3 and 4", "servers 1, 2 and 4"
  static const std::regex named(R"(\bservers? (\d+)((?:(?:, | and )\d+)*))");
  static const std::regex number(R"(\d+)");
  for (std::sregex_iterator it(message.begin(), message.end(), named), end; it != end; ++it) {
    // The first number and the rest of its list are joined and then searched for digits: "servers
    // 1, 2 and 4" gives "1, 2 and 4" and so 1, 2, 4. A later "(instance 3)" is not part of the
    // match.
    const std::string all = (*it)[1].str() + (*it)[2].str();
    for (std::sregex_iterator n(all.begin(), all.end(), number); n != std::sregex_iterator(); ++n) {
      const int s = std::stoi(n->str());
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

// Writes the violation to stdout, marks it in the annotation and records the failure.
void ReportToScenario(const Violation& v) {
  std::vector<tester::SourceFrame> frames = tester::TestFrames();
  std::string locations;
  for (const tester::SourceFrame& f : frames) locations += fmt::format("        {}:{}\n", f.file, f.line);
  std::string out = "Fatal: " + v.message + "\n" + locations + v.logs;
  // The timeline text is asked for with the servers named in the message.
  out += tester::TimelineText(ServersNamed(v.message), v.rule + " broken");
  std::fputs(out.c_str(), stdout);
  // Flushed at once, so the text is not lost in a buffer if the process ends abruptly.
  std::fflush(stdout);
  tester::TheAnnotation().annotatePoint("safety monitor", v.rule + " broken", v.message, kViolationColor);
  const std::string details = locations + v.logs;
  // The text is already on stdout, so the failure is recorded as printed.
  tester::RecordFailure(details.empty() ? v.message : v.message + "\n" + details, /*printed=*/true);
}

}  // namespace raftbench
