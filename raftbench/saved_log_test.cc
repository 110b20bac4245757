#include "raftbench/saved_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "labgob/labgob.h"
#include "raftapi/registry.h"

namespace raftbench {
namespace {

using raftapi::Entry;
using raftapi::SavedState;

// A layout that says its log is its second value but saves the log newest first: a layout
// that is not what it says.
std::string EncodeNewestFirst(const SavedState& s) {
  std::vector<Entry> log(s.log.rbegin(), s.log.rend());
  std::string out;
  labgob::LabEncoder e(&out);
  e.Encode(s.currentTerm);
  e.Encode(log);
  e.Encode(s.votedFor);
  e.Encode(s.index0);
  e.Encode(s.snapshotIndex);
  e.Encode(s.snapshotTerm);
  return out;
}
bool DecodeNewestFirst(std::string_view data, SavedState* s) {
  labgob::LabDecoder d(data);
  SavedState got;
  int64_t votedFor = 0;
  if (d.Decode(&got.currentTerm) || d.Decode(&got.log) || d.Decode(&votedFor) || d.Decode(&got.index0) ||
      d.Decode(&got.snapshotIndex) || d.Decode(&got.snapshotTerm))
    return false;
  got.votedFor = votedFor;
  std::reverse(got.log.begin(), got.log.end());
  *s = std::move(got);
  return true;
}

// A peer's way of saving: its layout, and the bytes it saves for a state. The peers keep
// their log's encoded entries (raftapi::EntryLog) and save them shared, not copied: so the
// bytes of two saves share pieces of one buffer.
struct Saver {
  std::string name;
  raftapi::StateLayout layout;
  bool shared = false;     // saves as the two peers do (else one fresh piece each time)
  bool logFirst = false;   // the event-driven order, the log after term and vote
  raftapi::EntryLog list;  // the log as saved last, when shared
  int64_t listIndex0 = 0;

