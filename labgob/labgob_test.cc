#include "labgob/labgob.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
  int64_t X = 0;
  std::string S;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (X, S))

struct Rec {
  int64_t A = 0;
  bool B = false;
  uint64_t U = 0;
  std::string S;
  std::vector<Inner> L;
  std::map<std::string, int> M;
  std::shared_ptr<Inner> P;
  labgob::Any C;
};
BOOST_DESCRIBE_STRUCT(Rec, (), (A, B, U, S, L, M, P, C))

TEST(Labgob, RoundTrip) {
  labgob::Register<Inner>();
  Rec r{-5, true, 1ull << 40, "hello", {{1, "a"}, {300, ""}}, {{"k", 7}}, std::make_shared<Inner>(Inner{9, "p"}),
        labgob::Any(Inner{42, "c"})};
  std::string bytes;
  labgob::LabEncoder e(&bytes);
  ASSERT_FALSE(e.Encode(r));
  ASSERT_FALSE(e.Encode(int64_t{77}));
  labgob::LabDecoder d(bytes);
  Rec got;
  ASSERT_FALSE(d.Decode(&got));
  int64_t n = 0;
  ASSERT_FALSE(d.Decode(&n));
  EXPECT_EQ(n, 77);
  EXPECT_TRUE(util::DeepEqual(r, got));
  EXPECT_EQ(got.C.As<Inner>().X, 42);
  EXPECT_TRUE(d.Decode(&n));  // nothing left
}

TEST(Labgob, TruncatedInputIsAnError) {
  Rec r{1, false, 0, std::string(100, 'x'), {{1, "a"}}, {}, nullptr, {}};
  std::string bytes;
  ASSERT_FALSE(labgob::EncodeToString(r, &bytes));
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    labgob::LabDecoder d(std::string_view(bytes).substr(0, cut));
    Rec got;
    EXPECT_TRUE(d.Decode(&got)) << cut;
  }
}

}  // namespace
