// Fuzz target for the decoder: arbitrary bytes are decoded as every Raft RPC record, a
// command, both persisted-state layouts and the codec's other kinds; whatever decodes must
// encode and decode again to an equal value, with and without its entries' kept bytes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "labgob/labgob.h"
#include "raftapi/commands_testing.h"
#include "raftapi/raftapi.h"

namespace cmd {
// The other kinds the codec carries, as a service's snapshot or a reply might hold them.
enum class Kind : int8_t { kNone, kSome };
struct Versioned {
  std::string Value;
  uint64_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Versioned, (), (Value, Version))
struct Everything {
  std::map<std::string, Versioned> KV;
  std::map<int64_t, std::vector<int32_t>> Lists;
  std::vector<uint8_t> Bytes;
  std::shared_ptr<Versioned> Ref;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  Kind K = Kind::kNone;
  labgob::Any Result;
};
BOOST_DESCRIBE_STRUCT(Everything, (), (KV, Lists, Bytes, Ref, I8, U16, F32, F64, B, K, Result))
}  // namespace cmd

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "raftapi_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
std::string MustEncode(const T& v) {
  std::string out;
  labgob::Error err = labgob::EncodeToString(v, &out);
  if (err) Fail("a decoded value does not encode:", err.message());
  return out;
}

template <class T>
void MustDecodeEqual(const std::string& bytes, const T& want) {
  T got{};
  labgob::LabDecoder d(bytes);
  if (labgob::Error err = d.Decode(&got)) Fail("re-encoded bytes do not decode:", err.message());
  if (!util::DeepEqual(got, want)) Fail("re-encoded bytes decode to another value");
}

std::vector<raftapi::Entry> WithoutKeptBytes(const std::vector<raftapi::Entry>& log) {
  std::vector<raftapi::Entry> out;
  out.reserve(log.size());
  for (const auto& e : log) out.emplace_back(e.Term, e.Command);
  return out;
}

template <class T>
void RoundTrip(std::string_view data) {
  T v{};
  labgob::LabDecoder d(data);
  if (d.Decode(&v)) return;
  MustDecodeEqual(MustEncode(v), v);
  if constexpr (std::is_same_v<T, raftapi::AppendEntriesArgs>) {
    T fresh = v;
    fresh.Entries = WithoutKeptBytes(v.Entries);
    MustDecodeEqual(MustEncode(fresh), v);
  }
}

// For values with floating-point fields (NaN is not equal to itself) the oracle is on bytes:
// encoding what the bytes of a decoded value decode to gives those bytes again.
template <class T>
void BytesRoundTrip(std::string_view data) {
  T v{};
  labgob::LabDecoder d(data);
  if (d.Decode(&v)) return;
  std::string once = MustEncode(v);
  T again{};
  labgob::LabDecoder d2(once);
  if (labgob::Error err = d2.Decode(&again)) Fail("re-encoded bytes do not decode:", err.message());
  if (MustEncode(again) != once) Fail("re-encoded bytes encode differently");
}

template <class State>
bool SameState(const State& a, const State& b) {
  return a.currentTerm == b.currentTerm && a.votedFor == b.votedFor && a.index0 == b.index0 &&
         a.snapshotIndex == b.snapshotIndex && a.snapshotTerm == b.snapshotTerm &&
         util::DeepEqual(a.log, b.log);
}

template <class State>
void StateRoundTrip(std::string_view data, bool (*decode)(std::string_view, State*),
                    std::string (*encode)(const State&)) {
  State s;
  if (!decode(data, &s)) return;
  for (bool drop_kept : {false, true}) {
    State again = s;
    if (drop_kept) again.log = WithoutKeptBytes(s.log);
    State back;
    if (!decode(encode(again), &back)) Fail("a re-encoded state does not decode");
    if (!SameState(back, s)) Fail("a re-encoded state decodes to another state");
  }
}

labgob::Any SomePut(int64_t i) {
  return cmd::Op{
      i % 3, 1000 + i,
      cmd::PutArgs{"key" + std::to_string(i), std::string(10 + i % 30, 'v'), static_cast<uint64_t>(i)}};
}

