/*
 * Checks the snapshot state on a single thread: its starting values, which offers replace the
 * current snapshot, and when a reader is handed a copy.
 */
#include "raft-state-machine1/snapshotstate.h"

#include <gtest/gtest.h>

namespace raftsm {
namespace {

TEST(SnapshotStateTest, StartsAtZeroWithThePersistedBytes) {
  snapshotState ss("saved");
  snapshot c = ss.getCurrent();
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.term, 0);
  EXPECT_EQ(c.data, "saved");
  EXPECT_EQ(c.String(), "{index 0 term 0 len 5}");
  // Index 0 is not above 0, so a fresh state hands out nothing although it holds bytes.
  EXPECT_FALSE(ss.acceptSnapshot(0).has_value());
  ss.restore(20, 3);
  EXPECT_EQ(ss.getCurrent().String(), "{index 20 term 3 len 5}");
}

TEST(SnapshotStateTest, InstallAcceptsOnlyNewerSnapshots) {
  const struct {
    snapshot current, offered;
    bool accepted;
  } cases[] = {
      {{7, 2, "c"}, {5, 2, "o"}, false},  // same term, lower index
      {{7, 2, "c"}, {5, 3, "o"}, true},   // greater term wins even with a lower index
      {{7, 2, "c"}, {7, 2, "o"}, false},  // equal
      {{7, 2, "c"}, {8, 2, "o"}, true},   // same term, greater index
      {{7, 2, "c"}, {9, 1, "o"}, false},  // lower term
  };
  for (const auto& tc : cases) {
    snapshotState ss("");
    // A new state is at index 0 term 0, so each case's current snapshot, with term 2, gets in. A
    // case starting at term 0 and index 0 would stop here.
    ASSERT_TRUE(ss.installSnapshot(tc.current));
    EXPECT_EQ(ss.installSnapshot(tc.offered), tc.accepted) << tc.offered.String();
    // A refused offer must leave index, term and bytes all as they were.
    snapshot want = tc.accepted ? tc.offered : tc.current;
    snapshot got = ss.getCurrent();
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.term, want.term);
    EXPECT_EQ(got.data, want.data);
  }
}

TEST(SnapshotStateTest, AcceptSnapshotOnlyBeyondLastApplied) {
  snapshotState ss("");
  ss.installSnapshot({30, 4, "d"});
  EXPECT_EQ(ss.acceptSnapshot(29)->index, 30);
  EXPECT_EQ(ss.acceptSnapshot(5)->data, "d");
  // The bound is strict: a snapshot at the last applied index brings nothing new.
  EXPECT_FALSE(ss.acceptSnapshot(30).has_value());
  EXPECT_FALSE(ss.acceptSnapshot(31).has_value());
}

}  // namespace
}  // namespace raftsm