  labgob::Rope Save(const SavedState& s) {
    if (!shared) return labgob::Rope(layout.encode(s));
    follow(s);
    labgob::RopeEncoder e;
    if (logFirst) {
      e.Encode(s.currentTerm);
      e.Encode(s.votedFor);
      e.Encode(list);
      e.Encode(s.index0);
      e.Encode(s.snapshotIndex);
      e.Encode(s.snapshotTerm);
    } else {
      e.Encode(s.currentTerm);
      e.Encode(s.votedFor);
      e.Encode(s.index0);
      e.Encode(s.snapshotIndex);
      e.Encode(s.snapshotTerm);
      e.Encode(list);
    }
    return e.Finish();
  }
  // Changes list into s.log as a peer changes its log: drops a prefix, cuts a suffix, appends.
  void follow(const SavedState& s) {
    const int64_t d = s.index0 - listIndex0;
    listIndex0 = s.index0;
    auto same = [](const Entry& a, const Entry& b) { return a.Term == b.Term && a.Command == b.Command; };
    if (d < 0 || d >= static_cast<int64_t>(list.size()) || !same(list[static_cast<size_t>(d)], s.log[0])) {
      list.assign(s.log);
      return;
    }
    list.erase_front(static_cast<size_t>(d));
    size_t kept = 1;
    while (kept < list.size() && kept < s.log.size() && same(list[kept], s.log[kept])) ++kept;
    list.truncate(kept);
    for (size_t k = kept; k < s.log.size(); ++k) list.push_back(s.log[k]);
  }
};

// Every registered Raft's layout saved in one piece, the two peers' layouts saved as they
// save them, and a layout that does not say where its log lies.
std::vector<std::unique_ptr<Saver>> Savers() {
  std::vector<std::unique_ptr<Saver>> out;
  auto add = [&out](std::string name, raftapi::StateLayout layout, bool shared, bool logFirst) {
    Saver& s = *out.emplace_back(std::make_unique<Saver>());
    s.name = std::move(name);
    s.layout = layout;
    s.shared = shared;
    s.logFirst = logFirst;
  };
  for (const raftapi::Implementation& impl : raftapi::Implementations())
    add(impl.name, impl.layout, false, false);
  add("lock-based, shared pieces", raftapi::kLockBasedLayout, true, false);
  add("event-driven, shared pieces", raftapi::kEventDrivenLayout, true, true);
  raftapi::StateLayout unsaid = raftapi::kLockBasedLayout;
  unsaid.logPosition = -1;
  add("lock-based, its log's place not said", unsaid, false, false);
  return out;
}

// Commands of a few sizes, few enough that logs hold equal entries at many indexes.
labgob::Any Command(std::mt19937_64& rng) {
  static const int64_t kValues[] = {1, 2, 300, 70000, 5000000000};
  return labgob::Any(kValues[rng() % 5]);
}

// The next state of a peer's Raft-state slot, changed as peers (and broken ones) change it.
SavedState Change(SavedState s, std::mt19937_64& rng) {
  const int64_t last = s.index0 + static_cast<int64_t>(s.log.size()) - 1;
  auto append = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) s.log.emplace_back(s.currentTerm, Command(rng));
  };
  switch (rng() % 9) {
    case 0:
    case 1:
      append(1 + rng() % 3);
      break;
    case 2:
      append(20);  // the list's header grows a size
      break;
    case 3: {  // a follower cuts a conflicting suffix and takes the leader's
      s.currentTerm += 1 + static_cast<int64_t>(rng() % 200);  // terms of one, two and three bytes
      s.log.resize(1 + rng() % s.log.size());
      append(rng() % 3);
      break;
    }
    case 4:  // the term or the vote only
      s.currentTerm += static_cast<int64_t>(rng() % 70000);
      s.votedFor = static_cast<int64_t>(rng() % 4) - 1;
      break;
    case 5: {  // a snapshot compacts a prefix; the base may lose its command
      if (last == s.index0) break;
      const size_t cut = 1 + rng() % static_cast<size_t>(last - s.index0);
      s.log.erase(s.log.begin(), s.log.begin() + static_cast<std::ptrdiff_t>(cut));
      s.index0 += static_cast<int64_t>(cut);
      s.snapshotIndex = s.index0;
      s.snapshotTerm = s.log[0].Term;
      if (rng() % 2 == 0) s.log[0].Command = labgob::Any();
      break;
    }
    case 6:  // one entry changed in place, or the base's term (a broken peer)
      if (rng() % 2 == 0) {
        s.log[rng() % s.log.size()].Command = labgob::Any(int64_t{7});
      } else {
        s.log[0].Term += 1;
      }
      break;
    case 7:  // a state read back from an older one
      if (rng() % 4 == 0) s = SavedState{s.currentTerm, -1, 0, 0, 0, {Entry(0, labgob::Any())}};
      break;
    default:  // saved again unchanged
      break;
  }
  return s;
}

bool Same(const Entry& a, const Entry& b) { return a.Term == b.Term && a.Command == b.Command; }
const Entry* At(const SavedState& s, int64_t i) {
  if (i < s.index0 || i >= s.index0 + static_cast<int64_t>(s.log.size())) return nullptr;
  return &s.log[static_cast<size_t>(i - s.index0)];
}

