#include "tester1/persister.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "labgob/labgob.h"
#include "util/thread_testing.h"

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
  util::ScopedThread writer(
      [&] {
        for (int i = 1; !stop.load(); i = i % 50 + 1) p->Save(std::string(i, 's'), std::string(i, 'n'));
      },
      [&] { stop = true; });
  for (int i = 0; i < 20000; ++i) {
    auto c = p->Copy();
    ASSERT_EQ(c->RaftStateSize(), c->SnapshotSize());
  }
  writer.Join();
}

TEST(Persister, SharedSaveStoresTheRopesBytes) {
  auto p = tester::MakePersister();
  labgob::Rope state;
  state.Append("head,");
  auto kept = std::make_shared<const std::string>("kept bytes,");
  state.Append(kept, std::string_view(*kept).substr(0, 5));
  state.Append(std::string("tail"));
  p->Save(state, std::make_shared<const std::string>("snap"));
  EXPECT_EQ(p->ReadRaftState(), "head,kept tail");
  EXPECT_EQ(p->RaftStateSize(), 14);
  EXPECT_EQ(p->ReadSnapshot(), "snap");
  auto copy = p->Copy();
  p->Save(labgob::Rope(std::string("next")), nullptr);  // a null snapshot is an empty one
  EXPECT_EQ(p->ReadRaftState(), "next");
  EXPECT_EQ(p->ReadSnapshot(), "");
  EXPECT_EQ(p->SnapshotSize(), 0);
  EXPECT_EQ(copy->ReadRaftState(), "head,kept tail");
  EXPECT_EQ(copy->ReadSnapshot(), "snap");
}

// A state saved with a list's kept bytes shared stays whole while the list's owner goes on
// appending, cutting and dropping: readers on other threads always read a state that decodes
// to a list of well-formed elements of the length saved with it.
TEST(Persister, SharedStateStaysWholeWhileTheListChanges) {
  labgob::Register<std::string>();
  auto p = tester::MakePersister();
  auto element = [](int id) { return fmt::format("{}:{}", id, std::string(id % 50, 'x')); };
  // What is wrong with one read, or "".
  auto check = [&](tester::Persister& c) -> std::string {
    std::string bytes = c.ReadRaftState();
    if (c.RaftStateSize() != static_cast<int>(bytes.size())) return "size differs from the bytes";
    if (bytes.empty()) return "";
    labgob::LabDecoder d(bytes);
    int64_t n = 0, n2 = 0;
    std::vector<std::string> list;
    if (d.Decode(&n) || d.Decode(&list) || d.Decode(&n2)) return "does not decode";
    if (static_cast<int64_t>(list.size()) != n || n2 != n) return "list of another length";
    for (const std::string& s : list) {
      int id = -1;  // parsed without exceptions, which would end the program on a reader thread
      std::from_chars(s.data(), s.data() + s.size(), id);
      if (s != element(id)) return "malformed element " + s;
    }
    return "";
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread writer([&] {
    labgob::EncodedList<std::string> list;
    for (int id = 0; id < 20000 || reads.load() < 2000; ++id) {
      list.push_back(element(id));
      if (id % 97 == 0) list.truncate(list.size() / 2);
      if (id % 331 == 0) list.erase_front(list.size() / 3);
      labgob::RopeEncoder e;
      e.Encode(static_cast<int64_t>(list.size()));
      e.Encode(list);
      e.Encode(static_cast<int64_t>(list.size()));
      p->Save(e.Finish(), nullptr);
    }
    done = true;
  });
  std::vector<std::string> errors(2);
  auto reader = [&](std::string* error) {
    while (!done.load()) {
      std::string e = check(*p->Copy());
      if (error->empty()) *error = e;
      reads.fetch_add(1);
    }
  };
  std::thread r1(reader, &errors[0]), r2(reader, &errors[1]);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
}

}  // namespace
