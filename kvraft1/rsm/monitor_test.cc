// The safety monitors on a running group of counter services: deliberately broken peers (a
// test-only wrapper around a real peer that lies, tampers with the apply channel, or shows the
// monitors a saved state other than the one it keeps) are caught with the rule they break, and
// the same scenarios pass on the real peers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvraft1/rsm/rsm.h"
#include "kvraft1/rsm/server.h"
#include "kvraft1/rsm/test.h"
#include "raftapi/registry.h"
#include "raftbench/safety_monitor.h"
#include "tester1/failure.h"
#include "util/chan.h"
#include "util/fatal.h"
#include "util/mutex.h"
#include "util/threads.h"

namespace rsm {
namespace {

enum class Fault {
  kLeaderAlways,      // GetState: every server says it leads
  kLeaderApplyOther,  // the leader applies another command at one index
  kRepeatIndex,       // server 0 is given index 3 again between indexes 4 and 5
  kStaleSnapshot,     // server 0 is given its first snapshot again after newer commands, and
                      // then those messages again (so that its service rolls back unnoticed)
  kReplayOther,       // after a restart, server 2 replays another command at index 2
  kWrongSnapshot,     // the first snapshot a server installs from its leader holds a counter one lower
  // The faults below lie in what the monitors read of the saved state; the peers save, and
  // restart from, the real one.
  kLogConflict,     // server 2's log holds another command at index 2, in the same term
  kLeaderDropsOwn,  // a leader's log loses its entries of its term, from its third read as leader on
  kLeaderLacks,     // a log in a term newer than its entry at index 3 ends at index 2
};

// The command a broken peer puts in place of the real one: an Op no submitter waits for.
labgob::Any OtherCommand() { return labgob::Any(Op{99, 0, labgob::Any(Null{})}); }

// What the peers of one scenario share: which instance of each server is running, and
// whether the one-off fault has been done.
struct Faults {
  explicit Faults(Fault f) : fault(f) {}
  const Fault fault;
  util::Mutex mu;
  std::map<int, int> instances GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  // For kLeaderDropsOwn: (server, asking thread) -> the term the server's peer last answered
  // that thread's GetState with, if it said it leads; and server -> (its saved term, reads while
  // it leads that show entries of that term).
  std::map<std::pair<int, std::thread::id>, int64_t> leads GUARDED_BY(mu);
  std::map<int, std::pair<int64_t, int>> ownReads GUARDED_BY(mu);
  bool acted GUARDED_BY(mu) = false;  // kLeaderDropsOwn has shown a log without the entries
  bool Acted() EXCLUDES(mu) {
    util::MutexLock l(&mu);
    return acted;
  }
  // Whether the one-off fault may happen now (it then counts as done).
  bool Once() EXCLUDES(mu) {
    util::MutexLock l(&mu);
    if (done) return false;
    done = true;
    return true;
  }

