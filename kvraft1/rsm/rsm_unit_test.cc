// The replicated state machine against a scripted Raft peer: the test decides what Start
// answers and delivers every apply message itself, so replays, lost log places, restarts and
// snapshots happen exactly where the test puts them.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kvraft1/rsm/rsm.h"
#include "labgob/labgob.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace rsm {
namespace {

struct Add {
  int64_t N = 0;
};
BOOST_DESCRIBE_STRUCT(Add, (), (N))

// Adds each request's N to a total; a result is the number of requests executed so far.
class Counter : public StateMachine {
 public:
  labgob::Any DoOp(const labgob::Any& req) override {
    util::MutexLock l(&mu_);
    total_ += req.As<Add>().N;
    return labgob::Any(++executed_);
  }
  void Restore(const std::string& data) override {
    util::MutexLock l(&mu_);
    int64_t total = 0;
    labgob::LabDecoder dec(data);
    ASSERT_FALSE(dec.Decode(&total));
    total_ = total;
    restores_++;
  }
  std::string Snapshot() override {
    util::MutexLock l(&mu_);
    std::string out;
    labgob::EncodeToString(total_, &out);
    return out;
  }
  int64_t total() {
    util::MutexLock l(&mu_);
    return total_;
  }
  int64_t executed() {
    util::MutexLock l(&mu_);
    return executed_;
  }
  int restores() {
    util::MutexLock l(&mu_);
    return restores_;
  }

 private:
  util::Mutex mu_;
  int64_t total_ GUARDED_BY(mu_) = 0;
  int64_t executed_ GUARDED_BY(mu_) = 0;
  int restores_ GUARDED_BY(mu_) = 0;
};

// A peer whose answers the test sets. Start hands out consecutive indexes while leader.
class FakeRaft : public raftapi::Raft {
 public:
  explicit FakeRaft(int64_t next_index) : next_index_(next_index) {}

  std::pair<int64_t, bool> GetState() override {
    util::MutexLock l(&mu_);
    return {term_, leader_};
  }
  int64_t PersistBytes() override {
    util::MutexLock l(&mu_);
    persist_asked_++;
    return persist_bytes_;
  }
  void Snapshot(int64_t index, std::string snapshot) override {
    util::MutexLock l(&mu_);
    snapshots_.emplace_back(index, std::move(snapshot));
  }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    util::MutexLock l(&mu_);
    if (!leader_) return {-1, term_, false};
    started_.push_back(command.As<Op>());
    cv_.SignalAll();
    return {next_index_++, term_, true};
  }
  void Kill() override {
    util::MutexLock l(&mu_);
    killed_ = true;
  }
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return nullptr; }

  void Set(int64_t term, bool leader) {
    util::MutexLock l(&mu_);
    term_ = term;
    leader_ = leader;
  }
  void SetPersistBytes(int64_t n) {
    util::MutexLock l(&mu_);
    persist_bytes_ = n;
  }
  // The n-th Op proposed (from 0), waiting up to 5 s for it.
  Op WaitStarted(size_t n) {
    util::MutexLock l(&mu_);
    util::TimePoint deadline = util::Now() + util::seconds(5);
    while (started_.size() <= n && util::Now() < deadline) cv_.WaitUntil(&mu_, deadline);
    if (started_.size() <= n) {
      ADD_FAILURE() << "no proposal number " << n;
      return Op{};
    }
    return started_[n];
  }
  size_t started() {
    util::MutexLock l(&mu_);
    return started_.size();
  }
  int persist_asked() {
    util::MutexLock l(&mu_);
    return persist_asked_;
  }
  std::vector<std::pair<int64_t, std::string>> snapshots() {
    util::MutexLock l(&mu_);
    return snapshots_;
  }
  bool killed() {
    util::MutexLock l(&mu_);
    return killed_;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  int64_t next_index_ GUARDED_BY(mu_);
  int64_t term_ GUARDED_BY(mu_) = 1;
  bool leader_ GUARDED_BY(mu_) = true;
  int64_t persist_bytes_ GUARDED_BY(mu_) = 0;
  int persist_asked_ GUARDED_BY(mu_) = 0;
  std::vector<Op> started_ GUARDED_BY(mu_);
  std::vector<std::pair<int64_t, std::string>> snapshots_ GUARDED_BY(mu_);
  bool killed_ GUARDED_BY(mu_) = false;
};

// One server: its service, its RSM and the scripted peer under it.
struct Server {
  std::shared_ptr<Counter> sm = std::make_shared<Counter>();
  std::shared_ptr<FakeRaft> rf;
  raftapi::ApplyCh applyCh;
  std::shared_ptr<RSM> rsm;
  int restores_before_peer = -1;  // the service's restores when the peer was made

