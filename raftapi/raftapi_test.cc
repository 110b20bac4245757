/*
 * Checks that RPC records, log entries and both persisted-state layouts survive encoding and
 * decoding, and that truncated, misread or unencodable values are refused. The tests build values
 * with Put() and SomeLog(), encode them, and compare either the bytes or the decoded values.
 * Entries from raftapi::MakeEntry() or from the decoder carry their own encoded bytes, and
 * FreshBytes() supplies the reference encoding without them. Tests that expect commands to encode
 * call RegisterCommands() first, because the codec must know the type held in an Any.
 */
#include "raftapi/raftapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "labgob/codec_testing.h"
#include "raftapi/commands_testing.h"

namespace cmd {
// Described like any other command type, so it can be put in an Any, but no test may pass it to
// labgob::Register: registration holds for the whole process, and the tests that expect an
// encoding error would then fail.
struct NeverRegistered {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(NeverRegistered, (), (X))
}  // namespace cmd

namespace {

using raftapi::Entry;

// Several tests call this within one process, so they rely on a repeated registration of the same
// type being accepted.
void RegisterCommands() {
  labgob::Register<cmd::Op>();
  labgob::Register<cmd::PutArgs>();
}

// The id goes into the Op, the key and the last number, so commands with different ids differ in
// content: Put(7, "x") carries 7, "k7", "x" and 7.
labgob::Any Put(int64_t id, const std::string& value) {
  return cmd::Op{1, id, cmd::PutArgs{"k" + std::to_string(id), value, static_cast<uint64_t>(id)}};
}

using labgob::test::DecodeFrom;
using labgob::test::Encode;

// The bytes the codec produces for an entry without any kept bytes.
std::string FreshBytes(const Entry& e) { return Encode(Entry{e.Term, e.Command}); }

// The sentinel counts towards n: SomeLog(5) holds four commands, with terms 0, 0, 1 and 1, and any
// n below 2 gives the sentinel alone. The value's length varies with i % 50, and in logs of more
// than 50 entries it drops to zero at i = 50.
std::vector<Entry> SomeLog(int n) {
  std::vector<Entry> log{Entry{}};  // the sentinel
  for (int i = 1; i < n; ++i) log.push_back(raftapi::MakeEntry(i / 3, Put(i, std::string(i % 50, 'v'))));
  return log;
}

// Each CASE yields a lambda that is true only if decoding reports no error, the result equals the
// original, and a default-constructed record encodes to a single byte. The snapshot is given its
// length, 9, because a plain C string would end at the NUL after "snap".
TEST(Raftapi, RpcRecordsRoundTrip) {
  RegisterCommands();
  raftapi::AppendEntriesArgs ae{4, 2, 10, 3, SomeLog(5), 9};
  ae.Entries.push_back(Entry{4, Put(99, "fresh")});  // not sealed
  const struct {
    const char* name;
    std::function<bool()> round_trip;
  } cases[] = {
#define CASE(T, ...)                                                                         \
  {                                                                                          \
#T, [&] {                                                                                  \
     T want{__VA_ARGS__}, got;                                                                \
     return !DecodeFrom(Encode(want), &got) && util::DeepEqual(want, got) && Encode(T{}).size() == 1; \
   } \
  }
      CASE(raftapi::RequestVoteArgs, 7, 2, 100, 6),
      CASE(raftapi::RequestVoteReply, 7, true),
      CASE(raftapi::AppendEntriesArgs, ae),
      CASE(raftapi::AppendEntriesReply, 8, false, 3, 17, true),
      CASE(raftapi::InstallSnapshotArgs, 9, 1, 500, 8, std::string("snap\0shot", 9)),
      CASE(raftapi::InstallSnapshotReply, 9),
#undef CASE
  };
  for (const auto& c : cases) EXPECT_TRUE(c.round_trip()) << c.name;
}

TEST(Raftapi, EntriesReuseTheirBytesOnlyWhileUnchanged) {
  RegisterCommands();
  Entry sealed = raftapi::MakeEntry(3, Put(1, "value"));
  ASSERT_TRUE(sealed.labgob_cache.Find(sealed.labgob_cache_key()).has_value());
  // Kept bytes are only a shortcut: they must match what encoding the same term and command from
  // scratch gives.
  EXPECT_EQ(Encode(sealed), FreshBytes(sealed));

  // A decoded log re-encodes to the very bytes it came from, from the kept bytes.
  std::vector<Entry> log = SomeLog(50);
  const std::string bytes = Encode(log);
  std::vector<Entry> decoded;
  ASSERT_FALSE(DecodeFrom(bytes, &decoded));
  for (const Entry& e : decoded) ASSERT_TRUE(e.labgob_cache.Find(e.labgob_cache_key()).has_value());
  EXPECT_EQ(Encode(decoded), bytes);

  // A changed term is encoded anew.
  decoded[7].Term = 1000;
  // The entry had term 7 / 3 = 2 when it was decoded. If the kept bytes were still used after the
  // change, back.Term would come out as 2 instead of 1000.
  Entry back;
  ASSERT_FALSE(DecodeFrom(Encode(decoded[7]), &back));
  EXPECT_EQ(back.Term, 1000);
  EXPECT_EQ(Encode(decoded[7]), FreshBytes(decoded[7]));

  // So is a replaced command, also when the new command's storage is where the old one's was.
  Entry e = raftapi::MakeEntry(5, Put(1, "first"));
  // Each assignment frees the old command, so the allocator may hand its address to a later one.
  // Repeating this 48 times gives that many chances to catch kept bytes matched by address alone.
  for (int i = 2; i < 50; ++i) {
    e.Command = Put(i, "next");
    ASSERT_EQ(Encode(e), FreshBytes(e)) << i;
  }
}

TEST(Raftapi, ThreadsShareALogWithKeptBytes) {
  // Copies of entries share their kept bytes; threads copy, encode and drop them at once.
  RegisterCommands();
  const std::vector<Entry> log = SomeLog(200);
  const std::string want = Encode(log);
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the main thread judges the total after joining them.
  // The joins also keep log and want alive for as long as the lambdas refer to them.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The copy dies at the end of each round, so references to the shared bytes are taken and
        // released while other threads are encoding from them.
        std::vector<Entry> copy = log;
        std::string got;
        labgob::EncodeToString(copy, &got);
        if (got != want) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The outer Op is registered and only the command inside it is not, so the check has to reach
// nested values. MakeEntry() still returns an entry, just without kept bytes, and the error
// surfaces when that entry is encoded.
TEST(Raftapi, CommandsOfUnregisteredTypesAreNotSealed) {
  RegisterCommands();
  Entry e = raftapi::MakeEntry(1, cmd::Op{1, 2, cmd::NeverRegistered{3}});
  EXPECT_FALSE(e.labgob_cache.Find(e.labgob_cache_key()).has_value());
  std::string out;
  EXPECT_TRUE(labgob::EncodeToString(e, &out));
}

TEST(Raftapi, PersistedStateLayouts) {
  RegisterCommands();
  raftapi::LockBasedState lock{7, 2, 40, 39, 6, SomeLog(10)};
  raftapi::EventDrivenState event{8, -1, SomeLog(12), 30, 29, 5};
  std::string lock_bytes = raftapi::EncodeLockBasedState(lock);
  std::string event_bytes = raftapi::EncodeEventDrivenState(event);

  // The six values follow one another in each layout's own order.
  {
    // One decoder reads the values in sequence, so the order of the Decode calls is itself the
    // layout under test: five integers, then the log.
    labgob::LabDecoder d(lock_bytes);
    int64_t v[5] = {};
    std::vector<Entry> log;
    for (int64_t& x : v) ASSERT_FALSE(d.Decode(&x));
    ASSERT_FALSE(d.Decode(&log));
    EXPECT_EQ(std::vector<int64_t>(v, v + 5), (std::vector<int64_t>{7, 2, 40, 39, 6}));
    EXPECT_TRUE(util::DeepEqual(log, lock.log));
  }
  {
    // Here the log comes third, between the vote and the three snapshot-related integers.
    labgob::LabDecoder d(event_bytes);
    int64_t term = 0, vote = 0, first = 0, index = 0, sterm = 0;
    std::vector<Entry> log;
    ASSERT_FALSE(d.Decode(&term));
    ASSERT_FALSE(d.Decode(&vote));
    ASSERT_FALSE(d.Decode(&log));
    ASSERT_FALSE(d.Decode(&first));
    ASSERT_FALSE(d.Decode(&index));
    ASSERT_FALSE(d.Decode(&sterm));
    EXPECT_EQ((std::vector<int64_t>{term, vote, first, index, sterm}),
              (std::vector<int64_t>{8, -1, 30, 29, 5}));
    EXPECT_TRUE(util::DeepEqual(log, event.log));
  }

  // Decoding into fresh state draws no destination warning (votedFor starts at -1), and the
  // same bytes decoded twice give the same state.
  labgob::ResetChecksForTesting();
  // The capture spans all four decodes below, so a warning printed by any of them makes the text
  // non-empty.
  testing::internal::CaptureStdout();
  raftapi::LockBasedState l1, l2;
  raftapi::EventDrivenState e1, e2;
  ASSERT_TRUE(raftapi::DecodeLockBasedState(lock_bytes, &l1));
  ASSERT_TRUE(raftapi::DecodeLockBasedState(lock_bytes, &l2));
  ASSERT_TRUE(raftapi::DecodeEventDrivenState(event_bytes, &e1));
  ASSERT_TRUE(raftapi::DecodeEventDrivenState(event_bytes, &e2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(labgob::ErrorCount(), 0);
  for (const auto* s : {&l1, &l2}) {
    EXPECT_EQ(s->currentTerm, 7);
    EXPECT_EQ(s->votedFor, 2);
    EXPECT_EQ(s->index0, 40);
    EXPECT_EQ(s->snapshotIndex, 39);
    EXPECT_EQ(s->snapshotTerm, 6);
    EXPECT_TRUE(util::DeepEqual(s->log, lock.log));
  }
  for (const auto* s : {&e1, &e2}) {
    EXPECT_EQ(s->currentTerm, 8);
    EXPECT_EQ(s->votedFor, -1);
    EXPECT_EQ(s->index0, 30);
    EXPECT_EQ(s->snapshotIndex, 29);
    EXPECT_EQ(s->snapshotTerm, 5);
    EXPECT_TRUE(util::DeepEqual(s->log, event.log));
  }
  // A state decoded and saved again is the same bytes.
  EXPECT_EQ(raftapi::EncodeLockBasedState(l1), lock_bytes);
  EXPECT_EQ(raftapi::EncodeEventDrivenState(e1), event_bytes);
}

// The registrations' layouts write each value where the peer's own layout keeps it, and read
// it back from there.
TEST(Raftapi, StateLayoutsPutEveryValueInItsPlace) {
  RegisterCommands();
  // The five integers are all different, so two fields swapped by a layout's encode or decode show
  // up in the comparisons.
  const raftapi::SavedState s{7, 2, 40, 39, 6, SomeLog(3)};
  const struct {
    const char* name;
    const raftapi::StateLayout& layout;
    std::string bytes;  // the same values in the peer's own layout
  } cases[] = {
      {"lock-based", raftapi::kLockBasedLayout, raftapi::EncodeLockBasedState({7, 2, 40, 39, 6, s.log})},
      {"event-driven", raftapi::kEventDrivenLayout,
       raftapi::EncodeEventDrivenState({7, 2, s.log, 40, 39, 6})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout.encode(s), c.bytes);
    raftapi::SavedState got;
    ASSERT_TRUE(c.layout.decode(c.bytes, &got));
    EXPECT_EQ((std::vector<int64_t>{got.currentTerm, got.votedFor, got.index0, got.snapshotIndex,
                                    got.snapshotTerm}),
              (std::vector<int64_t>{7, 2, 40, 39, 6}));
    EXPECT_TRUE(util::DeepEqual(got.log, s.log));
    // Dropping the last byte must make decoding fail before anything is stored: the destination's
    // term stays 1 and does not become the encoded 7.
    raftapi::SavedState untouched{1, 1, 1, 1, 1, {}};
    EXPECT_FALSE(c.layout.decode(c.bytes.substr(0, c.bytes.size() - 1), &untouched));
    EXPECT_EQ(untouched.currentTerm, 1);
  }
}

TEST(Raftapi, BrokenStateDoesNotDecode) {
  RegisterCommands();
  std::string lock_bytes = raftapi::EncodeLockBasedState({7, 2, 0, 0, 0, SomeLog(4)});
  std::string event_bytes = raftapi::EncodeEventDrivenState({7, 2, SomeLog(4), 0, 0, 0});
  // The destinations start with term 1 while the encoded term is 7, so a decoder that stored
  // values as it read them would be caught at any cut that leaves the term readable.
  const raftapi::LockBasedState lock_before{1, 1, 1, 1, 1, {}};
  const raftapi::EventDrivenState event_before{1, 1, {}, 1, 1, 1};
  // Every prefix, including the empty one, fails and leaves the destination as it was; so
  // does one layout read as the other.
  for (size_t cut = 0; cut < lock_bytes.size(); ++cut) {
    raftapi::LockBasedState s = lock_before;
    ASSERT_FALSE(raftapi::DecodeLockBasedState(std::string_view(lock_bytes).substr(0, cut), &s)) << cut;
    ASSERT_EQ(s.currentTerm, 1);
  }
  for (size_t cut = 0; cut < event_bytes.size(); ++cut) {
    raftapi::EventDrivenState s = event_before;
    ASSERT_FALSE(raftapi::DecodeEventDrivenState(std::string_view(event_bytes).substr(0, cut), &s)) << cut;
    ASSERT_EQ(s.currentTerm, 1);
  }
  // The layouts part at the third value, where one has an integer and the other the log, so the
  // codec meets a type that does not fit the destination.
  raftapi::LockBasedState as_lock;
  EXPECT_FALSE(raftapi::DecodeLockBasedState(event_bytes, &as_lock));
  raftapi::EventDrivenState as_event;
  EXPECT_FALSE(raftapi::DecodeEventDrivenState(lock_bytes, &as_event));
}

}  // namespace

namespace {

// EncodeLockBasedState() returns no error to its caller; it ends the process with status 1
// instead. The statement runs in a child process, and the trailing \n$ in the pattern requires the
// message to end right after the type's name.
TEST(RaftapiDeathTest, UnregisteredCommandInSavedState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  raftapi::LockBasedState s;
  s.log = {Entry{}, Entry{1, cmd::NeverRegistered{1}}};
  EXPECT_EXIT(raftapi::EncodeLockBasedState(s), testing::ExitedWithCode(1),
              "EncodeLockBasedState: encode Raft state: gob: type not registered for interface: "
              "cmd::NeverRegistered\n$");
}

}  // namespace