  // What the monitors are shown of server's saved state, saved as bytes in layout.
  std::string Shown(const raftapi::StateLayout& layout, int server, std::string bytes) EXCLUDES(mu) {
    if (fault != Fault::kLogConflict && fault != Fault::kLeaderDropsOwn && fault != Fault::kLeaderLacks)
      return bytes;
    raftapi::SavedState s;
    if (bytes.empty() || !layout.decode(bytes, &s)) return bytes;
    const int64_t last = s.index0 + static_cast<int64_t>(s.log.size()) - 1;
    auto entry = [&s](int64_t i) -> raftapi::Entry& { return s.log[static_cast<size_t>(i - s.index0)]; };
    switch (fault) {
      case Fault::kLogConflict:
        if (server != 2 || s.index0 >= 2 || last < 2) return bytes;
        entry(2).Command = OtherCommand();
        break;
      case Fault::kLeaderDropsOwn: {
        // Counted are the reads the poll makes right after its own GetState found the server
        // leading this term: the monitors then know it leads, and the first counted read shows
        // them its entries of the term, which the second one drops.
        int64_t firstOwn = -1;
        for (int64_t i = last; i > s.index0 && entry(i).Term == s.currentTerm; i--) firstOwn = i;
        if (firstOwn < 0) return bytes;
        util::MutexLock l(&mu);
        auto it = leads.find({server, std::this_thread::get_id()});
        if (it == leads.end() || it->second != s.currentTerm) return bytes;
        auto& [term, reads] = ownReads[server];
        if (term != s.currentTerm) {
          term = s.currentTerm;
          reads = 0;
        }
        if (++reads < 2) return bytes;
        s.log.resize(static_cast<size_t>(firstOwn - s.index0));
        acted = true;
        break;
      }
      case Fault::kLeaderLacks:
        if (s.index0 >= 3 || last < 3 || s.currentTerm <= entry(3).Term) return bytes;
        s.log.resize(static_cast<size_t>(3 - s.index0));
        break;
      default:
        break;
    }
    return layout.encode(s);
  }
};

// The bytes of a counter service's snapshot with the counter one lower.
std::string LowerCounter(const std::string& bytes) {
  SnapShot snap;
  int counter = 0;
  labgob::LabDecoder d(bytes);
  if (d.Decode(&snap)) tester::Failf("LowerCounter: the snapshot does not decode");
  labgob::LabDecoder ds(snap.State);
  if (ds.Decode(&counter)) tester::Failf("LowerCounter: the counter does not decode");
  snap.State.clear();
  labgob::LabEncoder es(&snap.State);
  es.Encode(counter - 1);
  std::string out;
  labgob::LabEncoder e(&out);
  e.Encode(snap);
  return out;
}

// A real peer behind a wrapper that breaks one rule. The real peer delivers to a channel of
// the wrapper's; a forwarding thread hands its messages on to the RSM's channel, tampering as
// the fault says, and ends once the real peer, killed, closes that channel.
class BrokenPeer final : public raftapi::Raft, public std::enable_shared_from_this<BrokenPeer> {
 public:
  static std::shared_ptr<raftapi::Raft> Make(const MakePeer& real, std::shared_ptr<Faults> faults,
                                             const tester::EndList& peers, int me,
                                             std::shared_ptr<tester::Persister> persister,
                                             raftapi::ApplyCh out) {
    auto in = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
    int instance;
    {
      util::MutexLock l(&faults->mu);
      instance = ++faults->instances[me];
    }
    auto p = std::shared_ptr<BrokenPeer>(
        new BrokenPeer(faults, me, instance, real(peers, me, std::move(persister), in)));
    util::Go([p, in, out] { p->forward(*in, *out); });
    return p;
  }

  std::pair<int64_t, bool> GetState() override {
    std::pair<int64_t, bool> st = rf_->GetState();
    if (faults_->fault == Fault::kLeaderAlways) st.second = true;
    if (faults_->fault == Fault::kLeaderDropsOwn) {
      util::MutexLock l(&faults_->mu);
      if (st.second) {
        faults_->leads[{me_, std::this_thread::get_id()}] = st.first;
      } else {
        faults_->leads.erase({me_, std::this_thread::get_id()});
      }
    }
    return st;
  }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override {
    raftapi::ApplyMsg m;
    m.SnapshotValid = true;
    m.Snapshot = snapshot;
    m.SnapshotIndex = index;
    keepFirstSnapshot(m);
    rf_->Snapshot(index, std::move(snapshot));
  }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    return rf_->Start(std::move(command));
  }
  void Kill() override { rf_->Kill(); }
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return rf_->MakeRpcService(); }

 private:
  BrokenPeer(std::shared_ptr<Faults> faults, int me, int instance, std::shared_ptr<raftapi::Raft> rf)
      : faults_(std::move(faults)), me_(me), instance_(instance), rf_(std::move(rf)) {}

  // The first snapshot this instance's service holds, whether it took it or its peer installed
  // it from the leader (a follower that lags may never take one of its own).
  void keepFirstSnapshot(const raftapi::ApplyMsg& m) EXCLUDES(mu_) {
    util::MutexLock l(&mu_);
    if (!usedSnapshot_ && firstSnapshot_ == nullptr) firstSnapshot_ = std::make_unique<raftapi::ApplyMsg>(m);
  }

