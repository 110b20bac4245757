/*
 * Checks the log's index arithmetic on one thread: the sentinel, appending, cutting at either end,
 * encoding and restoring, and the fatal range check. Small logs are built with E(), and positions
 * are told apart by their terms and commands.
 */
#include "raft-state-machine1/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace raftsm {
namespace {

Entry E(int64_t term, std::string cmd) { return raftapi::MakeEntry(term, labgob::Any(std::move(cmd))); }

std::vector<int64_t> Terms(const std::vector<Entry>& es) {
  std::vector<int64_t> t;
  for (const auto& e : es) t.push_back(e.Term);
  return t;
}

TEST(LogTest, EmptyLogHoldsOnlyTheSentinel) {
  Log log;
  EXPECT_EQ(log.start(), 0);
  EXPECT_EQ(log.lastindex(), 0);
  EXPECT_EQ(log.nextindex(), 1);
  EXPECT_EQ(log.entry(0).Term, 0);
  EXPECT_FALSE(log.entry(0).Command.HasValue());
  // Index 1 does not exist yet, and the sentinel at 0 is not offered in its place.
  EXPECT_FALSE(log.deliverEntry(0).has_value());
  // 1 is nextindex() here, the one index past the end that slice accepts.
  EXPECT_TRUE(log.slice(1).empty());
}

TEST(LogTest, AppendSliceAndDeliver) {
  Log log;
  log.append(E(1, "a"));
  log.append(E(1, "b"));
  log.append(E(2, "c"));
  EXPECT_EQ(log.lastindex(), 3);
  auto [li, le] = log.lastentry();
  EXPECT_EQ(li, 3);
  EXPECT_EQ(le.Term, 2);
  std::vector<Entry> s = log.slice(2);
  // The slice starts at index 2, so it holds "b" and "c" with terms 1 and 2.
  EXPECT_EQ(Terms(s), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(s[0].Command.As<std::string>(), "b");
  EXPECT_EQ(log.deliverEntry(0)->Command.As<std::string>(), "a");
  EXPECT_FALSE(log.deliverEntry(3).has_value());

  // A slice is a copy: later changes to the log leave it alone.
  log.cutend(2);
  EXPECT_EQ(log.lastindex(), 1);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].Command.As<std::string>(), "c");
}

TEST(LogTest, CutstartMakesTheEntryAtTheNewStartTheBase) {
  Log log;
  log.append(E(1, "a"));
  log.append(E(1, "b"));
  log.append(E(2, "c"));
  // Drops the sentinel and "a", so "b" at index 2 becomes the base and keeps its command and term.
  log.cutstart(2);
  EXPECT_EQ(log.start(), 2);
  EXPECT_EQ(log.entry(2).Term, 1);
  EXPECT_EQ(log.entry(2).Command.As<std::string>(), "b");
  EXPECT_EQ(log.lastindex(), 3);
  EXPECT_FALSE(log.deliverEntry(1).has_value());  // index 2 is the base: never delivered
  EXPECT_EQ(log.deliverEntry(2)->Command.As<std::string>(), "c");
  // Index 1 has been compacted away; the answer is empty rather than fatal, so an applier that
  // lags behind can wait for a snapshot.
  EXPECT_FALSE(log.deliverEntry(0).has_value());
  EXPECT_EQ(log.term(3), 2);
  // The base entry is part of the text, so two entries appear although only index 3 can be
  // delivered.
  EXPECT_EQ(log.String(), "{start 2 last 3 [{T1, b} {T2, c}]}");
}

TEST(LogTest, SetLogAndCutend) {
  Log log;
  log.setLog(raftapi::MakeEntry(5, labgob::Any()), 10);
  EXPECT_EQ(log.start(), 10);
  EXPECT_EQ(log.lastindex(), 10);
  EXPECT_EQ(log.nextindex(), 11);
  EXPECT_EQ(log.term(10), 5);
  log.append(E(5, "x"));
  log.append(E(6, "y"));
  // Index 12 is "y", the last entry; the cut includes the given index and leaves 11 as the end.
  log.cutend(12);
  EXPECT_EQ(log.lastindex(), 11);
  log.cutend(20);  // beyond the end: nothing to drop
  EXPECT_EQ(log.lastindex(), 11);
  EXPECT_EQ(log.String(), "{start 10 last 11 [{T5, <nil>} {T5, x}]}");
}

TEST(LogTest, EncodedEntriesDecodeBack) {
  // The command travels as a labgob::Any, so its concrete type is registered before encoding and
  // decoding.
  labgob::Register<std::string>();
  Log log;
  log.append(E(1, "a"));
  log.append(E(3, "b"));
  labgob::RopeEncoder enc;
  // An Error converts to true on failure, so a false value means the encoding succeeded.
  ASSERT_FALSE(log.encodeEntries(&enc));
  const std::string bytes = enc.Finish().String();
  std::vector<Entry> back;
  labgob::LabDecoder dec(bytes);
  ASSERT_FALSE(dec.Decode(&back));
  // The leading 0 is the sentinel, which is encoded with the rest so that a restored log has its
  // base entry.
  ASSERT_EQ(Terms(back), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(back[2].Command.As<std::string>(), "b");
  Log restored;
  // The encoded list carries no indexes. Restoring at 7 places the three entries at 7, 8 and 9, so
  // the sentinel becomes the base at 7 and "a" follows at 8.
  restored.restore(back, 7);
  EXPECT_EQ(restored.start(), 7);
  EXPECT_EQ(restored.lastindex(), 9);
  EXPECT_EQ(restored.deliverEntry(7)->Command.As<std::string>(), "a");
}

TEST(LogDeathTest, IndexOutsideTheLogIsFatal) {
  Log log;
  log.append(E(1, "a"));
  log.cutstart(1);
  // EXPECT_EXIT runs the statement in a child process, so the fatal exit leaves this log usable
  // for the next check. After cutstart(1) the single valid index is 1, and one index on either
  // side is tried.
  EXPECT_EXIT(log.entry(0), testing::ExitedWithCode(1), "Log.entry: index 0 outside \\[1, 1\\]");
  EXPECT_EXIT(log.term(2), testing::ExitedWithCode(1), "outside");
}

}  // namespace
}  // namespace raftsm
