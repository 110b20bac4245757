#include "raft-example/example.h"

#include <string>
#include <tuple>
#include <utility>

#include "raft1/raft.h"

namespace raftexample {
namespace {

// Forwards every call to the peer it wraps; owned like any peer, thread-safe because the
// wrapped peer is.
class Forwarding final : public raftapi::Raft {
 public:
  explicit Forwarding(std::shared_ptr<raftapi::Raft> rf) : rf_(std::move(rf)) {}

  std::pair<int64_t, bool> GetState() override { return rf_->GetState(); }
  int64_t PersistBytes() override { return rf_->PersistBytes(); }
  void Snapshot(int64_t index, std::string snapshot) override { rf_->Snapshot(index, std::move(snapshot)); }
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) override {
    return rf_->Start(std::move(command));
  }
  void Kill() override { rf_->Kill(); }
  // The wrapped peer's handlers serve the "Raft" service.
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return rf_->MakeRpcService(); }

 private:
  const std::shared_ptr<raftapi::Raft> rf_;
};

}  // namespace

std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh) {
  return std::make_shared<Forwarding>(raft::Make(peers, me, std::move(persister), std::move(applyCh)));
}

}  // namespace raftexample