std::vector<raftapi::Entry> SomeLog(int n) {
  std::vector<raftapi::Entry> log{raftapi::Entry{}};
  for (int i = 1; i < n; ++i) {
    log.push_back(
        raftapi::MakeEntry(i / 2, i % 4 == 0 ? labgob::Any(cmd::Op{0, i, cmd::GetArgs{"g"}}) : SomePut(i)));
  }
  return log;
}

void WriteSeed(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/seed-" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void WriteSeeds(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  WriteSeed(dir, "rv-args", MustEncode(raftapi::RequestVoteArgs{3, 1, 20, 2}));
  WriteSeed(dir, "rv-reply", MustEncode(raftapi::RequestVoteReply{3, true}));
  WriteSeed(dir, "ae-args", MustEncode(raftapi::AppendEntriesArgs{5, 0, 9, 4, SomeLog(6), 8}));
  WriteSeed(dir, "ae-heartbeat", MustEncode(raftapi::AppendEntriesArgs{5, 0, 9, 4, {}, 8}));
  WriteSeed(dir, "ae-reply", MustEncode(raftapi::AppendEntriesReply{5, false, 3, 7, true}));
  WriteSeed(dir, "is-args", MustEncode(raftapi::InstallSnapshotArgs{6, 2, 30, 5, std::string(40, 's')}));
  WriteSeed(dir, "is-reply", MustEncode(raftapi::InstallSnapshotReply{6}));
  WriteSeed(dir, "command", MustEncode(SomePut(7)));
  cmd::Everything all{{{"a", {"x", 3}}, {"b", {"", 0}}},
                      {{-4, {1, -2}}},
                      {0, 255},
                      std::make_shared<cmd::Versioned>(cmd::Versioned{"r", 1}),
                      -7,
                      65535,
                      1.5f,
                      -0.25,
                      true,
                      cmd::Kind::kSome,
                      cmd::GetArgs{"k"}};
  WriteSeed(dir, "everything", MustEncode(all));
  WriteSeed(dir, "lock-state", raftapi::EncodeLockBasedState({4, 1, 10, 9, 3, SomeLog(5)}));
  WriteSeed(dir, "event-state", raftapi::EncodeEventDrivenState({4, -1, SomeLog(5), 10, 9, 3}));
}

}  // namespace

// With LAB_FUZZ_SEED_DIR set, start-up writes well-formed inputs into that directory first,
// so a run starts from real messages rather than from nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  labgob::Register<cmd::Op>();
  labgob::Register<cmd::PutArgs>();
  labgob::Register<cmd::GetArgs>();
  labgob::Register<cmd::Everything>();
  if (const char* dir = std::getenv("LAB_FUZZ_SEED_DIR")) WriteSeeds(dir);
  return 0;
}

// Arbitrary bytes are decoded as every Raft RPC record, as a command, as both persisted-state
// layouts, and as a record of the codec's other kinds (maps, byte lists, references, narrow
// integers, floating point, enums). Whatever decodes must encode again, decode from those
// bytes to an equal value, and, with the kept bytes of its entries dropped, encode to bytes
// that decode to an equal value too. Any other outcome aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<raftapi::RequestVoteArgs>(in);
  RoundTrip<raftapi::RequestVoteReply>(in);
  RoundTrip<raftapi::AppendEntriesArgs>(in);
  RoundTrip<raftapi::AppendEntriesReply>(in);
  RoundTrip<raftapi::InstallSnapshotArgs>(in);
  RoundTrip<raftapi::InstallSnapshotReply>(in);
  RoundTrip<raftapi::Entry>(in);
  RoundTrip<labgob::Any>(in);
  RoundTrip<cmd::Op>(in);
  BytesRoundTrip<cmd::Everything>(in);
  StateRoundTrip<raftapi::LockBasedState>(in, raftapi::DecodeLockBasedState, raftapi::EncodeLockBasedState);
  StateRoundTrip<raftapi::EventDrivenState>(in, raftapi::DecodeEventDrivenState,
                                            raftapi::EncodeEventDrivenState);
  return 0;
}
