#include "tester1/persister.h"

#include <gtest/gtest.h>

namespace {

TEST(Persister, SavesReadsAndCopies) {
  auto p = tester::MakePersister();
  EXPECT_EQ(p->ReadRaftState(), "");
  EXPECT_EQ(p->SnapshotSize(), 0);

  std::string state = "state0", snap = "snap0";
  p->Save(state, snap);
  state[0] = 'X';  // the caller's buffer is not the stored one
  std::string read = p->ReadRaftState();
  read[0] = 'Y';  // nor is what a read returns
  EXPECT_EQ(p->ReadRaftState(), "state0");
  EXPECT_EQ(p->RaftStateSize(), 6);

  auto copy = p->Copy();
  p->Save("state1", "");
  EXPECT_EQ(p->ReadSnapshot(), "");  // an empty snapshot erases the stored one
  EXPECT_EQ(copy->ReadRaftState(), "state0");
  EXPECT_EQ(copy->ReadSnapshot(), "snap0");
}

}  // namespace
