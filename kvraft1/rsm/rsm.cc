#include "kvraft1/rsm/rsm.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "raftapi/registry.h"
#include "util/fatal.h"
#include "util/flags.h"
#include "util/rand.h"
#include "util/threads.h"

namespace rsm {

namespace {

std::atomic<bool>* const useRaftStateMachine =
    util::DefineBoolFlag("raft-state-machine", false, "raft state machine");

// How long a waiting Submit goes without looking at the peer's term.
constexpr util::Duration kTermCheck = util::milliseconds(10);

// The peer as the harness and the service see it. Every operation goes to the real peer; Kill
// also closes the apply channel, so that the reader (and with it every waiting Submit) ends
// when the peer is killed, whichever implementation runs: the event-driven peer never closes
// the channel itself, and the lock-based one closes it only once its apply loop notices. A
// delivery still under way is then refused rather than waited for.
class OwnedPeer final : public raftapi::Raft {
 public:
  OwnedPeer(std::shared_ptr<raftapi::Raft> rf, raftapi::ApplyCh applyCh)
      : rf_(std::move(rf)), applyCh_(std::move(applyCh)) {}

  std::pair<int64_t, bool> GetState() override { return rf_->GetState(); }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override { rf_->Snapshot(index, std::move(snapshot)); }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    return rf_->Start(std::move(command));
  }
  void Kill() override {
    rf_->Kill();
    applyCh_->Close();
  }
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return rf_->MakeRpcService(); }

 private:
  const std::shared_ptr<raftapi::Raft> rf_;
  const raftapi::ApplyCh applyCh_;
};

std::string ByteList(const std::string& s) {
  std::vector<int> v(s.begin(), s.end());
  for (int& b : v) b &= 0xff;
  return util::GoString(v);
}

}  // namespace

bool UseRaftStateMachine() { return useRaftStateMachine->load(); }

const raftapi::Implementation& SelectedPeer() {
  if (!UseRaftStateMachine()) return raftapi::Selected();
  // --raft-state-machine names the event-driven peer; a different --raft beside it is a
  // contradiction, not a choice.
  if (raftapi::SelectionGiven() && raftapi::SelectedName() != kEventDriven) {
    util::Fatal("rsm: -raft-state-machine runs the {} peer, but -raft={} asks for another", kEventDriven,
                raftapi::SelectedName());
  }
  const raftapi::Implementation* impl = raftapi::FindImplementation(kEventDriven);
  if (!impl) util::Fatal("rsm: -raft-state-machine: no {} peer in this program", kEventDriven);
  return *impl;
}

std::string Op::String() const {
  return fmt::format("{{Me {} Id {} {} {}}}", Me, Id, Req.TypeName(), Req.String());
}

RSM::RSM(int me, int maxraftstate, std::shared_ptr<StateMachine> sm)
    : me_(me),
      maxraftstate_(maxraftstate),
      applyCh_(std::make_shared<util::Chan<raftapi::ApplyMsg>>()),
      sm_(std::move(sm)),
      nextId_(util::SecureRandomUint64()),
      replies_(makeTreplies()) {}

std::shared_ptr<RSM> RSM::MakeRSM(const tester::EndList& servers, int me,
                                  std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                  std::shared_ptr<StateMachine> sm, Watch watch) {
  return MakeRSMWith(servers, me, std::move(persister), maxraftstate, std::move(sm), SelectedPeer().make,
                     std::move(watch));
}

std::shared_ptr<RSM> RSM::MakeRSMWith(const tester::EndList& servers, int me,
                                      std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                      std::shared_ptr<StateMachine> sm, const MakePeer& make, Watch watch) {
  labgob::Register<Op>();
  std::shared_ptr<RSM> r(new RSM(me, maxraftstate, std::move(sm)));
  r->observer_ = std::move(watch.observer);
  std::string snapshot = persister->ReadSnapshot();
  {
    util::MutexLock l(&r->mu_);
    if (!snapshot.empty()) r->restoreSnapshot(snapshot, -1, -1);
    if (r->observer_) r->observer_->Begin(r->lastApplied_);
  }
  std::shared_ptr<raftapi::Raft> peer = make(servers, me, std::move(persister), r->applyCh_);
  if (watch.peer) peer = watch.peer(std::move(peer));
  r->rf_ = std::make_shared<OwnedPeer>(std::move(peer), r->applyCh_);
  util::Go([r] { r->stateMachine(); });
  return r;
}

