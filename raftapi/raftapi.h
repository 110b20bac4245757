// raftapi: the contract between a Raft peer and the replicated state machine above it, shared
// by both Raft implementations: the Raft interface, the apply message, the log entry, the RPC
// records and method names, and the two persisted-state layouts.
#ifndef RAFTAPI_RAFTAPI_H_
#define RAFTAPI_RAFTAPI_H_

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "labgob/labgob.h"
#include "labrpc/labrpc.h"
#include "tester1/persister.h"
#include "tester1/srv.h"
#include "util/chan.h"

namespace raftapi {

// One log entry. Log indexes and terms are signed 64-bit. Every log begins with a sentinel
// entry at index 0, term 0, without command; the first command gets index 1. Its encoded bytes
// are kept (labgob::EncodeCache) once it has been sealed or
// decoded, so re-encoding an unchanged log is little more than copying it.
struct Entry {
  Entry() = default;
  Entry(int64_t term, labgob::Any command) : Term(term), Command(std::move(command)) {}

  int64_t Term = 0;
  labgob::Any Command;

  // The kept bytes are those of this term and this very command (its address); the cache
  // holds the command, so a later command cannot be allocated at the same address meanwhile.
  labgob::EncodeCache<std::pair<int64_t, const void*>> labgob_cache;
  std::pair<int64_t, const void*> labgob_cache_key() const { return {Term, Command.Identity()}; }
  const labgob::Any& labgob_cache_pin() const { return Command; }
  // "{T%d, %v}": term, then the command's textual form.
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (Term, Command))

// An entry whose bytes are encoded now, for reuse by every later encoding.
Entry MakeEntry(int64_t term, labgob::Any command);

// A peer's log, keeping its entries' encoded bytes so that a save of the Raft state (with a
// labgob::RopeEncoder) shares them instead of copying the whole log.
using EntryLog = labgob::EncodedList<Entry>;

struct ApplyMsg {
  bool CommandValid = false;
  labgob::Any Command;
  int64_t CommandIndex = 0;