// Every read gives the state as saved; every entry above index0 and below firstChanged is
// the one of the read before, the first one from firstChanged on is not, and reading costs
// the entries that changed.
TEST(SavedLog, EveryReadIsTheStateSavedAndSaysWhereItChanged) {
  labgob::Register<int64_t>();
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    for (const std::unique_ptr<Saver>& l : Savers()) {
      SCOPED_TRACE(testing::Message() << l->name << ", seed " << seed);
      std::mt19937_64 rng(seed);
      SavedLog log(l->layout);
      SavedState before;
      SavedState s{1, -1, 0, 0, 0, {Entry(0, labgob::Any())}};
      for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        const labgob::Rope saved = l->Save(s);
        ASSERT_EQ(saved.String(), l->layout.encode(s));
        ASSERT_TRUE(log.Read(saved));
        const raftapi::SavedState& v = log.values();
        EXPECT_EQ(v.currentTerm, s.currentTerm);
        EXPECT_EQ(v.votedFor, s.votedFor);
        EXPECT_EQ(v.snapshotIndex, s.snapshotIndex);
        EXPECT_EQ(v.snapshotTerm, s.snapshotTerm);
        ASSERT_EQ(log.index0(), s.index0);
        ASSERT_EQ(log.last(), s.index0 + static_cast<int64_t>(s.log.size()) - 1);
        for (int64_t i = log.index0(); i <= log.last(); ++i) ASSERT_TRUE(Same(log.entry(i), *At(s, i))) << i;
        if (step > 0) {
          for (int64_t i = log.index0() + 1; i < log.firstChanged(); ++i) {
            ASSERT_NE(At(before, i), nullptr) << i;
            ASSERT_TRUE(Same(*At(before, i), log.entry(i))) << i;
          }
          const Entry* base = At(before, s.index0);
          if (!log.baseChanged()) {
            ASSERT_TRUE(base != nullptr && base->Term == s.log[0].Term);
          }
          // Where the two reads overlap, the changed part is found exactly and only it is decoded.
          if (base != nullptr && l->layout.logPosition >= 0) {
            const int64_t first = log.firstChanged();
            if (first <= log.last()) {
              const Entry* was = At(before, first);
              EXPECT_TRUE(was == nullptr || !Same(*was, log.entry(first))) << first;
            }
            EXPECT_LE(log.entriesDecoded(), static_cast<size_t>(log.last() - first + 2));
          }
        }
        before = s;
        s = Change(s, rng);
      }
    }
  }
}

// Two servers' logs sharing one cache, the second mostly a step behind the first and now and
// then changed on its own (so that they hold equal entries at many indexes, and at some the
// same index and term with different commands): each read gives its own server's state, and an
// entry both hold is one value.
TEST(SavedLog, LogsSharingACacheReadEachTheirOwnState) {
  labgob::Register<int64_t>();
  for (const std::unique_ptr<Saver>& l : Savers()) {
    if (l->layout.logPosition < 0) continue;
    SCOPED_TRACE(l->name);
    Saver other;
    other.layout = l->layout;
    other.shared = l->shared;
    other.logFirst = l->logFirst;
    EntryCache cache;
    SavedLog a(l->layout, &cache), b(l->layout, &cache);
    std::mt19937_64 rngA(5), rngB(6);
    SavedState sa{1, -1, 0, 0, 0, {Entry(0, labgob::Any())}};
    SavedState sb = sa;
    size_t shared = 0;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      ASSERT_TRUE(a.Read(l->Save(sa)));
      ASSERT_TRUE(b.Read(other.Save(sb)));
      for (const auto& [log, s] : {std::pair<SavedLog*, SavedState*>{&a, &sa}, {&b, &sb}}) {
        ASSERT_EQ(log->index0(), s->index0);
        ASSERT_EQ(log->last(), s->index0 + static_cast<int64_t>(s->log.size()) - 1);
        for (int64_t i = log->index0(); i <= log->last(); ++i)
          ASSERT_TRUE(Same(log->entry(i), *At(*s, i))) << i;
      }
      for (int64_t i = std::max(a.index0(), b.index0()) + 1; i <= std::min(a.last(), b.last()); ++i) {
        if (!Same(a.entry(i), b.entry(i)) || !a.entry(i).Command.HasValue()) continue;
        EXPECT_EQ(a.entry(i).Command.Identity(), b.entry(i).Command.Identity()) << i;
        ++shared;
      }
      sb = rngB() % 4 == 0 ? Change(sb, rngB) : sa;
      sa = Change(sa, rngA);
    }
    EXPECT_GT(shared, 0u);
    EXPECT_GT(cache.hits(), 0u);
  }
}