  Server(int me, int64_t next_index, int maxraftstate = -1,
         std::shared_ptr<tester::Persister> persister = tester::MakePersister()) {
    labgob::Register<Add>();
    rsm = RSM::MakeRSMWith({}, me, std::move(persister), maxraftstate, sm,
                           [this, next_index](const tester::EndList&, int, std::shared_ptr<tester::Persister>,
                                              raftapi::ApplyCh ch) {
                             restores_before_peer = sm->restores();
                             applyCh = ch;
                             rf = std::make_shared<FakeRaft>(next_index);
                             return rf;
                           });
  }
  ~Server() { rsm->Raft()->Kill(); }

  void Deliver(int64_t index, const Op& op) {
    ASSERT_TRUE(applyCh->Send(raftapi::ApplyMsg{true, labgob::Any(op), index}));
  }
  // Returns once the reader has finished every message delivered before (the channel is
  // unbuffered, so the reader takes this one only after it handled the previous one).
  void Flush() { ASSERT_TRUE(applyCh->Send(raftapi::ApplyMsg{})); }
};

// Submit on a thread of its own.
class PendingSubmit {
 public:
  PendingSubmit(std::shared_ptr<RSM> rsm, labgob::Any req)
      : t_([this, rsm, req] { result_ = rsm->Submit(req); }) {}
  std::pair<rpc::Err, labgob::Any> Get() {
    t_.join();
    return result_;
  }

 private:
  std::pair<rpc::Err, labgob::Any> result_;
  std::thread t_;
};

std::string EncodedSnapshot(int64_t last_applied, int64_t total) {
  std::string state, out;
  labgob::EncodeToString(total, &state);
  labgob::EncodeToString(SnapShot{last_applied, state}, &out);
  return out;
}

TEST(RSM, SnapshotRestoredBeforePeerStartsAndReplaysSkipped) {
  auto persister = tester::MakePersister();
  persister->Save("", EncodedSnapshot(2, 40));
  Server s(0, 1, -1, persister);
  EXPECT_EQ(s.restores_before_peer, 1);
  EXPECT_EQ(s.sm->total(), 40);

  // Indexes 1 and 2 are covered by the snapshot: the peer replays them, nobody executes them.
  s.Deliver(1, Op{1, 11, Add{1}});
  s.Deliver(2, Op{2, 12, Add{2}});
  s.Flush();
  EXPECT_EQ(s.sm->executed(), 0);
  s.Deliver(3, Op{1, 13, Add{3}});
  s.Deliver(3, Op{1, 13, Add{3}});  // delivered twice: executed once
  s.Flush();
  EXPECT_EQ(s.sm->executed(), 1);
  EXPECT_EQ(s.sm->total(), 43);
}

TEST(RSM, RequestWhoseLogPlaceWasTakenIsProposedAgain) {
  Server s(0, 1);
  PendingSubmit sub(s.rsm, Add{5});
  Op first = s.rf->WaitStarted(0);
  EXPECT_EQ(first.Me, 0);
  EXPECT_EQ(fmt::format("{}", first),
            fmt::format("{{Me 0 Id {} rsm::(anonymous namespace)::Add {{5}}}}", first.Id));

  // Another server's entry lands on index 1, with the very same request number: it is
  // executed here but answers nobody.
  s.Deliver(1, Op{1, first.Id, Add{100}});
  Op again = s.rf->WaitStarted(1);
  EXPECT_EQ(again.Me, 0);
  EXPECT_EQ(again.Id, first.Id);
  EXPECT_EQ(again.Req.As<Add>().N, 5);

  s.Deliver(2, again);
  auto [err, rep] = sub.Get();
  EXPECT_EQ(err, rpc::OK);
  EXPECT_EQ(rep.As<int64_t>(), 2);  // the second execution: its own
  EXPECT_EQ(s.sm->total(), 105);
}

