#include "tester1/simulation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tester1/annotation.h"
#include "tester1/failure.h"
#include "util/flags.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/sim/sim.h"

namespace tester {
namespace {

std::atomic<bool>* const sim_flag =
    util::DefineBoolFlag("sim", false, "run on simulated time, one thread at a time");
std::atomic<bool>* const check_flag =
    util::DefineBoolFlag("sim-check-determinism", false,
                         "run each scenario twice with its seed and compare the runs (implies -sim)");
util::StringFlag* const seed_flag = util::DefineStringFlag(
    "seed", "",
    [] { return std::string("the seed of every scenario in -sim mode (default: a fresh one each)"); },
    [](const std::string& v) -> std::string {
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19) {
        return "want a decimal number below 10^19";
      }
      return "";
    });
util::StringFlag* const stall_flag = util::DefineStringFlag(
    "sim-stall", "5",
    [] {
      return std::string(
          "in -sim mode, end a run that makes no progress for this many seconds of real time (default 5)");
    },
    [](const std::string& v) -> std::string {
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 6 || v == "0" ||
          std::strtol(v.c_str(), nullptr, 10) == 0) {
        return "want a whole number of seconds from 1 to 999999";
      }
      return "";
    });

// A whole number from 1 to max, or the message that refuses v.
std::string WholeNumber(const std::string& v, uint64_t max) {
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos ||
      std::strtoull(v.c_str(), nullptr, 10) == 0 || std::strtoull(v.c_str(), nullptr, 10) > max) {
    return fmt::format("want a whole number from 1 to {}", max);
  }
  return "";
}

util::StringFlag* const scheduler_flag = util::DefineStringFlag(
    "sim-scheduler", "pct",
    [] {
      return std::string(
          "in -sim mode, how the next thread is picked: pct (random priorities with -sim-pct-depth - 1 "
          "change points; also switches at lock releases and wake-ups; it finds more of the planted "
          "bugs per processor-second) or random (a random runnable thread where a thread waits); "
          "implies -sim");
    },
    [](const std::string& v) -> std::string {
      return v == "random" || v == "pct" ? "" : "want random or pct";
    });
util::StringFlag* const depth_flag = util::DefineStringFlag(
    "sim-pct-depth", "3",
    [] { return std::string("with -sim-scheduler=pct, one more than the number of priority change points"); },
    [](const std::string& v) { return WholeNumber(v, 100); });
util::StringFlag* const steps_flag = util::DefineStringFlag(
    "sim-pct-steps", std::to_string(util::SimStrategy{}.steps),
    [] {
      return std::string(
          "with -sim-scheduler=pct, the change points fall at random scheduling steps from 1 to this "
          "(an estimate of a scenario's steps)");
    },
    [](const std::string& v) { return WholeNumber(v, uint64_t{1} << 50); });

// The seed of the scenario running now, for the deadlock report's replay line.
std::atomic<uint64_t> current_seed{0};

// The running scenario's record digest. Touched by one thread at a time (the scheduler's).
struct Record {
  util::Mutex mu;
  uint64_t digest GUARDED_BY(mu) = 0;
  uint64_t notes GUARDED_BY(mu) = 0;
};
Record& TheRecord() {
  static auto* r = new Record;
  return *r;
}

uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

void PrintReplay(uint64_t seed) {
  fmt::print("info: replay with: {}\n", ReplayCommand(seed));
  std::fflush(stdout);
}