// What a read decodes, for the changes peers make most.
TEST(SavedLog, AReadDecodesOnlyTheEntriesThatChanged) {
  labgob::Register<int64_t>();
  auto log = [](int64_t term, int64_t index0, const std::vector<std::pair<int64_t, int64_t>>& entries) {
    SavedState s{term, 0, index0, index0, 0, {}};
    for (const auto& [t, c] : entries) s.log.emplace_back(t, c == 0 ? labgob::Any() : labgob::Any(c));
    return s;
  };
  const struct {
    const char* name;
    SavedState state;
    int64_t firstChanged;
    size_t decoded;
  } steps[] = {
      {"the first read", log(1, 0, {{0, 0}, {1, 10}, {1, 11}}), 1, 3},
      {"the same bytes again", log(1, 0, {{0, 0}, {1, 10}, {1, 11}}), 3, 0},
      {"one entry appended", log(1, 0, {{0, 0}, {1, 10}, {1, 11}, {1, 12}}), 3, 1},
      {"a new term, its log as it was", log(300, 0, {{0, 0}, {1, 10}, {1, 11}, {1, 12}}), 4, 0},
      {"a suffix cut and written anew", log(300, 0, {{0, 0}, {1, 10}, {3, 13}}), 2, 1},
      {"the log cut short", log(300, 0, {{0, 0}, {1, 10}}), 2, 0},
      {"entries appended again", log(300, 0, {{0, 0}, {1, 10}, {3, 14}, {3, 15}}), 2, 2},
      {"a prefix compacted, the base without its command", log(300, 2, {{3, 0}, {3, 15}}), 4, 1},
      {"and once more, the base kept whole", log(300, 3, {{3, 15}}), 4, 0},
  };
  for (const std::unique_ptr<Saver>& l : Savers()) {
    if (l->layout.logPosition < 0) continue;
    SCOPED_TRACE(l->name);
    SavedLog saved(l->layout);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(saved.Read(l->Save(step.state)));
      EXPECT_EQ(saved.firstChanged(), step.firstChanged);
      EXPECT_EQ(saved.entriesDecoded(), step.decoded);
    }
  }
}

TEST(SavedLog, BytesThatDoNotDecodeLeaveTheLastRead) {
  labgob::Register<int64_t>();
  for (const std::unique_ptr<Saver>& l : Savers()) {
    SCOPED_TRACE(l->name);
    SavedLog log(l->layout);
    SavedState s{2, 1, 0, 0, 0, {Entry(0, labgob::Any()), Entry(2, labgob::Any(int64_t{5}))}};
    const std::string bytes = l->layout.encode(s);
    EXPECT_FALSE(log.Read(labgob::Rope("\xc1")));
    EXPECT_EQ(log.version(), 0u);
    ASSERT_TRUE(log.Read(labgob::Rope(bytes)));
    EXPECT_FALSE(log.Read(labgob::Rope(bytes.substr(0, bytes.size() - 1))));
    EXPECT_EQ(log.version(), 1u);
    EXPECT_EQ(log.last(), 1);
    EXPECT_TRUE(log.entry(1).Command == labgob::Any(int64_t{5}));
  }
}

// A layout whose first read disagrees with its own whole decode is read whole from then on.
TEST(SavedLog, ALayoutNotWhatItSaysIsReadWhole) {
  labgob::Register<int64_t>();
  const raftapi::StateLayout newestFirst{EncodeNewestFirst, DecodeNewestFirst, 1};
  SavedLog log(newestFirst);
  SavedState s{1, -1, 0, 0, 0, {Entry(0, labgob::Any()), Entry(1, labgob::Any(int64_t{10}))}};
  for (int64_t c = 11; c < 15; ++c) {
    ASSERT_TRUE(log.Read(labgob::Rope(EncodeNewestFirst(s))));
    ASSERT_EQ(log.last(), static_cast<int64_t>(s.log.size()) - 1);
    for (int64_t i = 0; i <= log.last(); ++i)
      EXPECT_TRUE(Same(log.entry(i), s.log[static_cast<size_t>(i)])) << i;
    s.log.emplace_back(1, labgob::Any(c));
  }
}

}  // namespace
}  // namespace raftbench