std::pair<rpc::Err, labgob::Any> RSM::Submit(labgob::Any req) {
  util::MutexLock l(&mu_);
  const TreqId id = nextId_++;
  replies_.mark(id);
  // One value for every proposal of this request: the same Op, encoded once.
  const labgob::Any cmd(Op{me_, id, std::move(req)});
  while (!dead_) {
    auto [index, term, isLeader] = rf_->Start(cmd);
    if (!isLeader) {
      replies_.erase(id);
      return {rpc::ErrWrongLeader, labgob::Any()};
    }
    if (lastApplied_ < index) {
      Waiter w{index};
      auto it = waiters_.emplace(index, &w);
      const util::TimePoint proposed = util::Now();
      util::TimePoint check = proposed + kTermCheck;
      bool lost = false;
      while (!w.woken) {
        if (w.cv.WaitUntil(&mu_, check) || w.woken) continue;
        int64_t curterm = termSeen_;
        util::TimePoint now = util::Now();
        // The term another waiter read in the last 10 ms serves all of them, provided it was
        // read after this proposal; otherwise ask the peer, without mu_ (the peer may need
        // the reader, which needs mu_, to make progress).
        if (termSeenAt_ < proposed || now - termSeenAt_ >= kTermCheck) {
          l.Unlock();
          curterm = rf_->GetState().first;
          l.Lock();
          if (now > termSeenAt_) {
            termSeenAt_ = now;
            termSeen_ = curterm;
          }
        }
        if (w.woken) break;  // executed meanwhile: the result counts
        if (curterm != term) {
          lost = true;
          break;
        }
        check = util::Now() + kTermCheck;
      }
      if (!w.woken) waiters_.erase(it);
      if (lost) {
        replies_.erase(id);
        return {rpc::ErrWrongLeader, labgob::Any()};
      }
    }
    auto [rep, open] = replies_.reply(id);
    if (rep.HasValue()) return {rpc::OK, std::move(rep)};
    // The entry at index was another one: propose the same Op again.
  }
  replies_.erase(id);
  return {rpc::ErrWrongLeader, labgob::Any()};
}

void RSM::stateMachine() {
  for (;;) {
    std::optional<raftapi::ApplyMsg> m = applyCh_->Recv();
    std::shared_ptr<StateMachine> released;  // destroyed after mu_ is released
    util::MutexLock l(&mu_);
    if (!m.has_value()) {
      dead_ = true;
      wakeWaiters();
      released = std::move(sm_);
      return;
    }
    if (observer_) observer_->Apply(*m);
    if (m->SnapshotValid) {
      restoreSnapshot(m->Snapshot, m->SnapshotTerm, m->SnapshotIndex);
    } else if (m->CommandValid) {
      const int64_t i = m->CommandIndex;
      if (i > lastApplied_ + 1)
        util::Fatal("{} kvraft.stateMachine(): lastApplied {}, got {}\n", me_, lastApplied_, i);
      if (i == lastApplied_ + 1) {
        const Op* op = m->Command.Get<Op>();
        if (op == nullptr)
          util::Fatal("{} kvraft.stateMachine(): command at index {} is a {}, not an Op\n", me_, i,
                      m->Command.TypeName());
        perform(i, *op);
      }
      // i <= lastApplied_: a replay after a restart or a snapshot; already executed.
    }
    considerSnapshot();
  }
}

void RSM::perform(int64_t index, const Op& op) {
  lastApplied_ = index;
  labgob::Any rep = sm_->DoOp(op.Req);
  if (!rep.HasValue()) util::Fatal("{} kvraft.perform(): DoOp of {} returned no result\n", me_, op.String());
  if (op.Me == me_) {
    const bool waiting = replies_.Replies.count(op.Id) != 0;
    replies_.record(op.Id, std::move(rep));
    if (waiting && observer_) observer_->Answered(index);
  }
  wakeWaiters();
}

void RSM::considerSnapshot() {
  if (maxraftstate_ < 0) return;
  if (rf_->PersistBytes() > maxraftstate_) doSnapshot();
}

void RSM::doSnapshot() {
  SnapShot snap{lastApplied_, sm_->Snapshot()};
  std::string bytes;
  labgob::LabEncoder enc(&bytes);
  if (labgob::Error err = enc.Encode(snap)) util::Fatal("{} kvraft.doSnapshot(): {}\n", me_, err.message());
  rf_->Snapshot(lastApplied_, std::move(bytes));
}

void RSM::restoreSnapshot(const std::string& data, int64_t /*xTerm*/, int64_t xIndex) {
  SnapShot snap;
  labgob::LabDecoder dec(data);
  if (labgob::Error err = dec.Decode(&snap)) {
    util::Fatal("{} oops {} {} s {{{} {}}}\n", me_, xIndex, lastApplied_, snap.LastApplied,
                ByteList(snap.State));
  }
  lastApplied_ = snap.LastApplied;
  sm_->Restore(snap.State);
  wakeWaiters();
}

void RSM::wakeWaiters() {
  auto it = waiters_.begin();
  while (it != waiters_.end() && (dead_ || it->first <= lastApplied_)) {
    it->second->woken = true;
    it->second->cv.Signal();
    it = waiters_.erase(it);
  }
}

}  // namespace rsm