  void forward(util::Chan<raftapi::ApplyMsg>& in, util::Chan<raftapi::ApplyMsg>& out) {
    std::optional<raftapi::ApplyMsg> kept;     // index 3, for kRepeatIndex
    std::vector<raftapi::ApplyMsg> delivered;  // server 0's messages, for kStaleSnapshot
    while (std::optional<raftapi::ApplyMsg> m = in.Recv()) {
      const int64_t i = m->CommandValid ? m->CommandIndex : 0;
      switch (faults_->fault) {
        case Fault::kLeaderApplyOther:
          if (i >= 3 && rf_->GetState().second && faults_->Once()) m->Command = OtherCommand();
          break;
        case Fault::kReplayOther:
          if (me_ == 2 && instance_ == 2 && i == 2 && faults_->Once()) m->Command = OtherCommand();
          break;
        case Fault::kWrongSnapshot:
          if (m->SnapshotValid && faults_->Once()) m->Snapshot = LowerCounter(m->Snapshot);
          break;
        default:
          break;
      }
      const bool first0 = me_ == 0 && instance_ == 1;
      if (first0 && i == 3) kept = m;
      // The repeat goes before index 5, not after it: server 0's counter cannot reach 5 until
      // the repeat has been taken, so the scenario cannot shut the server down (and so refuse
      // the repeat) first.
      if (faults_->fault == Fault::kRepeatIndex && first0 && i == 5 && kept.has_value() && faults_->Once())
        out.Send(*kept);
      // Snapshots the leader installs are kept too: the replay then skips no index.
      if (first0 && faults_->fault == Fault::kStaleSnapshot) {
        delivered.push_back(*m);
        if (m->SnapshotValid) keepFirstSnapshot(*m);
      }
      out.Send(*m);  // refused once the RSM's channel is closed; the real peer is being killed
      if (faults_->fault == Fault::kStaleSnapshot && first0 && i > 0) {
        std::unique_ptr<raftapi::ApplyMsg> snap;
        {
          util::MutexLock l(&mu_);
          if (firstSnapshot_ != nullptr && i > firstSnapshot_->SnapshotIndex) {
            snap = std::move(firstSnapshot_);
            usedSnapshot_ = true;
          }
        }
        if (snap != nullptr && faults_->Once()) {
          out.Send(*snap);
          for (const raftapi::ApplyMsg& d : delivered) {
            if ((d.CommandValid ? d.CommandIndex : d.SnapshotIndex) > snap->SnapshotIndex) out.Send(d);
          }
        }
      }
    }
  }

  const std::shared_ptr<Faults> faults_;
  const int me_;
  const int instance_;
  const std::shared_ptr<raftapi::Raft> rf_;
  util::Mutex mu_;
  std::unique_ptr<raftapi::ApplyMsg> firstSnapshot_ GUARDED_BY(mu_);  // null once used
  bool usedSnapshot_ GUARDED_BY(mu_) = false;
};

// The scenario bodies: increments with every server restarted in between; enough increments
// under a small size limit for every server to snapshot; and a server cut off while the others
// go on past their snapshots, so that it must install one when it comes back.
struct Body {
  int maxraftstate;
  std::function<void(Test&, Faults* faults)> run;  // faults: null on the real peers
};

IncRep MustInc(Test& ts) {
  std::optional<IncRep> r = ts.oneInc();
  if (!r.has_value()) ts.cfg().Fatalf("oneInc: no server completed Inc within 10 s");
  return *r;
}

const Body kRestart = {-1, [](Test& ts, Faults*) {
                         for (int i = 1; i <= 5; i++) {
                           if (MustInc(ts).N != i) tester::Failf("expected {}", i);
                         }
                         ts.checkCounter(5, Test::kNSrv);
                         ts.shutdownAll();
                         ts.startAll();
                         MustInc(ts);  // committed with the replayed log before it
                         ts.checkCounter(6, Test::kNSrv);
                       }};

