#include "tester1/persister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Persister, NewPersisterIsEmpty) {
  auto p = tester::MakePersister();
  EXPECT_EQ(p->ReadRaftState(), "");
  EXPECT_EQ(p->ReadSnapshot(), "");
  EXPECT_EQ(p->RaftStateSize(), 0);
  EXPECT_EQ(p->SnapshotSize(), 0);
}

TEST(Persister, StoredBytesAreNotSharedWithCallers) {
  auto p = tester::MakePersister();
  std::string state = "state0", snap = "snap00";
  p->Save(state, snap);
  state[0] = 'X';  // the caller's buffers are not the stored ones
  snap[0] = 'X';
  std::string read = p->ReadRaftState();
  read[0] = 'Y';  // nor is what a read returns
  std::string read_snap = p->ReadSnapshot();
  read_snap[0] = 'Y';
  EXPECT_EQ(p->ReadRaftState(), "state0");
  EXPECT_EQ(p->ReadSnapshot(), "snap00");
  EXPECT_EQ(p->RaftStateSize(), 6);
  EXPECT_EQ(p->SnapshotSize(), 6);
}

TEST(Persister, SaveReplacesBothSlots) {
  auto p = tester::MakePersister();
  p->Save("state0", "snap");
  p->Save("state1", "");  // an empty snapshot erases the stored one
  EXPECT_EQ(p->ReadRaftState(), "state1");
  EXPECT_EQ(p->ReadSnapshot(), "");
  EXPECT_EQ(p->SnapshotSize(), 0);
}

TEST(Persister, CopiesAreIndependent) {
  auto p = tester::MakePersister();
  p->Save("state0", "snap0");
  auto copy = p->Copy();
  p->Save("state1", "snap1");  // a later Save on the source leaves the copy as it was
  EXPECT_EQ(copy->ReadRaftState(), "state0");
  EXPECT_EQ(copy->ReadSnapshot(), "snap0");
  copy->Save("state2", "");  // and the other way round
  EXPECT_EQ(p->ReadRaftState(), "state1");
  EXPECT_EQ(p->ReadSnapshot(), "snap1");
}

TEST(Persister, ReadersSeeWholeSaves) {
  // Each Save writes a state and a snapshot of the same length; a Copy taken at any moment
  // must hold a matching pair.
  auto p = tester::MakePersister();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); i = i % 50 + 1) p->Save(std::string(i, 's'), std::string(i, 'n'));
  });
  for (int i = 0; i < 20000; ++i) {
    auto c = p->Copy();
    ASSERT_EQ(c->RaftStateSize(), c->SnapshotSize());
  }
  stop = true;
  writer.join();
}

}  // namespace
