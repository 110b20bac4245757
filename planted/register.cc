// Registers every broken variant under "planted-lock-FAULT" (the lock-based peer's copy) and
// "planted-event-FAULT" (the event-driven peer's): making a peer of a variant switches its
// fault on for the process. A fault of the clerk runs with either peer's copy, which carries
// no fault of its own then, and shows in kv-suite-planted, whose clerk is the broken copy.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "planted/faults.h"
#include "raftapi/registry.h"

namespace raft_planted {
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);
}  // namespace raft_planted

namespace raftsm_planted {
std::shared_ptr<raftapi::Raft> Make(const raftapi::Peers& peers, int me,
                                    std::shared_ptr<tester::Persister> persister, raftapi::ApplyCh applyCh);
}  // namespace raftsm_planted

namespace {

using planted::Fault;

// The faults a peer's copy does not carry: the event-driven peer sends each new entry to every
// follower as it takes it, so it has no entry that no follower was sent to overwrite, and its
// applier delivers a snapshot only beyond what it applied, in code the copy leaves as it is.
bool Carries(bool lockBased, Fault f) {
  return lockBased || (f != Fault::kLeaderOverwritesOwnEntry && f != Fault::kInstallsOlderSnapshot);
}

// What the variant's description says is broken.
std::string Broken(Fault f) {
  return planted::InTheClerk(f) ? fmt::format("the clerk, {}", planted::Name(f))
                                : std::string(planted::Name(f));
}

raftapi::MakeFn Switching(Fault f, raftapi::MakeFn make) {
  return [f, make](const raftapi::Peers& peers, int me, std::shared_ptr<tester::Persister> persister,
                   raftapi::ApplyCh ch) {
    planted::active.store(f);
    std::shared_ptr<raftapi::Raft> rf = make(peers, me, std::move(persister), std::move(ch));
    planted::ForgetPeer(dynamic_cast<const void*>(rf.get()));
    return rf;
  };
}

bool RegisterAll() {
  for (Fault f : planted::All()) {
    if (Carries(true, f)) {
      raftapi::RegisterImplementation({
          .name = fmt::format("planted-lock-{}", planted::Name(f)),
          .description = fmt::format("tests only: the lock-based peer, broken: {}", Broken(f)),
          .make = Switching(f, raft_planted::Make),
          .decodeFailure = "Raft readPersist() Decode() failed",
          .layout = raftapi::kLockBasedLayout,
      });
    }
    if (Carries(false, f)) {
      raftapi::RegisterImplementation({
          .name = fmt::format("planted-event-{}", planted::Name(f)),
          .description = fmt::format("tests only: the event-driven peer, broken: {}", Broken(f)),
          .make = Switching(f, raftsm_planted::Make),
          .decodeFailure = "readPersist: decode failed",
          .layout = raftapi::kEventDrivenLayout,
      });
    }
  }
  return true;
}

[[maybe_unused]] const bool registered = RegisterAll();

}  // namespace
