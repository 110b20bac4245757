// Log: the entries a peer holds since its last snapshot, addressed by absolute log index.
#ifndef RAFT_STATE_MACHINE1_LOG_H_
#define RAFT_STATE_MACHINE1_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "labgob/labgob.h"
#include "raftapi/raftapi.h"
#include "util/mutex.h"

namespace raftsm {

using raftapi::Entry;

// Position 0 always holds the base entry: the sentinel (term 0, no command) of a log that was
// never compacted, or the entry at the last snapshot's index. The base entry is never
// delivered; it keeps the term at start() known. The entry at position p has index
// start() + p.
//
// Owned by the peer (shared with its applier). Only the event loop changes it (and Make,
// before any thread runs); the applier reads it. Every operation takes mu_ for its duration
// and calls nothing outside while holding it.
class Log {
 public:
  // mkLogEmpty: one sentinel entry (term 0, no command) at index 0.
  Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The log becomes the single base entry e at index index0.
  void setLog(Entry e, int64_t index0) EXCLUDES(mu_);
  // Replaces the whole log by entries (non-empty), the first at index0 (restoring saved state).
  void restore(std::vector<Entry> entries, int64_t index0) EXCLUDES(mu_);
  // Adds e at nextindex().
  void append(Entry e) EXCLUDES(mu_);

  int64_t start() EXCLUDES(mu_);
  int64_t lastindex() EXCLUDES(mu_);
  int64_t nextindex() EXCLUDES(mu_);

  // Drops the entries at index and after. REQUIRES: start() < index.
  void cutend(int64_t index) EXCLUDES(mu_);
  // Drops the first n entries; the entry at the new start() becomes the base entry.
  // REQUIRES: 0 <= n < number of entries held.
  void cutstart(int64_t n) EXCLUDES(mu_);

  // Copies of the entries from index to the end (empty when index == nextindex()).
  // REQUIRES: start() <= index <= nextindex().
  std::vector<Entry> slice(int64_t index) EXCLUDES(mu_);
  // A copy of the entry at index. REQUIRES: start() <= index <= lastindex().
  Entry entry(int64_t index) EXCLUDES(mu_);
  // The term of the entry at index, under the same precondition.
  int64_t term(int64_t index) EXCLUDES(mu_);
  // (lastindex(), a copy of the entry there).
  std::pair<int64_t, Entry> lastentry() EXCLUDES(mu_);
  // A copy of the entry at lastApplied + 1 if start() < lastApplied + 1 <= lastindex().
  std::optional<Entry> deliverEntry(int64_t lastApplied) EXCLUDES(mu_);

  // Encodes the entry list (base entry included) as one value on e. The entries' bytes are
  // kept since they were added and shared with e, so this costs nothing per entry.
  labgob::Error encodeEntries(labgob::RopeEncoder* e) EXCLUDES(mu_);

  // "{start %d last %d %v}".
  std::string String() EXCLUDES(mu_);

 private:
  int64_t lastindexL() const REQUIRES(mu_) { return index0_ + static_cast<int64_t>(log_.size()) - 1; }
  // Position of index; fatal outside [index0_, lastindexL()].
  size_t pos(int64_t index, const char* op) const REQUIRES(mu_);

  util::Mutex mu_;
  raftapi::EntryLog log_ GUARDED_BY(mu_);  // never empty
  int64_t index0_ GUARDED_BY(mu_) = 0;
};

}  // namespace raftsm

#endif  // RAFT_STATE_MACHINE1_LOG_H_