// A deadlock ends the process: no thread can move, so the scenario can neither finish nor
// clean up. So does a simulated thread that used real time: the run is no longer its seed's.
void EndRunWithReport(const std::string& full_report) {
  std::string report = BoundedLines(full_report, kMaxThreadsReportBytes);
  std::string stacks = AllThreadStacksText();
  fmt::print("{}Where every thread of the process is:\n{}", report, stacks);
  std::fflush(stdout);
  RecordFailure(report, /*printed=*/true);
  PrintReplay(current_seed.load());
  TheAnnotation().cleanup(true, "test failed");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// A run that stalls (a thread holds the turn and never waits in util, or waits outside it) is
// ended from the backstop's thread, with the scheduler frozen: the same report as a deadlock's,
// with the stack of the thread that holds the turn.
void OnStall(const util::SimStall& stall) {
  fmt::print("{}", BoundedLines(stall.report, kMaxThreadsReportBytes));
  if (stall.os_tid != 0) fmt::print("The running thread's stack:\n{}", ThreadStackText(stall.os_tid));
  PrintReplay(current_seed.load());
  TheAnnotation().cleanup(true, "test stalled");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// One run of a scenario under the scheduler.
struct RunResult {
  std::vector<util::SimStep> trace;
  uint64_t steps = 0;
  uint64_t schedule = 0;  // the schedule's digest
  uint64_t record = 0;
  uint64_t notes = 0;
  bool failed = false;
};

// The scheduler's strategy the flags ask for.
util::SimStrategy FlagStrategy() {
  util::SimStrategy strategy;
  if (scheduler_flag->Get() == "pct") {
    strategy.scheduler = util::SimScheduler::kPct;
    strategy.depth = static_cast<int>(std::strtol(depth_flag->Get().c_str(), nullptr, 10));
    strategy.steps = std::strtoull(steps_flag->Get().c_str(), nullptr, 10);
  }
  return strategy;
}

RunResult RunOnce(uint64_t seed, const std::function<void()>& run, bool trace) {
  {
    Record& r = TheRecord();
    util::MutexLock l(&r.mu);
    r.digest = 0xcbf29ce484222325ULL;
    r.notes = 0;
  }
  current_seed.store(seed);
  util::SimSetReplayLine(fmt::format("info: replay with: {}", ReplayCommand(seed)));
  util::SimSetStrategy(FlagStrategy());
  util::SimBegin(seed);
  if (trace) util::SimStartTrace();
  run();
  RunResult res;
  if (trace) res.trace = util::SimStopTrace();
  res.steps = util::SimSteps();
  res.schedule = util::SimDigest();
  res.failed = Failed();
  Record& r = TheRecord();
  util::MutexLock l(&r.mu);
  res.record = r.digest;
  res.notes = r.notes;
  return res;
}

// What two processes that ran one scenario with one seed must agree on, on one line that a
// script can compare.
void PrintSchedule(uint64_t seed, const RunResult& r) {
  fmt::print("info: schedule of seed {}: {} steps, digest {:016x}, record {:016x}\n", seed, r.steps,
             r.schedule, r.record);
  std::fflush(stdout);
}

// The first difference of two runs of one seed, or "".
std::string Compare(const RunResult& a, const RunResult& b) {
  std::string parted = util::SimTracesPart(a.trace, b.trace);
  if (!parted.empty()) return parted;
  if (a.record != b.record || a.notes != b.notes) {
    return fmt::format("the two runs took the same {} steps but their records differ ({} and {} entries)",
                       a.trace.size(), a.notes, b.notes);
  }
  if (a.failed != b.failed) {
    return fmt::format("the first run {}, the second {}", a.failed ? "failed" : "passed",
                       b.failed ? "failed" : "passed");
  }
  return "";
}

}  // namespace

void StartSimulationIfAsked() {
  const bool pct = scheduler_flag->Get() == "pct";
  if (!pct && (depth_flag->Given() || steps_flag->Given())) {
    fmt::print(stderr, "-sim-pct-depth and -sim-pct-steps need -sim-scheduler=pct\n");
    std::exit(2);
  }
  if (!sim_flag->load() && !check_flag->load() && !scheduler_flag->Given()) return;
  util::SimStart(seed_flag->Given() ? std::strtoull(seed_flag->Get().c_str(), nullptr, 10)
                                    : util::OsRandomUint64());
  util::SimSetDeadlockHandler(EndRunWithReport);
  util::SimSetRealTimeHandler(EndRunWithReport);
  util::SimSetBackstop(util::seconds(std::strtol(stall_flag->Get().c_str(), nullptr, 10)), OnStall);
}

void RunSimulated(const std::function<void()>& run) {
  // Seeds below 2^63, so that they read the same as signed numbers too.
  uint64_t seed =
      seed_flag->Given() ? std::strtoull(seed_flag->Get().c_str(), nullptr, 10) : util::OsRandomUint64() >> 1;
  fmt::print("info: seed {}\n", seed);
  std::fflush(stdout);
  if (!check_flag->load()) {
    RunResult r = RunOnce(seed, run, /*trace=*/false);
    PrintSchedule(seed, r);
    if (r.failed) PrintReplay(seed);
    return;
  }
  RunResult first = RunOnce(seed, run, /*trace=*/true);
  RunResult second = RunOnce(seed, run, /*trace=*/true);
  std::string diff = Compare(first, second);
  if (!diff.empty()) {
    ADD_FAILURE() << "not deterministic with seed " << seed << ": " << diff;
  } else {
    fmt::print("info: deterministic: two runs of seed {} took the same {} steps\n", seed, first.steps);
  }
  PrintSchedule(seed, first);
  if (first.failed || second.failed || !diff.empty()) PrintReplay(seed);
  std::fflush(stdout);
}

void NoteRecord(std::string_view text) {
  if (!util::SimOn()) return;
  Record& r = TheRecord();
  util::MutexLock l(&r.mu);
  r.digest = Fnv(Fnv(r.digest, text), "\n");
  ++r.notes;
}

namespace {

// w as one word of a POSIX shell: as it is when it holds nothing the shell would read, else in
// single quotes (a quote inside as '\'').
std::string ShellWord(std::string_view w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                        "-_./=:,+@%") == std::string_view::npos) {
    return std::string(w);
  }
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string ReplayCommand(uint64_t seed) {
  std::vector<std::string> words = util::ParsedCommandLine();
  std::string out = words.empty() ? "" : ShellWord(words[0]);
  bool sim = false;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view bare = w.substr(w.find_first_not_of('-'));
    if (bare == "seed") {
      ++i;  // its value is the next word
      continue;
    }
    if (bare.starts_with("seed=")) continue;
    if (bare == "sim" || bare.starts_with("sim=") || bare.starts_with("sim-check-determinism") ||
        bare.starts_with("sim-scheduler")) {
      sim = true;
    }
    out += " " + ShellWord(w);
  }
  if (!sim) out += " --sim";
  out += fmt::format(" --seed={}", seed);
  if (const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info()) {
    out += " " + ShellWord(fmt::format("--gtest_filter={}.{}", t->test_suite_name(), t->name()));
  }
  return out;
}

}  // namespace tester