const Body kSnapshots = {1000, [](Test& ts, Faults*) {
                           for (int i = 0; i < 25; i++) MustInc(ts);
                           ts.checkCounter(25, Test::kNSrv);
                         }};

const Body kLagging = {1000, [](Test& ts, Faults*) {
                         for (int i = 0; i < 3; i++) MustInc(ts);
                         const int lagging = (Leader(ts.cfg(), 0).second + 1) % Test::kNSrv;
                         ts.g().DisconnectAll(lagging);
                         for (int i = 0; i < 30; i++) MustInc(ts);
                         ts.connect(lagging);
                         ts.checkCounter(33, Test::kNSrv);
                       }};

// A few increments under one leader, then a wait until the fault has acted (at most 10 s):
// the monitors' poll must read the leader's log twice meanwhile.
const Body kOneLeader = {-1, [](Test& ts, Faults* faults) {
                           for (int i = 0; i < 3; i++) MustInc(ts);
                           for (int i = 0; i < 1000 && faults != nullptr && !faults->Acted(); i++)
                             tester::SleepOrStop(util::milliseconds(10));
                         }};

struct Outcome {
  std::vector<std::string> failures;
  std::string out;
  std::vector<std::string> notes;  // the annotation store's tags at the end of the body
};

// Runs body on a fresh group of the given peers, collecting failures and output instead of
// failing this test.
Outcome RunCaptured(const Body& body, PeerSetup peers, Faults* faults) {
  Outcome o;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    testing::internal::CaptureStdout();
    std::shared_ptr<Test> ts;
    tester::RunScenario(
        [&] {
          ts = Test::makeTest(body.maxraftstate, std::move(peers));
          body.run(*ts, faults);
        },
        [&] {
          if (ts == nullptr) return;
          // The monitors' last round, and a report of their poll still under way, belong to the
          // scenario: a slow machine may end the body first.
          if (ts->monitor() != nullptr) ts->monitor()->StopPolling();
          // Taken out of the store before the clean-up, so that no page is written.
          for (const auto& a : ts->cfg().RetrieveAnnotations()) o.notes.push_back(a.Tag);
          ts->cleanup();
        });
    o.out = testing::internal::GetCapturedStdout();
  }
  for (int i = 0; i < results.size(); i++) o.failures.push_back(results.GetTestPartResult(i).message());
  return o;
}

// The real peers of an implementation.
PeerSetup AsRegistered(const raftapi::Implementation& real) { return {real.make, real.layout, nullptr}; }

PeerSetup Broken(const raftapi::Implementation& real, std::shared_ptr<Faults> faults) {
  PeerSetup p = AsRegistered(real);
  p.make = [make = real.make, faults](const tester::EndList& peers, int me,
                                      std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh out) {
    return BrokenPeer::Make(make, faults, peers, me, std::move(persister), std::move(out));
  };
  p.savedView = [faults, layout = real.layout](int server, raftbench::SavedView view) {
    return raftbench::SavedView{[faults, layout, server, saved = view.raftState] {
                                  return labgob::Rope(faults->Shown(layout, server, saved().String()));
                                },
                                view.snapshot};
  };
  return p;
}

class Monitors : public testing::TestWithParam<bool> {
 protected:
  // The implementation under test, as registered.
  const raftapi::Implementation& Real() const {
    const raftapi::Implementation* impl =
        raftapi::FindImplementation(GetParam() ? "event-driven" : "lock-based");
    if (impl == nullptr) util::Fatal("rsm_monitor_test: the peer under test is not registered");
    return *impl;
  }
};

