#include "raft-state-machine1/snapshotstate.h"

#include <fmt/format.h>

#include <utility>

namespace raftsm {

std::string snapshot::String() const {
  return fmt::format("{{index {} term {} len {}}}", index, term, data.size());
}

snapshotState::snapshotState(std::string data) { current_.data = std::move(data); }

bool snapshotState::installSnapshot(snapshot s) {
  util::MutexLock l(&mu_);
  bool newer = s.term > current_.term || (s.term == current_.term && s.index > current_.index);
  if (!newer) return false;
  current_ = std::move(s);
  return true;
}

std::optional<snapshot> snapshotState::acceptSnapshot(int64_t lastApplied) {
  util::MutexLock l(&mu_);
  if (current_.index > lastApplied) return current_;
  return std::nullopt;
}

snapshot snapshotState::getCurrent() {
  util::MutexLock l(&mu_);
  return current_;
}

void snapshotState::restore(int64_t index, int64_t term) {
  util::MutexLock l(&mu_);
  current_.index = index;
  current_.term = term;
}

}  // namespace raftsm
