#include "labgob/encoded_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "labgob/labgob.h"

namespace encoded_list_test {

// An element that keeps its encoded bytes once sealed, as log entries do.
struct Item {
  int64_t Term = 0;
  std::string Body;
  labgob::EncodeCache<std::pair<int64_t, std::string>> labgob_cache;
  std::pair<int64_t, std::string> labgob_cache_key() const { return {Term, Body}; }
};
BOOST_DESCRIBE_STRUCT(Item, (), (Term, Body))

struct NeverRegistered {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(NeverRegistered, (), (X))

}  // namespace encoded_list_test

namespace {

using encoded_list_test::Item;

// Element i: every other one sealed (its kept bytes are copied), the others encoded when
// added; bodies of several lengths, one in 300 long enough to outgrow a small buffer.
Item MakeItem(size_t i) {
  Item v{static_cast<int64_t>(i / 7),
         std::string(i % 300 == 299 ? 5000 : i % 40, static_cast<char>('a' + i % 26))};
  if (i % 2 == 0) labgob::Seal(v);
  return v;
}

// The state a peer saves: a value before the list, the list, a value after it.
template <class List>
labgob::Rope Save(const List& list) {
  labgob::RopeEncoder e;
  EXPECT_FALSE(e.Encode(int64_t{7}));
  EXPECT_FALSE(e.Encode(list));
  EXPECT_FALSE(e.Encode(int64_t{-3}));
  return e.Finish();
}

// What a fresh encoder writes for the same values.
std::string Want(const std::vector<Item>& items) {
  std::string out;
  labgob::LabEncoder e(&out);
  EXPECT_FALSE(e.Encode(int64_t{7}));
  EXPECT_FALSE(e.Encode(items));
  EXPECT_FALSE(e.Encode(int64_t{-3}));
  return out;
}

// Every change of the list keeps its rope equal to a fresh encoding of its elements, and a
// rope taken earlier keeps its bytes whatever the list does afterwards (the buffer's bytes are
// shared, so writing over them would change saved state).
TEST(EncodedList, RopeIsTheFreshEncodingAfterEveryChange) {
  enum Kind { kPush, kTruncate, kDropFront, kClear, kAssign };
  struct Op {
    Kind kind;
    size_t n;  // elements pushed or assigned, kept by kTruncate, dropped by kDropFront
  };
  const struct {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      {"appends, across buffer growth", {{kPush, 3}, {kPush, 1}, {kPush, 400}, {kPush, 1}}},
      {"cut at the end, then appends over the cut bytes",
       {{kPush, 20}, {kTruncate, 5}, {kPush, 3}, {kTruncate, 8}, {kPush, 1}, {kTruncate, 0}, {kPush, 2}}},
      {"front dropped, then appends",
       {{kPush, 20}, {kDropFront, 19}, {kPush, 700}, {kDropFront, 701}, {kPush, 1}}},
      {"cut and dropped at elements added before the buffer grew",
       {{kPush, 20}, {kDropFront, 10}, {kPush, 400}, {kTruncate, 5}, {kDropFront, 2}, {kPush, 1}}},
      {"cleared after a cut, then appends", {{kPush, 10}, {kTruncate, 4}, {kClear, 0}, {kPush, 5}}},
      {"assigned (as when state is read back)",
       {{kPush, 3}, {kAssign, 17}, {kPush, 1}, {kAssign, 0}, {kPush, 1}}},
      {"list headers of each size",
       {{kPush, 15}, {kPush, 1}, {kPush, 65519}, {kPush, 1}, {kTruncate, 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    labgob::EncodedList<Item> list;
    std::vector<Item> items;  // what the list should hold
    size_t next = 0;
    std::vector<std::pair<labgob::Rope, std::string>> saved;
    for (size_t k = 0; k < c.ops.size(); ++k) {
      const Op& op = c.ops[k];
      switch (op.kind) {
        case kPush:
          for (size_t i = 0; i < op.n; ++i, ++next) {
            list.push_back(MakeItem(next));
            items.push_back(MakeItem(next));
          }
          break;
        case kTruncate:
          list.truncate(op.n);
          items.resize(op.n);
          break;
        case kDropFront:
          list.erase_front(op.n);
          items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(op.n));
          break;
        case kClear:
          list.clear();
          items.clear();
          break;
        case kAssign: {
          std::vector<Item> fresh;
          for (size_t i = 0; i < op.n; ++i, ++next) fresh.push_back(MakeItem(next));
          items = fresh;
          list.assign(std::move(fresh));
          break;
        }
      }
      ASSERT_EQ(list.size(), items.size()) << "after op " << k;
      labgob::Rope rope = Save(list);
      std::string want = Want(items);
      ASSERT_EQ(rope.size(), want.size()) << "after op " << k;
      ASSERT_TRUE(rope.String() == want) << "after op " << k;
      saved.emplace_back(std::move(rope), std::move(want));
    }
    for (size_t k = 0; k < saved.size(); ++k)
      EXPECT_TRUE(saved[k].first.String() == saved[k].second) << "the rope of op " << k << " changed later";
  }
}

// An element that cannot be encoded (a command of a type never registered) fails the list's
// encoding as long as the list holds it, with the error a fresh encoder gives, and nothing of
// the list is written; once it is gone the list encodes again.
TEST(EncodedList, AnElementThatCannotBeEncodedFailsTheListWhileHeld) {
  labgob::Register<std::string>();
  const labgob::Any good(std::string("ok")), bad(encoded_list_test::NeverRegistered{1});
  std::string fresh_error;
  {
    std::string out;
    labgob::LabEncoder e(&out);
    fresh_error = e.Encode(std::vector<labgob::Any>{good, bad}).message();
    ASSERT_FALSE(fresh_error.empty());
  }
  const struct {
    const char* name;
    std::function<void(labgob::EncodedList<labgob::Any>*)> remove;  // removes every bad element
    std::vector<labgob::Any> left;
  } cases[] = {
      {"cut off the end", [](auto* l) { l->truncate(1); }, {good}},
      {"dropped from the front", [](auto* l) { l->erase_front(2); }, {good}},
      {"cleared", [](auto* l) { l->clear(); }, {}},
      {"replaced", [&](auto* l) { l->assign({good}); }, {good}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    labgob::EncodedList<labgob::Any> list;
    for (const labgob::Any& v : {good, bad, good, bad, good}) list.push_back(v);
    {
      labgob::RopeEncoder e;
      labgob::Error err = e.Encode(list);
      EXPECT_EQ(err.message(), fresh_error);
      EXPECT_TRUE(e.Finish().empty());
    }
    list.truncate(3);  // one bad element left, at index 1
    {
      labgob::RopeEncoder e;
      EXPECT_TRUE(e.Encode(list));
    }
    c.remove(&list);
    labgob::RopeEncoder e;
    ASSERT_FALSE(e.Encode(list));
    std::string want;
    labgob::EncodeToString(c.left, &want);
    EXPECT_EQ(e.Finish().String(), want);
  }
}

}  // namespace
