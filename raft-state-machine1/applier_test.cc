/*
 * Runs a real applier thread against a log and snapshot state that the test changes directly,
 * playing the part of the event loop. Each test changes that state, signals an index and reads the
 * channel through the Expect helpers; timeouts stand for "no message". The order matters: entries
 * and snapshots must be in place before the signal that should deliver them.
 */
#include "raft-state-machine1/applier.h"

#include <gtest/gtest.h>

#include <string>

#include "util/clock.h"

namespace raftsm {
namespace {

using util::milliseconds;

Entry E(int64_t term, std::string cmd) { return raftapi::MakeEntry(term, labgob::Any(std::move(cmd))); }

class ApplierTest : public testing::Test {
 protected:
  // Called by each test rather than by SetUp, because newApplier reads the log's start once and
  // the restart test has to prepare the log first.
  void Start() { applier_ = applierState::newApplier(log_, ss_, ch_); }
  void TearDown() override {
    if (applier_) {
      applier_->kill();
      raftapi::ApplyMsg m;
      // The applier may be blocked in a Send, so messages are taken until the channel closes; the
      // two-second limit keeps a stuck applier from hanging the test run.
      while (ch_->RecvFor(&m, util::seconds(2)) == util::RecvStatus::kValue) {
      }
    }
  }

