/*
 * Turns a peer's persisted Raft values into bytes and back in two layouts, and renders log entries
 * and RPC records as text. Both encoders pass their six values, in layout order, to one shared
 * template, and each decoder reads them in that same order, so the two sides must change together.
 * Thin adapters convert between the common SavedState and each layout's own struct. The two
 * StateLayout constants at the end publish those adapters as function pointers, together with the
 * log's place in the byte sequence.
 */
#include "raftapi/raftapi.h"

#include <fmt/format.h>

#include "util/fatal.h"

namespace raftapi {

// Doubled braces print as single ones, so an entry of term 3 starts with "{T3, ".
std::string Entry::String() const { return fmt::format("{{T{}, {}}}", Term, Command.String()); }

Entry MakeEntry(int64_t term, labgob::Any command) {
  Entry e{term, std::move(command)};
  // Sealed only once both fields are set, because the kept bytes belong to this term and command;
  // assigning another Term later changes the cache key.
  labgob::Seal(e);
  return e;
}

std::string RequestVoteArgs::String() const {
  return fmt::format("Term {} Id {} LastLogIndex {} LastLogTerm {}", Term, CandidateId, LastLogIndex,
                     LastLogTerm);
}

std::string RequestVoteReply::String() const {
  return fmt::format("Term {} VoteGranted {}", Term, VoteGranted);
}

std::string AppendEntriesArgs::String() const {
  return fmt::format("Term {} Leader {} PrvLogIndex {} PrvLogTerm {} Entries {} LeaderCommit {}", Term,
                     LeaderId, PrevLogIndex, PrevLogTerm, util::GoV(Entries), LeaderCommit);
}

std::string AppendEntriesReply::String() const {
  return fmt::format("Term {} Succ {} CflTerm {} ClfFirst {} ClfValid {}", Term, Success, ConflictTerm,
                     ConflictFirst, ConflictValid);
}

std::string InstallSnapshotArgs::String() const {
  return fmt::format("Term {} Leader {} LastInclI {} LastInclT {}", Term, LeaderId, LastIncludedIndex,
                     LastIncludedTerm);
}

namespace {
// Encodes the six values in order. A value the codec cannot carry (a command of a type never
// registered) would leave a state that no peer can read back, so it ends the process here.
template <class... Ts>
std::string EncodeState(const char* layout, const Ts&... values) {
  std::string out;
  labgob::LabEncoder e(&out);
  // The fold runs left to right, so argument order is byte order. The first error sticks, and the
  // values after it are not encoded.
  labgob::Error err;
  ((err = err ? err : e.Encode(values)), ...);
  if (err) util::Fatal("{}: encode Raft state: {}", layout, err);
  return out;
}
}  // namespace

std::string EncodeLockBasedState(const LockBasedState& s) {
  return EncodeState("EncodeLockBasedState", s.currentTerm, s.votedFor, s.index0, s.snapshotIndex,
                     s.snapshotTerm, s.log);
}

// Each value is decoded into a fresh zero destination (votedFor's -1 would draw the
// destination warning) and the record is filled only when all six decode.
bool DecodeLockBasedState(std::string_view data, LockBasedState* s) {
  labgob::LabDecoder d(data);
  LockBasedState got;
  int64_t votedFor = 0;
  // The || chain stops at the first value that fails, leaving the rest unread and the caller's
  // record untouched.
  if (d.Decode(&got.currentTerm) || d.Decode(&votedFor) || d.Decode(&got.index0) ||
      d.Decode(&got.snapshotIndex) || d.Decode(&got.snapshotTerm) || d.Decode(&got.log)) {
    return false;
  }
  got.votedFor = votedFor;
  *s = std::move(got);
  return true;
}

std::string EncodeEventDrivenState(const EventDrivenState& s) {
  return EncodeState("EncodeEventDrivenState", s.currentTerm, s.votedFor, s.log, s.index0, s.snapshotIndex,
                     s.snapshotTerm);
}

bool DecodeEventDrivenState(std::string_view data, EventDrivenState* s) {
  labgob::LabDecoder d(data);
  EventDrivenState got;
  int64_t votedFor = 0;
  // The log is read third here, before index0, whereas the lock-based layout has it last.
  if (d.Decode(&got.currentTerm) || d.Decode(&votedFor) || d.Decode(&got.log) || d.Decode(&got.index0) ||
      d.Decode(&got.snapshotIndex) || d.Decode(&got.snapshotTerm)) {
    return false;
  }
  got.votedFor = votedFor;
  *s = std::move(got);
  return true;
}

namespace {

std::string EncodeLockBased(const SavedState& s) {
  // Filled by position: index0, snapshotIndex and snapshotTerm share one type, so reordering the
  // struct's fields would swap them without a compile error.
  return EncodeLockBasedState({s.currentTerm, s.votedFor, s.index0, s.snapshotIndex, s.snapshotTerm, s.log});
}

bool DecodeLockBased(std::string_view data, SavedState* s) {
  LockBasedState d;
  if (!DecodeLockBasedState(data, &d)) return false;
  *s = {d.currentTerm, d.votedFor, d.index0, d.snapshotIndex, d.snapshotTerm, std::move(d.log)};
  return true;
}

std::string EncodeEventDriven(const SavedState& s) {
  return EncodeEventDrivenState(
      {s.currentTerm, s.votedFor, s.log, s.index0, s.snapshotIndex, s.snapshotTerm});
}

bool DecodeEventDriven(std::string_view data, SavedState* s) {
  EventDrivenState d;
  if (!DecodeEventDrivenState(data, &d)) return false;
  *s = {d.currentTerm, d.votedFor, d.index0, d.snapshotIndex, d.snapshotTerm, std::move(d.log)};
  return true;
}

}  // namespace

// Constant-initialised, so registrations running from other files' static initialisers may
// copy them.
constinit const StateLayout kLockBasedLayout = {EncodeLockBased, DecodeLockBased, 5};
// The last number is the log's zero-based place: here currentTerm is 0, votedFor 1 and the log 2,
// while five integers precede it in the lock-based layout, giving 5.
constinit const StateLayout kEventDrivenLayout = {EncodeEventDriven, DecodeEventDriven, 2};

}  // namespace raftapi