  bool SnapshotValid = false;
  std::string Snapshot;
  int64_t SnapshotTerm = 0;
  int64_t SnapshotIndex = 0;
};
BOOST_DESCRIBE_STRUCT(ApplyMsg, (),
                      (CommandValid, Command, CommandIndex, SnapshotValid, Snapshot, SnapshotTerm,
                       SnapshotIndex))

using ApplyCh = std::shared_ptr<util::Chan<ApplyMsg>>;

struct RequestVoteArgs {
  int64_t Term = 0;
  int64_t CandidateId = 0;
  int64_t LastLogIndex = 0;
  int64_t LastLogTerm = 0;
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(RequestVoteArgs, (), (Term, CandidateId, LastLogIndex, LastLogTerm))

struct RequestVoteReply {
  int64_t Term = 0;
  bool VoteGranted = false;
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(RequestVoteReply, (), (Term, VoteGranted))

struct AppendEntriesArgs {
  int64_t Term = 0;
  int64_t LeaderId = 0;
  int64_t PrevLogIndex = 0;
  int64_t PrevLogTerm = 0;
  std::vector<Entry> Entries;
  int64_t LeaderCommit = 0;
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(AppendEntriesArgs, (),
                      (Term, LeaderId, PrevLogIndex, PrevLogTerm, Entries, LeaderCommit))

struct AppendEntriesReply {
  int64_t Term = 0;
  bool Success = false;
  int64_t ConflictTerm = 0;
  int64_t ConflictFirst = 0;
  bool ConflictValid = false;
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(AppendEntriesReply, (), (Term, Success, ConflictTerm, ConflictFirst, ConflictValid))

struct InstallSnapshotArgs {
  int64_t Term = 0;
  int64_t LeaderId = 0;
  int64_t LastIncludedIndex = 0;
  int64_t LastIncludedTerm = 0;
  std::string Data;
  std::string String() const;  // the data is not printed
};
BOOST_DESCRIBE_STRUCT(InstallSnapshotArgs, (), (Term, LeaderId, LastIncludedIndex, LastIncludedTerm, Data))

struct InstallSnapshotReply {
  int64_t Term = 0;
};
BOOST_DESCRIBE_STRUCT(InstallSnapshotReply, (), (Term))

inline constexpr std::string_view kRequestVote = "Raft.RequestVote";
inline constexpr std::string_view kAppendEntries = "Raft.AppendEntries";
inline constexpr std::string_view kInstallSnapshot = "Raft.InstallSnapshot";

// The Raft-state slot of the lock-based peer: six values one after another on one encoder.
struct LockBasedState {
  int64_t currentTerm = 0;
  int64_t votedFor = -1;
  int64_t index0 = 0;
  int64_t snapshotIndex = 0;
  int64_t snapshotTerm = 0;
  std::vector<Entry> log;
};
// A command of an unregistered type in the log ends the process (the state could not be read
// back).
std::string EncodeLockBasedState(const LockBasedState& s);
// False, leaving *s unchanged, if data does not decode as all six values.
bool DecodeLockBasedState(std::string_view data, LockBasedState* s);

// The Raft-state slot of the event-driven peer.
struct EventDrivenState {
  int64_t currentTerm = 0;
  int64_t votedFor = -1;
  std::vector<Entry> log;
  int64_t index0 = 0;
  int64_t snapshotIndex = 0;
  int64_t snapshotTerm = 0;
};
std::string EncodeEventDrivenState(const EventDrivenState& s);
bool DecodeEventDrivenState(std::string_view data, EventDrivenState* s);

// The values of a peer's Raft-state slot, whatever order or form its implementation saves them
// in. log[0] is the base entry at index0: the sentinel (term 0, no command) for a log never
// compacted, else an entry carrying the term at index0, with or without its command.
struct SavedState {
  int64_t currentTerm = 0;
  int64_t votedFor = -1;  // -1: no vote
  int64_t index0 = 0;
  int64_t snapshotIndex = 0;
  int64_t snapshotTerm = 0;
  std::vector<Entry> log;
};

// How one implementation lays out its Raft-state slot, as two plain functions on bytes (the
// registration carries them, so programs that check a peer's saved state can read it).
// encode gives bytes the implementation's Make reads back as s, whatever the snapshot slot
// beside them holds (it may be empty while snapshotIndex is above 0); decode reads what the
// implementation saved, and returns false, leaving *s unchanged, on bytes that do not decode.
struct StateLayout {
  std::string (*encode)(const SavedState& s) = nullptr;
  bool (*decode)(std::string_view data, SavedState* s) = nullptr;
  // Optional (-1: not said): for a slot that holds labgob values one after another, one of
  // them the log as a list of entries, that value's place among them (0: the first). decode
  // must then read every other value the same whatever the list holds (an empty one too). A
  // reader that reads the slot again and again (the safety monitors) then decodes only the
  // entries that changed since its last read; without it, it decodes the whole slot each time.
  int logPosition = -1;
};
extern const StateLayout kLockBasedLayout;    // LockBasedState
extern const StateLayout kEventDrivenLayout;  // EventDrivenState

// The interface a Raft peer offers its service. All operations are thread-safe.
class Raft : public tester::IService {
 public:
  // The current term, and whether this peer believes it is the leader of that term.
  virtual std::pair<int64_t, bool> GetState() = 0;
  // Size in bytes of the Raft-state slot of the peer's persister.
  virtual int64_t PersistBytes() = 0;
  // The service's snapshot covers every command up to and including index.
  virtual void Snapshot(int64_t index, std::string snapshot) = 0;
  // (index, term, isLeader): proposes command if this peer is leader; never waits.
  virtual std::tuple<int64_t, int64_t, bool> Start(labgob::Any command) = 0;
};

using Peers = tester::EndList;

}  // namespace raftapi

#endif  // RAFTAPI_RAFTAPI_H_