  // The next message, failing the test if none comes within a second.
  raftapi::ApplyMsg Next() {
    raftapi::ApplyMsg m;
    EXPECT_EQ(ch_->RecvFor(&m, util::seconds(1)), util::RecvStatus::kValue);
    return m;
  }
  void ExpectCommand(int64_t index, const std::string& cmd) {
    raftapi::ApplyMsg m = Next();
    EXPECT_TRUE(m.CommandValid);
    EXPECT_FALSE(m.SnapshotValid);
    EXPECT_EQ(m.CommandIndex, index);
    // ASSERT rather than EXPECT, so that As is not reached when the command holds another type.
    ASSERT_TRUE(m.Command.Is<std::string>());
    EXPECT_EQ(m.Command.As<std::string>(), cmd);
  }
  void ExpectSnapshot(int64_t index, int64_t term, const std::string& data) {
    raftapi::ApplyMsg m = Next();
    EXPECT_TRUE(m.SnapshotValid);
    EXPECT_FALSE(m.CommandValid);
    EXPECT_EQ(m.SnapshotIndex, index);
    EXPECT_EQ(m.SnapshotTerm, term);
    EXPECT_EQ(m.Snapshot, data);
  }
  void ExpectNothing() {
    raftapi::ApplyMsg m;
    // Silence can only be shown by waiting, so each call that passes costs the full 50 ms.
    EXPECT_EQ(ch_->RecvFor(&m, milliseconds(50)), util::RecvStatus::kTimeout)
        << "unexpected message " << m.CommandIndex << "/" << m.SnapshotIndex;
  }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<snapshotState> ss_ = std::make_shared<snapshotState>("");
  raftapi::ApplyCh ch_ = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  std::shared_ptr<applierState> applier_;
};

TEST_F(ApplierTest, DeliversCommittedEntriesInOrderUpToTheSignal) {
  for (const char* c : {"a", "b", "c", "d"}) log_->append(E(1, c));
  Start();
  ExpectNothing();  // nothing committed yet
  applier_->signal(2);
  ExpectCommand(1, "a");
  ExpectCommand(2, "b");
  ExpectNothing();
  applier_->signal(1);  // an older value delivers nothing new
  ExpectNothing();
  // signalled_ becomes 6, but delivery stops at 4 because deliverEntry(4) finds no index 5.
  applier_->signal(6);  // beyond the log: delivers what there is
  ExpectCommand(3, "c");
  ExpectCommand(4, "d");
  ExpectNothing();
  log_->append(E(2, "e"));
  // The index is again 6, so only the signal counter tells the applier to look again; it then
  // finds the entry at 5.
  applier_->signal(6);
  ExpectCommand(5, "e");
}

TEST_F(ApplierTest, RestartFromSnapshotDeliversOnlyWhatFollowsIt) {
  // The base entry sits at index 20, so the two appends land at 21 and 22 and the applier starts
  // with lastApplied_ at 20.
  log_->setLog(raftapi::MakeEntry(3, labgob::Any()), 20);
  log_->append(E(3, "x21"));
  log_->append(E(4, "x22"));
  ss_->restore(20, 3);
  Start();
  applier_->signal(22);
  ExpectCommand(21, "x21");  // no snapshot message for index 20
  ExpectCommand(22, "x22");
  ExpectNothing();
}

TEST_F(ApplierTest, AcceptedSnapshotComesFirstThenTheEntriesAfterIt) {
  for (int i = 1; i <= 8; ++i) log_->append(E(1, "e" + std::to_string(i)));
  Start();
  applier_->signal(5);
  for (int i = 1; i <= 5; ++i) ExpectCommand(i, "e" + std::to_string(i));
  // A leader's snapshot at 30 replaces the whole log.
  ASSERT_TRUE(ss_->installSnapshot({30, 2, "snap30"}));
  // The log is replaced before the signal, so once the snapshot has moved lastApplied_ to 30, the
  // next entry asked for is 31. Entry 33 is held but lies above the signalled 32.
  log_->setLog(raftapi::MakeEntry(2, labgob::Any()), 30);
  for (int i = 31; i <= 33; ++i) log_->append(E(2, "e" + std::to_string(i)));
  applier_->signal(32);
  ExpectSnapshot(30, 2, "snap30");
  ExpectCommand(31, "e31");
  ExpectCommand(32, "e32");
  ExpectNothing();
}

TEST_F(ApplierTest, SnapshotThatOvertakesDeliveryIsSentOnTheNextSignal) {
  for (int i = 1; i <= 10; ++i) log_->append(E(1, "e" + std::to_string(i)));
  Start();
  applier_->signal(10);
  ExpectCommand(1, "e1");
  // The applier now holds e2 in a send; the log is compacted past it meanwhile.
  util::SleepFor(milliseconds(20));
  ASSERT_TRUE(ss_->installSnapshot({8, 1, "snap8"}));
  // cutstart takes a count, not an index. With the log starting at 0, dropping 8 entries removes
  // indexes 0 to 7 and leaves e8 as the base. After e2 the applier asks for index 3, gets nothing
  // and goes back to waiting.
  log_->cutstart(8);
  ExpectCommand(2, "e2");
  ExpectNothing();  // e3 is gone: it waits for a signal
  // The index is unchanged, but the wake-up makes deliver() ask for a snapshot newer than 2 before
  // it tries entries again.
  applier_->signal(10);
  ExpectSnapshot(8, 1, "snap8");
  ExpectCommand(9, "e9");
  ExpectCommand(10, "e10");
}

TEST_F(ApplierTest, KillClosesTheChannelOfAWaitingApplier) {
  Start();
  auto t0 = util::Now();
  applier_->kill();
  raftapi::ApplyMsg m;
  EXPECT_EQ(ch_->RecvFor(&m, util::seconds(1)), util::RecvStatus::kClosed);
  EXPECT_LT(util::Now() - t0, milliseconds(500));
  // The channel has already been seen closed, so dropping the pointer lets TearDown skip its kill
  // and drain.
  applier_.reset();
}

TEST_F(ApplierTest, KillDuringASendLetsItCompleteThenCloses) {
  for (const char* c : {"a", "b", "c"}) log_->append(E(1, c));
  Start();
  applier_->signal(3);
  util::SleepFor(milliseconds(20));  // the applier is now waiting for us to take "a"
  applier_->kill();
  ExpectCommand(1, "a");
  // killed_ is tested after the send of "a", so "b" and "c" are not delivered although index 3 was
  // signalled, and this later signal changes nothing.
  applier_->signal(3);
  raftapi::ApplyMsg m;
  EXPECT_EQ(ch_->RecvFor(&m, util::seconds(1)), util::RecvStatus::kClosed);
  applier_.reset();
}

}  // namespace
}  // namespace raftsm
