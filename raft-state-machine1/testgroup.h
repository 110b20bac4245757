// TestGroup: a small replica group of event-driven peers on a simulated network, for the
// teardown tests of this directory. Each peer's apply channel is drained by
// a reader on a pool thread that records when each index arrived and notices when the channel
// is closed. Owned by one test thread; the readers share only the guarded state.
#ifndef RAFT_STATE_MACHINE1_TESTGROUP_H_
#define RAFT_STATE_MACHINE1_TESTGROUP_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "labrpc/labrpc.h"
#include "raft-state-machine1/api.h"
#include "raftapi/raftapi.h"
#include "tester1/persister.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/threads.h"

namespace raftsm {

struct TestCmd {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(TestCmd, (), (X))

class TestGroup {
 public:
  using Factory = std::function<std::shared_ptr<raftapi::Raft>(const raftapi::Peers&, int,
                                                               std::shared_ptr<tester::Persister>, raftapi::ApplyCh)>;

  explicit TestGroup(int n, bool startReaders = true, Factory make = Make)
      : n_(n), applied_(n), closed_(n, false) {
    labgob::Register<TestCmd>();
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        std::string name = fmt::format("e{}-{}", i, j);
        ends_.push_back(net_->MakeEnd(name));
        net_->Connect(name, fmt::format("s{}", j));
        net_->Enable(name, true);
      }
    }
    for (int i = 0; i < n; ++i) {
      raftapi::Peers peers(ends_.begin() + i * n, ends_.begin() + (i + 1) * n);
      chans_.push_back(std::make_shared<util::Chan<raftapi::ApplyMsg>>());
      rafts_.push_back(make(peers, i, tester::MakePersister(), chans_[i]));
      auto srv = labrpc::MakeServer();
      srv->AddService(rafts_[i]->MakeRpcService());
      net_->AddServer(fmt::format("s{}", i), srv);
      if (startReaders) StartReader(i);
    }
  }
  ~TestGroup() {
    for (auto& rf : rafts_) rf->Kill();
    WaitReadersEnded(util::Now() + util::seconds(5));
    net_->Cleanup();
  }

  int n() const { return n_; }
  raftapi::Raft& rf(int i) { return *rafts_[i]; }
  const raftapi::ApplyCh& ch(int i) { return chans_[i]; }
  labrpc::Network& net() { return *net_; }

  void StartReader(int i) {
    {
      util::MutexLock l(&mu_);
      ++readers_;
    }
    util::Go([this, i, ch = chans_[i]] { reader(i, ch); });
  }

  // Enables or disables every end to and from peer i.
  void SetConnected(int i, bool on) {
    for (int j = 0; j < n_; ++j) {
      net_->Enable(fmt::format("e{}-{}", i, j), on);
      net_->Enable(fmt::format("e{}-{}", j, i), on);
    }
  }

  // The one peer among those listed (all when empty) that believes it leads, polling every
  // millisecond until the deadline; -1 if none.
  int Leader(util::TimePoint deadline, const std::vector<int>& among = {}) {
    std::vector<int> ps = among;
    if (ps.empty())
      for (int i = 0; i < n_; ++i) ps.push_back(i);
    while (util::Now() < deadline) {
      for (int i : ps)
        if (rafts_[i]->GetState().second) return i;
      util::SleepFor(util::milliseconds(1));
    }
    return -1;
  }

  // Waits until peer i has received index; *at is when its reader got it.
  bool WaitApplied(int i, int64_t index, util::TimePoint deadline, util::TimePoint* at = nullptr) {
    util::MutexLock l(&mu_);
    while (applied_[i].count(index) == 0) {
      if (!cv_.WaitUntil(&mu_, deadline) && applied_[i].count(index) == 0) return false;
    }
    if (at != nullptr) *at = applied_[i][index];
    applied_[i].erase(applied_[i].begin(), applied_[i].find(index));  // keep the map small
    return true;
  }

  bool Closed(int i) {
    util::MutexLock l(&mu_);
    return closed_[i];
  }

  bool WaitReadersEnded(util::TimePoint deadline) {
    util::MutexLock l(&mu_);
    while (readers_ > 0) {
      if (!cv_.WaitUntil(&mu_, deadline) && readers_ > 0) return false;
    }
    return true;
  }

 private:
  void reader(int i, raftapi::ApplyCh ch) {
    while (std::optional<raftapi::ApplyMsg> m = ch->Recv()) {
      util::TimePoint t = util::Now();
      util::MutexLock l(&mu_);
      if (m->CommandValid) applied_[i][m->CommandIndex] = t;
      cv_.SignalAll();
    }
    util::MutexLock l(&mu_);
    closed_[i] = true;
    --readers_;
    cv_.SignalAll();
  }

  const int n_;
  const std::shared_ptr<labrpc::Network> net_ = labrpc::MakeNetwork();
  std::vector<std::shared_ptr<labrpc::ClientEnd>> ends_;  // [i * n + j]: from i to j
  std::vector<raftapi::ApplyCh> chans_;
  std::vector<std::shared_ptr<raftapi::Raft>> rafts_;

  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::map<int64_t, util::TimePoint>> applied_ GUARDED_BY(mu_);
  std::vector<bool> closed_ GUARDED_BY(mu_);
  int readers_ GUARDED_BY(mu_) = 0;
};

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_TESTGROUP_H_
