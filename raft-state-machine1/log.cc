/*
 * Keeps a run of entries whose first element sits at absolute index index0_, and translates
 * between absolute indexes and positions in each operation. Compacting drops entries at the front
 * and raises index0_ by the same count, so the remaining entries keep their indexes. Reads return
 * copies, so callers can use them after mu_ is released.
 */
#include "raft-state-machine1/log.h"

#include <fmt/format.h>

#include "util/fatal.h"
#include "util/textform.h"

namespace raftsm {

Log::Log() { log_.push_back(raftapi::MakeEntry(0, labgob::Any())); }

size_t Log::pos(int64_t index, const char* op) const {
  // With index0_ = 10 and three entries, 10 to 12 are valid and 12 maps to position 2. The lower
  // bound also keeps the subtraction from going negative before the cast to size_t.
  if (index < index0_ || index > lastindexL()) {
    util::Fatal("Log.{}: index {} outside [{}, {}]\n", op, index, index0_, lastindexL());
  }
  return static_cast<size_t>(index - index0_);
}

void Log::setLog(Entry e, int64_t index0) {
  util::MutexLock l(&mu_);
  log_.clear();
  log_.push_back(std::move(e));
  index0_ = index0;
}

void Log::restore(std::vector<Entry> entries, int64_t index0) {
  // An empty list would leave no base entry, and lastindexL() would then fall below index0_.
  if (entries.empty()) util::Fatal("Log.restore: no entries\n");
  util::MutexLock l(&mu_);
  log_.assign(std::move(entries));
  index0_ = index0;
}

void Log::append(Entry e) {
  util::MutexLock l(&mu_);
  log_.push_back(std::move(e));
}

int64_t Log::start() {
  util::MutexLock l(&mu_);
  return index0_;
}

int64_t Log::lastindex() {
  util::MutexLock l(&mu_);
  return lastindexL();
}

int64_t Log::nextindex() {
  util::MutexLock l(&mu_);
  return lastindexL() + 1;
}

void Log::cutend(int64_t index) {
  util::MutexLock l(&mu_);
  // Cutting at index0_ would remove the base entry, so even index == index0_ is fatal.
  if (index <= index0_) util::Fatal("Log.cutend: index {} at or before start {}\n", index, index0_);
  if (index > lastindexL()) return;
  // The difference is the number of entries kept: start 10 and index 12 keep two, those at 10 and
  // 11.
  log_.truncate(static_cast<size_t>(index - index0_));
}

void Log::cutstart(int64_t n) {
  util::MutexLock l(&mu_);
  // n must stay below the size so that one entry is left to become the base.
  if (n < 0 || n >= static_cast<int64_t>(log_.size())) {
    util::Fatal("Log.cutstart: {} of {} entries\n", n, log_.size());
  }
  log_.erase_front(static_cast<size_t>(n));
  index0_ += n;
}

std::vector<Entry> Log::slice(int64_t index) {
  util::MutexLock l(&mu_);
  // One past the end is a valid request for nothing; pos() would treat it as fatal.
  if (index == lastindexL() + 1) return {};
  size_t p = pos(index, "slice");
  return std::vector<Entry>(log_.begin() + static_cast<std::ptrdiff_t>(p), log_.end());
}

Entry Log::entry(int64_t index) {
  util::MutexLock l(&mu_);
  return log_[pos(index, "entry")];
}

int64_t Log::term(int64_t index) {
  util::MutexLock l(&mu_);
  return log_[pos(index, "term")].Term;
}

std::pair<int64_t, Entry> Log::lastentry() {
  util::MutexLock l(&mu_);
  return {lastindexL(), log_.back()};
}

std::optional<Entry> Log::deliverEntry(int64_t lastApplied) {
  util::MutexLock l(&mu_);
  int64_t next = lastApplied + 1;
  // The first test covers both compacted entries and the base. With start 8, lastApplied 2 or 7
  // yields nothing, while lastApplied 8 yields the entry at position 1.
  if (next <= index0_ || next > lastindexL()) return std::nullopt;
  return log_[static_cast<size_t>(next - index0_)];
}

labgob::Error Log::encodeEntries(labgob::RopeEncoder* e) {
  util::MutexLock l(&mu_);
  return e->Encode(log_);
}

std::string Log::String() {
  util::MutexLock l(&mu_);
  return fmt::format("{{start {} last {} {}}}", index0_, lastindexL(), util::GoV(log_.items()));
}

}  // namespace raftsm