// After a restart the new instance replays the log of its earlier incarnation. An Op of that
// incarnation must not answer a request of this one, even when the new request's own
// proposal lost its log place.
TEST(RSM, ReplayOfEarlierIncarnationAnswersNoNewRequest) {
  std::vector<Op> old_log;
  {
    Server a(0, 1);
    for (int64_t i = 1; i <= 2; i++) {
      PendingSubmit sub(a.rsm, Add{1});
      Op op = a.rf->WaitStarted(i - 1);
      a.Deliver(i, op);
      EXPECT_EQ(sub.Get().first, rpc::OK);
      old_log.push_back(op);
    }
  }

  Server b(0, 3);  // the log already holds 1 and 2; the new request is proposed at 3
  PendingSubmit sub(b.rsm, Add{7});
  Op mine = b.rf->WaitStarted(0);
  for (const Op& old : old_log) EXPECT_NE(mine.Id, old.Id);

  b.Deliver(1, old_log[0]);
  b.Deliver(2, old_log[1]);
  b.Deliver(3, Op{2, mine.Id, Add{1}});  // another leader's entry took index 3
  Op again = b.rf->WaitStarted(1);
  EXPECT_EQ(again.Id, mine.Id);
  b.Deliver(4, again);
  auto [err, rep] = sub.Get();
  EXPECT_EQ(err, rpc::OK);
  EXPECT_EQ(rep.As<int64_t>(), 4);
  EXPECT_EQ(b.sm->total(), 10);
}

TEST(RSM, WrongLeaderWhenNotLeaderOrTermChanges) {
  Server s(0, 1);
  s.rf->Set(1, false);
  EXPECT_EQ(s.rsm->Submit(Add{1}).first, rpc::ErrWrongLeader);
  EXPECT_EQ(s.rf->started(), 0u);

  s.rf->Set(1, true);
  PendingSubmit sub(s.rsm, Add{1});
  Op op = s.rf->WaitStarted(0);
  s.rf->Set(2, true);  // still leader, but of a newer term: the proposal may be lost
  auto [err, rep] = sub.Get();
  EXPECT_EQ(err, rpc::ErrWrongLeader);
  EXPECT_FALSE(rep.HasValue());

  // The entry commits after all: it is executed, and the closed slot takes no result.
  s.Deliver(1, op);
  s.Flush();
  EXPECT_EQ(s.sm->executed(), 1);
}

TEST(RSM, EndsWithItsPeer) {
  std::weak_ptr<Counter> service;
  {
    Server s(0, 1);
    service = s.sm;
    PendingSubmit sub(s.rsm, Add{1});
    s.rf->WaitStarted(0);
    s.rsm->Raft()->Kill();
    EXPECT_TRUE(s.rf->killed());
    EXPECT_EQ(sub.Get().first, rpc::ErrWrongLeader);
    EXPECT_EQ(s.rsm->Submit(Add{1}).first, rpc::ErrWrongLeader);
    EXPECT_EQ(s.rf->started(), 1u);  // the RSM has ended: nothing more is proposed
    s.sm.reset();
  }
  // The reader let go of the service, so the service and its RSM do not keep each other.
  for (int i = 0; i < 100 && !service.expired(); i++) util::SleepFor(util::milliseconds(10));
  EXPECT_TRUE(service.expired());
}

TEST(RSM, SnapshotsFollowTheSizeLimit) {
  const struct {
    int maxraftstate;
    int64_t persist_bytes;
    bool snapshot;
  } cases[] = {
      {-1, 1 << 20, false},  // never, and the size is not even asked
      {100, 100, false},     // at the limit: not yet
      {100, 101, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxraftstate << " " << c.persist_bytes);
    Server s(0, 1, c.maxraftstate);
    s.rf->SetPersistBytes(c.persist_bytes);
    s.Deliver(1, Op{1, 1, Add{4}});
    s.Deliver(2, Op{1, 2, Add{5}});
    s.Flush();
    if (c.maxraftstate == -1) {
      EXPECT_EQ(s.rf->persist_asked(), 0);
    }
    auto snaps = s.rf->snapshots();
    if (!c.snapshot) {
      EXPECT_TRUE(snaps.empty());
      continue;
    }
    // One after every message while the state stays too large: after each of the two
    // entries, and perhaps already after the flush marker, which the reader may still be
    // handling when Flush returns.
    ASSERT_GE(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].first, 1);
    EXPECT_EQ(snaps[1].first, 2);
    EXPECT_EQ(snaps[1].second, EncodedSnapshot(2, 9));
  }
}

TEST(RSM, InstalledSnapshotReplacesState) {
  Server s(0, 1);
  s.Deliver(1, Op{1, 1, Add{1}});
  ASSERT_TRUE(s.applyCh->Send(raftapi::ApplyMsg{false, {}, 0, true, EncodedSnapshot(5, 50), 1, 5}));
  s.Deliver(5, Op{1, 2, Add{1}});  // covered by the snapshot
  s.Deliver(6, Op{1, 3, Add{2}});
  s.Flush();
  EXPECT_EQ(s.sm->total(), 52);
  EXPECT_EQ(s.sm->executed(), 2);
}

}  // namespace
}  // namespace rsm
