/*
 * Keeps one current snapshot under a mutex, with its bytes in an immutable shared string. Readers
 * take the pointer under the lock and copy the bytes after releasing it, so a large snapshot does
 * not hold up an install.
 */
#include "raft-state-machine1/snapshotstate.h"

#include <fmt/format.h>

#include <utility>

namespace raftsm {

std::string snapshot::String() const {
  return fmt::format("{{index {} term {} len {}}}", index, term, data.size());
}

snapshotState::snapshotState(std::string data) {
  current_.data = std::make_shared<const std::string>(std::move(data));
}

bool snapshotState::installSnapshot(snapshot s) {
  auto data = std::make_shared<const std::string>(std::move(s.data));
  util::MutexLock l(&mu_);
  // The term decides before the index: over index 7 term 2, index 5 term 3 is newer and index 9
  // term 1 is not.
  bool newer = s.term > current_.term || (s.term == current_.term && s.index > current_.index);
  if (!newer) return false;
  current_ = sharedSnapshot{s.index, s.term, std::move(data)};
  return true;
}

std::optional<snapshot> snapshotState::acceptSnapshot(int64_t lastApplied) {
  sharedSnapshot s = getShared();
  if (s.index > lastApplied) return snapshot{s.index, s.term, *s.data};
  return std::nullopt;
}

snapshot snapshotState::getCurrent() {
  sharedSnapshot s = getShared();
  return snapshot{s.index, s.term, *s.data};
}

sharedSnapshot snapshotState::getShared() {
  util::MutexLock l(&mu_);
  return current_;
}

void snapshotState::restore(int64_t index, int64_t term) {
  util::MutexLock l(&mu_);
  // No newer-than check here: the saved values replace whatever is current.
  current_.index = index;
  current_.term = term;
}

}  // namespace raftsm
