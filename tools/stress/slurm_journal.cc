/*
 * Stores a cluster run's start-up details and its decisions as lines of escaped, tab-separated
 * fields, and reads them back for a front end that takes over. Line and Fields are the two
 * directions of that format, and Lines hands the readers only whole lines. The run file is written
 * whole by WriteRunFile, while AppendJournal adds one line to the journal at each call.
 * LockFrontEnd stands apart from both and uses a file lock to keep a second front end from the
 * same folder.
 */
#include "tools/stress/slurm_journal.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "tools/stress/record.h"

namespace stress {

namespace {

// Accepts only a string that is a number from end to end, so empty, "12x" and out-of-range values
// give false. A false return can still have changed *v: "12x" leaves 12 in it, so callers must go
// by the result.
template <typename T>
bool Number(const std::string& s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The separator is added only once the line has text, so the first field must not be empty; the
// callers here all put a fixed tag there.
std::string Line(const std::vector<std::string>& fields) {
  std::string line;
  for (const auto& f : fields) line += (line.empty() ? "" : "\t") + EscapeField(f);
  return line + "\n";
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl; (nl = data.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(data.substr(from, nl - from));
  }
  return lines;  // a last line without its newline is not whole
}

// Splitting comes before unescaping, so that a tab restored inside a value cannot cut that value
// in two.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f = SplitFields(line);
  for (auto& x : f) x = UnescapeField(x);
  return f;
}

}  // namespace

void WriteRunFile(const std::string& path, const RunFile& r) {
  std::string text =
      Line({"started", std::to_string(r.started)}) + Line({"suite", r.suite}) + Line({"out", r.out});
  for (const auto& a : r.argv) text += Line({"arg", a});
  for (const auto& s : r.scenarios) text += Line({"scenario", s});
  ReplaceFile(path, text);
}

bool ReadRunFile(const std::string& path, RunFile* r, std::string* error) {
  *r = RunFile();
  bool started = false;
  for (const auto& line : Lines(path)) {
    std::vector<std::string> f = Fields(line);
    // Lines with another number of fields are passed over, as are tags not tested below. A
    // repeated "arg" or "scenario" adds to its list in file order, while a repeated "suite" or
    // "out" replaces the earlier value.
    if (f.size() != 2) continue;
    if (f[0] == "started") started = Number(f[1], &r->started);
    if (f[0] == "suite") r->suite = f[1];
    if (f[0] == "out") r->out = f[1];
    if (f[0] == "arg") r->argv.push_back(f[1]);
    if (f[0] == "scenario") r->scenarios.push_back(f[1]);
  }
  // A file that cannot be opened yields no lines and so ends here too, with the same error.
  if (!started || r->suite.empty() || r->out.empty() || r->argv.empty() || r->scenarios.empty()) {
    *error = fmt::format("{} does not say how a cluster run was started", path);
    return false;
  }
  return true;
}

void AppendJournal(const std::string& path, const JournalEntry& e) {
  using K = JournalEntry::Kind;
  std::string line;
  // ReadJournal finds these fields by position and checks their number, so a change to the order
  // or count of a kind's fields must be made in both functions.
  switch (e.kind) {
    case K::kSubmitted:
      line = Line({"submitted", std::to_string(e.sub), e.job, std::to_string(e.attempt),
                   std::to_string(e.per_task), e.text});
      break;
    case K::kEnded:
      line = Line({"ended", std::to_string(e.sub), std::to_string(e.task), std::to_string(e.offset), e.what,
                   e.node, e.text});
      break;
    case K::kLost:
      // The result line is escaped once more as one field.
      line = Line({"lost", EncodeResult(e.scenario, e.outcome)});
      break;
    case K::kExcluded:
      line = Line({"excluded", e.node});
      break;
    case K::kStopped:
      line = Line({"stopped", e.what, e.text});
      break;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

std::vector<JournalEntry> ReadJournal(const std::string& path) {
  using K = JournalEntry::Kind;
  std::vector<JournalEntry> entries;
  for (const auto& line : Lines(path)) {
    std::vector<std::string> f = Fields(line);
    JournalEntry e;
    // Becomes true only when the tag, the number of fields and every numeric field fit, so a
    // partly filled entry is never returned. Fields that a kind does not carry keep their
    // defaults.
    bool ok = false;
    if (f[0] == "submitted" && f.size() == 6) {
      e.kind = K::kSubmitted;
      e.job = f[2];
      e.text = f[5];
      ok = Number(f[1], &e.sub) && Number(f[3], &e.attempt) && Number(f[4], &e.per_task);
    } else if (f[0] == "ended" && f.size() == 7) {
      e.kind = K::kEnded;
      e.what = f[4];
      e.node = f[5];
      e.text = f[6];
      ok = Number(f[1], &e.sub) && Number(f[2], &e.task) && Number(f[3], &e.offset);
    } else if (f[0] == "lost" && f.size() == 2) {
      e.kind = K::kLost;
      // Fields has already undone the outer escaping, so f[1] is the result line as EncodeResult
      // made it.
      ok = DecodeResult(f[1], &e.scenario, &e.outcome);
    } else if (f[0] == "excluded" && f.size() == 2) {
      e.kind = K::kExcluded;
      e.node = f[1];
      ok = true;
    } else if (f[0] == "stopped" && f.size() == 3) {
      e.kind = K::kStopped;
      e.what = f[1];
      e.text = f[2];
      ok = true;
    }
    if (ok) entries.push_back(std::move(e));
  }
  return entries;
}

bool LockFrontEnd(const std::string& work, std::string* holder) {
  const std::string path = work + "/front.lock";
  // Held until this process ends; not passed on to the programs it starts.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // no lock to be had here: nothing to guard against either
  // The file is opened without truncation because a refused caller must still find the holder's
  // line in it. On success fd is deliberately left open: closing it would release the lock, and
  // the kernel does so when the process ends, even by SIGKILL.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    std::ifstream in(path);
    std::getline(in, *holder);
    close(fd);
    return false;
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string me = fmt::format("process {} on {}\n", getpid(), host);
  // The previous holder's text may be longer, so it is cut off before the new line is written.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, me.data(), me.size(), 0);
  return true;
}

}  // namespace stress