// Runs body on peers broken by fault; the scenario must fail first with rule, its message
// holding every part, printed as a Fatal and noted on the time line.
void ExpectCaught(const raftapi::Implementation& real, Fault fault, const Body& body, const char* rule,
                  const std::vector<std::string>& parts) {
  auto faults = std::make_shared<Faults>(fault);
  Outcome o = RunCaptured(body, Broken(real, faults), faults.get());
  ASSERT_FALSE(o.failures.empty()) << o.out;
  const std::string& first = o.failures[0];
  EXPECT_EQ(first.rfind(std::string(rule) + ": ", 0), 0u) << first;
  for (const std::string& part : parts) EXPECT_NE(first.find(part), std::string::npos) << first;
  EXPECT_NE(o.out.find("Fatal: " + std::string(rule) + ": "), std::string::npos) << o.out;
  // Under it, the servers it names (their logs too, once the poll has read them).
  EXPECT_NE(o.out.find("\n  server "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  restarts"), std::string::npos) << o.out;
  EXPECT_NE(std::find(o.notes.begin(), o.notes.end(), "safety monitor"), o.notes.end());
}

TEST_P(Monitors, ElectionSafety) {
  ExpectCaught(Real(), Fault::kLeaderAlways, kRestart, raftbench::kElectionSafety,
               {"are both leader in term"});
}

TEST_P(Monitors, StateMachineSafety) {
  ExpectCaught(Real(), Fault::kLeaderApplyOther, kRestart, raftbench::kStateMachineSafety,
               {"{Me 99 Id 0 rsm::Null {}}", "rsm::Inc {}}", "(term "});
}

TEST_P(Monitors, MonotonicApplication) {
  {
    SCOPED_TRACE("an index given again");
    ExpectCaught(Real(), Fault::kRepeatIndex, kRestart, raftbench::kMonotonicApplication,
                 {"server 0 (instance 1) applied index 3 after index 4", "went back"});
  }
  {
    SCOPED_TRACE("a stale snapshot, then the commands after it again");
    ExpectCaught(Real(), Fault::kStaleSnapshot, kSnapshots, raftbench::kMonotonicApplication,
                 {"server 0 (instance 1) was given a snapshot at index", "already applied"});
  }
}

TEST_P(Monitors, CommittedEntriesSurvive) {
  ExpectCaught(Real(), Fault::kReplayOther, kRestart, raftbench::kCommittedSurvive,
               {"answered a client for {Me ", "rsm::Inc {}} at index 2 (term ",
                "server 2 (instance 2) applied {Me 99 Id 0 rsm::Null {}} at index 2"});
}

TEST_P(Monitors, StateMachineSafetyThroughSnapshots) {
  ExpectCaught(Real(), Fault::kWrongSnapshot, kLagging, raftbench::kStateMachineSafety,
               {"installed a snapshot at index", "that is not the state server"});
}

TEST_P(Monitors, LogMatching) {
  ExpectCaught(Real(), Fault::kLogConflict, kRestart, raftbench::kLogMatching,
               {"at index 2 in term", "there in the same term", "{Me 99 Id 0 rsm::Null {}}"});
}

TEST_P(Monitors, LeaderAppendOnly) {
  ExpectCaught(Real(), Fault::kLeaderDropsOwn, kOneLeader, raftbench::kLeaderAppendOnly,
               {"leader in term", "its log now ends at index"});
}

TEST_P(Monitors, LeaderCompleteness) {
  ExpectCaught(Real(), Fault::kLeaderLacks, kRestart, raftbench::kLeaderCompleteness,
               {"but its log ends at index 2, without {Me ", "rsm::Inc {}} at index 3 (term ",
                "answered to a client by server"});
}

// The bodies above on the real peers, watched by the same monitors: nothing to report.
void ExpectPasses(const raftapi::Implementation& real, const Body& body) {
  Outcome o = RunCaptured(body, AsRegistered(real), nullptr);
  EXPECT_TRUE(o.failures.empty()) << o.failures[0] << "\n" << o.out;
  EXPECT_EQ(o.out.find("Fatal"), std::string::npos) << o.out;
}

TEST_P(Monitors, RealPeersPassWithRestarts) { ExpectPasses(Real(), kRestart); }

TEST_P(Monitors, RealPeersPassWithSnapshots) { ExpectPasses(Real(), kSnapshots); }

TEST_P(Monitors, RealPeersPassWithALaggingServer) { ExpectPasses(Real(), kLagging); }

INSTANTIATE_TEST_SUITE_P(BothPeers, Monitors, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "EventDriven" : "LockBased";
                         });

}  // namespace
}  // namespace rsm
