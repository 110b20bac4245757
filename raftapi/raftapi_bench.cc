// Encoding speed of Raft messages and saved state with realistic commands: an operation
// wrapping a put request whose value is 20 to 100 bytes long.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "labgob/labgob.h"
#include "raftapi/commands_testing.h"
#include "raftapi/raftapi.h"
#include "tester1/persister.h"
#include "util/rand.h"

namespace {

void RegisterCommands() {
  labgob::Register<cmd::Op>();
  labgob::Register<cmd::PutArgs>();
}

labgob::Any SomePut(int64_t i) {
  std::string value(20 + util::RandIntn(81), 'x');
  for (char& c : value) c = static_cast<char>('a' + util::RandIntn(26));
  return cmd::Op{
      i % 5, 1000000 + i,
      cmd::PutArgs{"key-" + std::to_string(i % 1000), value, static_cast<uint64_t>(util::RandIntn(100))}};
}

std::vector<raftapi::Entry> SomeEntries(int n, bool sealed) {
  std::vector<raftapi::Entry> log;
  for (int i = 0; i < n; ++i) {
    int64_t term = 7 + i / 1000;
    log.push_back(sealed ? raftapi::MakeEntry(term, SomePut(i)) : raftapi::Entry{term, SomePut(i)});
  }
  return log;
}

raftapi::AppendEntriesArgs SomeArgs(bool sealed) {
  return raftapi::AppendEntriesArgs{12, 2, 4000, 11, SomeEntries(100, sealed), 3990};
}

// 100 entries encoded field by field (range(0) 0: fresh), or made by MakeEntry, their bytes
// kept (1: sealed).
void BM_AppendEntriesEncode(benchmark::State& state) {
  RegisterCommands();
  raftapi::AppendEntriesArgs args = SomeArgs(state.range(0) == 1);
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    labgob::LabEncoder e(&out);
    if (e.Encode(args)) state.SkipWithError("encode failed");
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AppendEntriesEncode)
    ->ArgName("sealed")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// Decoding the bytes of those 100 entries.
void BM_AppendEntriesDecode(benchmark::State& state) {
  RegisterCommands();
  std::string bytes;
  labgob::EncodeToString(SomeArgs(false), &bytes);
  for (auto _ : state) {
    raftapi::AppendEntriesArgs got;
    labgob::LabDecoder d(bytes);
    if (d.Decode(&got)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got.Entries.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_AppendEntriesDecode)->Repetitions(10)->ReportAggregatesOnly(true);

// The lock-based peer's saved state, its log's bytes shared (what the peer's persist does).
labgob::Rope ShareLockBasedState(const raftapi::LockBasedState& s, const raftapi::EntryLog& log) {
  labgob::RopeEncoder e;
  e.Encode(s.currentTerm);
  e.Encode(s.votedFor);
  e.Encode(s.index0);
  e.Encode(s.snapshotIndex);
  e.Encode(s.snapshotTerm);
  e.Encode(log);
  return e.Finish();
}

// The lock-based Raft state with a 10,000-entry log encoded whole. range(0): 0 = entries
// without kept bytes, 1 = made by MakeEntry, 2 = read back from a saved state, 3 = made by
// MakeEntry and kept in an EncodedList, its bytes shared with the rope (as the peers save it).
void BM_SaveLog(benchmark::State& state) {
  RegisterCommands();
  raftapi::LockBasedState s{40, 1, 0, 0, 0, SomeEntries(10000, state.range(0) != 0)};
  if (state.range(0) == 3) {
    raftapi::EntryLog log;
    log.assign(std::move(s.log));
    int64_t bytes = 0;
    for (auto _ : state) {
      labgob::Rope out = ShareLockBasedState(s, log);
      bytes += static_cast<int64_t>(out.size());
      benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
    return;
  }
  if (state.range(0) == 2) {
    raftapi::LockBasedState back;
    if (!raftapi::DecodeLockBasedState(raftapi::EncodeLockBasedState(s), &back))
      state.SkipWithError("decode failed");
    s = std::move(back);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = raftapi::EncodeLockBasedState(s);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SaveLog)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Each repetition appends kAppends entries, one save after each, so the log grows by at most
// that much over its starting length.
constexpr int kAppends = 200;

// A save into a persister after one entry is appended to a log of range(0) entries (as after
// Start or AppendEntries): the whole state encoded (range(1) 0), or the log's bytes shared (1).
void BM_SaveAfterAppend(benchmark::State& state) {
  RegisterCommands();
  const int n = static_cast<int>(state.range(0));
  const std::vector<raftapi::Entry> more = SomeEntries(kAppends, true);
  raftapi::LockBasedState s{40, 1, 0, 0, 0, SomeEntries(n, true)};
  auto persister = tester::MakePersister();
  size_t k = 0;
  if (state.range(1) == 0) {
    for (auto _ : state) {
      s.log.push_back(more[k++ % more.size()]);
      persister->Save(raftapi::EncodeLockBasedState(s), "");
    }
  } else {
    raftapi::EntryLog log;
    log.assign(std::move(s.log));
    const auto snapshot = std::make_shared<const std::string>();
    for (auto _ : state) {
      log.push_back(more[k++ % more.size()]);
      persister->Save(ShareLockBasedState(s, log), snapshot);
    }
  }
  state.counters["state_bytes"] = persister->RaftStateSize();
}
BENCHMARK(BM_SaveAfterAppend)
    ->ArgNames({"n", "shared"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Iterations(kAppends)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
