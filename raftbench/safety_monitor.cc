#include "raftbench/safety_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
    util::DefineBoolFlag("no-monitors", false, "run without the Raft safety monitors");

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
    std::pair<int64_t, bool> st = rf_->GetState();
    if (st.second) m_->SawLeader(server_, st.first);
    return st;
  }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    std::tuple<int64_t, int64_t, bool> r = rf_->Start(command);
    if (std::get<2>(r)) m_->SawStart(server_, std::get<0>(r), std::get<1>(r), command);
    return r;
  }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override { rf_->Snapshot(index, std::move(snapshot)); }
  void Kill() override { rf_->Kill(); }
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return rf_->MakeRpcService(); }

 private:
  const std::shared_ptr<SafetyMonitor> m_;
  const int server_;
  const std::shared_ptr<Raft> rf_;
};

}  // namespace

bool MonitorsEnabled() { return !noMonitors->load(); }

std::shared_ptr<SafetyMonitor> SafetyMonitor::Make(Report report) {
  return std::shared_ptr<SafetyMonitor>(new SafetyMonitor(std::move(report)));
}

void SafetyMonitor::SawLeader(int server, int64_t term) {
  int other;
  {
    util::MutexLock l(&mu_);
    auto [it, fresh] = leaders_.try_emplace(term, server);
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

std::shared_ptr<SafetyMonitor::Incarnation> SafetyMonitor::NewIncarnation(int server) {
  int number;
  {
    util::MutexLock l(&mu_);
    number = ++incarnations_[server];
  }
  return std::make_shared<Incarnation>(shared_from_this(), server, number);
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
  for (;;) {
    peers.clear();
    {
      util::MutexLock l(&mu_);
      while (!stopPoll_ && util::Now() < next) pollCv_.WaitUntil(&mu_, next);
      if (stopPoll_) {
        polling_ = false;
        pollCv_.SignalAll();
        return;
      }
      for (const auto& [server, weak] : peers_) {
        if (std::shared_ptr<Raft> rf = weak.lock()) peers.emplace_back(server, std::move(rf));
      }
    }
    for (const auto& [server, rf] : peers) {
      auto [term, leader] = rf->GetState();
      if (leader) SawLeader(server, term);
    }
    peers.clear();  // a peer the harness lets go is not kept alive by the poll
    next += period;
    util::TimePoint now = util::Now();
    if (next < now) next = now;  // a slow round does not make the next ones come in a burst
  }
}

void SafetyMonitor::Incarnation::Begin(int64_t lastApplied) { base_ = lastApplied; }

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
  lastCommandIndex_ = i;
  lastCommand_ = msg.Command;
  m_->applied(server_, number_, i, msg.Command);
}

void SafetyMonitor::Incarnation::Answered(int64_t index) {
  if (index == lastCommandIndex_) m_->answered(server_, index, lastCommand_);
}

void ReportToScenario(const Violation& v) {
  std::vector<tester::SourceFrame> frames = tester::TestFrames();
  std::string locations;
  for (const tester::SourceFrame& f : frames) locations += fmt::format("        {}:{}\n", f.file, f.line);
  std::string out = "Fatal: " + v.message + "\n" + locations;
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  tester::TheAnnotation().annotatePoint("safety monitor", v.rule + " broken", v.message, kViolationColor);
  tester::RecordFailure(locations.empty() ? v.message : v.message + "\n" + locations);
}

}  // namespace raftbench
