// Persister: the in-memory stable storage of one simulated server, holding the Raft state and
// the latest snapshot, always saved together. Stored sequences are immutable and shared between
// a persister and its copies; every read hands the caller its own copy. Thread-safe.
#ifndef TESTER1_PERSISTER_H_
#define TESTER1_PERSISTER_H_

#include <memory>
#include <string>

#include "labgob/rope.h"
#include "util/mutex.h"

namespace tester {

class Persister {
 public:
  Persister() = default;
  Persister(const Persister&) = delete;
  Persister& operator=(const Persister&) = delete;

  // A new persister holding the same Raft state and snapshot.
  std::shared_ptr<Persister> Copy() EXCLUDES(mu_);
  // Replaces both sequences; an empty snapshot erases the stored one.
  void Save(std::string raftstate, std::string snapshot) EXCLUDES(mu_);
  // The same, keeping the pieces of raftstate and the snapshot shared with the caller instead
  // of copying them: a save costs what the caller encoded anew. The bytes stored, and read
  // back, are the rope's bytes; a null snapshot is an empty one.
  void Save(labgob::Rope raftstate, std::shared_ptr<const std::string> snapshot) EXCLUDES(mu_);
  // The stored state, made contiguous.
  std::string ReadRaftState() EXCLUDES(mu_);
  // The stored state as the pieces it is held in, shared rather than copied.
  labgob::Rope RaftStatePieces() EXCLUDES(mu_);
  std::string ReadSnapshot() EXCLUDES(mu_);
  int RaftStateSize() EXCLUDES(mu_);
  int SnapshotSize() EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  labgob::Rope raftstate_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> snapshot_ GUARDED_BY(mu_) = std::make_shared<const std::string>();
};

std::shared_ptr<Persister> MakePersister();

}  // namespace tester

#endif  // TESTER1_PERSISTER_H_
