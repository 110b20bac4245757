#include "raftapi/raftapi.h"

#include <fmt/format.h>

namespace raftapi {

std::string Entry::String() const { return fmt::format("{{T{}, {}}}", Term, Command.String()); }

Entry MakeEntry(int64_t term, labgob::Any command) {
  Entry e{term, std::move(command)};
  labgob::Seal(e);
  return e;
}

std::string RequestVoteArgs::String() const {
  return fmt::format("Term {} Id {} LastLogIndex {} LastLogTerm {}", Term, CandidateId, LastLogIndex, LastLogTerm);
}

std::string RequestVoteReply::String() const { return fmt::format("Term {} VoteGranted {}", Term, VoteGranted); }

std::string AppendEntriesArgs::String() const {
  return fmt::format("Term {} Leader {} PrvLogIndex {} PrvLogTerm {} Entries {} LeaderCommit {}", Term, LeaderId,
                     PrevLogIndex, PrevLogTerm, util::GoV(Entries), LeaderCommit);
}

std::string AppendEntriesReply::String() const {
  return fmt::format("Term {} Succ {} CflTerm {} ClfFirst {} ClfValid {}", Term, Success, ConflictTerm,
                     ConflictFirst, ConflictValid);
}

std::string InstallSnapshotArgs::String() const {
  return fmt::format("Term {} Leader {} LastInclI {} LastInclT {}", Term, LeaderId, LastIncludedIndex,
                     LastIncludedTerm);
}

std::string EncodeLockBasedState(const LockBasedState& s) {
  std::string out;
  labgob::LabEncoder e(&out);
  e.Encode(s.currentTerm);
  e.Encode(s.votedFor);
  e.Encode(s.index0);
  e.Encode(s.snapshotIndex);
  e.Encode(s.snapshotTerm);
  e.Encode(s.log);
  return out;
}

bool DecodeLockBasedState(std::string_view data, LockBasedState* s) {
  labgob::LabDecoder d(data);
  return !d.Decode(&s->currentTerm) && !d.Decode(&s->votedFor) && !d.Decode(&s->index0) &&
         !d.Decode(&s->snapshotIndex) && !d.Decode(&s->snapshotTerm) && !d.Decode(&s->log);
}

std::string EncodeEventDrivenState(const EventDrivenState& s) {
  std::string out;
  labgob::LabEncoder e(&out);
  e.Encode(s.currentTerm);
  e.Encode(s.votedFor);
  e.Encode(s.log);
  e.Encode(s.index0);
  e.Encode(s.snapshotIndex);
  e.Encode(s.snapshotTerm);
  return out;
}

bool DecodeEventDrivenState(std::string_view data, EventDrivenState* s) {
  labgob::LabDecoder d(data);
  return !d.Decode(&s->currentTerm) && !d.Decode(&s->votedFor) && !d.Decode(&s->log) && !d.Decode(&s->index0) &&
         !d.Decode(&s->snapshotIndex) && !d.Decode(&s->snapshotTerm);
}

}  // namespace raftapi
