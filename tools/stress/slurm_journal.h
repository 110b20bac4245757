// What the front end of a cluster run keeps in OUT/slurm, so that another front end can take
// its place when it dies (stress --attach OUT): how the run was started (the run file), and the
// jobs it submitted and what it made of each task that ended, in the order it decided them
// (the journal). One front end at a time watches a run: it holds OUT/slurm/front.lock.
#ifndef TOOLS_STRESS_SLURM_JOURNAL_H_
#define TOOLS_STRESS_SLURM_JOURNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/stress/report.h"

namespace stress {

// How a cluster run was started.
struct RunFile {
  std::vector<std::string> argv;       // the front end's command line
  std::string out;                     // the output folder's absolute path
  std::string suite;                   // the suite's absolute path
  std::vector<std::string> scenarios;  // the selected scenarios, in order
  int64_t started = 0;                 // wall-clock seconds since the epoch
};
void WriteRunFile(const std::string& path, const RunFile& r);
// False (with *error) if path holds no run file.
bool ReadRunFile(const std::string& path, RunFile* r, std::string* error);

// One decision of the front end. The runs' results are in the tasks' own results files; the
// journal says how much of each ended task's file counts (kEnded's offset).
struct JournalEntry {
  enum class Kind {
    kSubmitted,  // sub: the submission's number (its folder sub-N, from 1); job, attempt, per_task, text
    kEnded,      // sub, task, offset (bytes of its results that count), what, node, text (why)
    kLost,       // scenario, outcome: a run the front end gave up (its task ended twice)
    kExcluded,   // node: later jobs leave it out (it could not read the output folder)
    kStopped,    // what: "interrupted", "cancelled" or "refused"; text: why
  };
  Kind kind = Kind::kSubmitted;
  size_t sub = 0;
  std::string job;
  int attempt = 1;
  int per_task = 0;
  int task = 0;
  size_t offset = 0;
  std::string what;
  std::string node;
  std::string text;
  std::string scenario;
  Outcome outcome;
};

// Appends e as one line (one write, so that a reader never sees half of it).
void AppendJournal(const std::string& path, const JournalEntry& e);
// The entries of the journal at path, in order; a line that is not one (the last, half
// written when its writer died) is skipped.
std::vector<JournalEntry> ReadJournal(const std::string& path);

// Takes the lock of the run folder `work` for this process's life; false if another front end
// holds it (*holder then says which: its process id and host).
bool LockFrontEnd(const std::string& work, std::string* holder);

}  // namespace stress

#endif  // TOOLS_STRESS_SLURM_JOURNAL_H_
