#include "labgob/labgob.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "labgob/codec_testing.h"

// Test records live in a named namespace so that the type names in the check lines are stable.
namespace labgob_test {

struct Inner {
  int64_t X = 0;
  std::string S;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (X, S))

enum class Color : int16_t { kNone = 0, kRed = 3, kBlue = -200 };

// One field of every kind the codec carries.
struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::vector<Inner> L;
  std::vector<std::vector<int64_t>> LL;
  std::map<std::string, int> M;
  std::map<int64_t, Inner> MI;
  std::shared_ptr<Inner> P;
  Inner R;
  labgob::Any C;
  Color E = Color::kNone;
};
BOOST_DESCRIBE_STRUCT(AllKinds, (),
                      (B, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, S, Bytes, L, LL, M, MI, P, R, C, E))

// Three versions of one record, to show that fields are matched by name.
struct V1 {
  int64_t A = 0;
  std::string B;
  std::vector<Inner> C;
  int64_t D = 0;
};
BOOST_DESCRIBE_STRUCT(V1, (), (A, B, C, D))
struct V2 {  // other order, B and C missing
  int64_t D = 0;
  int64_t A = 0;
};
BOOST_DESCRIBE_STRUCT(V2, (), (D, A))
struct V3 {  // an extra field E
  std::vector<Inner> C;
  std::string B;
  int64_t E = 0;
  int64_t A = 0;
  int64_t D = 0;
};
BOOST_DESCRIBE_STRUCT(V3, (), (C, B, E, A, D))

struct Unregistered {
  int64_t Y = 0;
};
BOOST_DESCRIBE_STRUCT(Unregistered, (), (Y))

struct Wrapper {  // registered, holding an Any
  labgob::Any Inside;
};
BOOST_DESCRIBE_STRUCT(Wrapper, (), (Inside))

struct LowerCase {
  int64_t Good = 0;
  int64_t bad = 0;
  std::string worse;
};
BOOST_DESCRIBE_STRUCT(LowerCase, (), (Good, bad, worse))

struct HoldsLowerCase {
  std::vector<LowerCase> Items;
};
BOOST_DESCRIBE_STRUCT(HoldsLowerCase, (), (Items))

struct RegisteredLowerCase {
  int64_t x = 0;
};
BOOST_DESCRIBE_STRUCT(RegisteredLowerCase, (), (x))

struct Reply {
  std::string Err;
  int64_t Value = 0;
  Inner Nested;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (Err, Value, Nested))

// A value that keeps its encoded bytes, keyed by its contents' identity.
struct Cached {
  int64_t Term = 0;
  std::string Body;
  labgob::EncodeCache<std::pair<int64_t, std::string>> labgob_cache;
  std::pair<int64_t, std::string> labgob_cache_key() const { return {Term, Body}; }
};
BOOST_DESCRIBE_STRUCT(Cached, (), (Term, Body))

struct HoldsCached {
  int64_t N = 0;
  Cached Item;
};
BOOST_DESCRIBE_STRUCT(HoldsCached, (), (N, Item))

}  // namespace labgob_test

namespace {

using namespace labgob_test;

using labgob::test::DecodeFrom;
using labgob::test::Encode;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Runs fn with fresh check state and returns what it wrote to standard output.
std::string CaptureChecks(const std::function<void()>& fn) {
  labgob::ResetChecksForTesting();
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

AllKinds FullValue() {
  AllKinds v;
  v.B = true;
  v.I8 = -128;
  v.I16 = -30000;
  v.I32 = INT32_MIN;
  v.I64 = INT64_MIN;
  v.U8 = 255;
  v.U16 = 65535;
  v.U32 = UINT32_MAX;
  v.U64 = UINT64_MAX;
  v.F32 = 1.5f;
  v.F64 = -2.25e300;
  v.S = std::string(300, 's');
  v.Bytes = {0, 1, 0xff};
  v.L = {{1, "a"}, {0, ""}, {-70000, std::string(40, 'x')}};
  v.LL = {{}, {1, 2, 3}};
  v.M = {{"k", 7}, {"", -1}};
  v.MI = {{-5, {5, "five"}}};
  v.P = std::make_shared<Inner>(Inner{9, "p"});
  v.R = {1 << 20, "r"};
  v.C = labgob::Any(Inner{42, "c"});
  v.E = Color::kBlue;
  return v;
}

TEST(Labgob, EveryKindRoundTrips) {
  labgob::Register<Inner>();
  AllKinds want = FullValue();
  AllKinds got;
  ASSERT_FALSE(DecodeFrom(Encode(want), &got));
  EXPECT_TRUE(util::DeepEqual(want, got)) << util::GoString(want) << "\n" << util::GoString(got);
  EXPECT_EQ(got.C.As<Inner>().S, "c");
  EXPECT_NE(got.P.get(), want.P.get());

  std::array<int32_t, 3> arr{7, 0, -7}, arr_back{};
  ASSERT_FALSE(DecodeFrom(Encode(arr), &arr_back));
  EXPECT_EQ(arr_back, arr);

  // Integers at every encoded width, both signs, read back exactly.
  for (int64_t x : {int64_t{0}, int64_t{127}, int64_t{128}, int64_t{-32}, int64_t{-33}, int64_t{255},
                    int64_t{256}, int64_t{-129}, int64_t{65536}, int64_t{-32769}, int64_t{1} << 32,
                    -(int64_t{1} << 31) - 1, INT64_MAX, INT64_MIN}) {
    int64_t y = 0;
    ASSERT_FALSE(DecodeFrom(Encode(x), &y)) << x;
    EXPECT_EQ(y, x);
  }
}

TEST(Labgob, ZeroFieldsAreLeftOut) {
  const struct {
    V1 value;
    std::string hex;
  } cases[] = {
      {{}, "80"},                                 // empty map
      {{1, "", {}, 0}, "81a14101"},               // {"A": 1}
      {{0, "hi", {}, -1}, "82a142a26869a144ff"},  // {"B": "hi", "D": -1}
      {{0, "", {{}}, 0}, "81a1439180"},           // {"C": [{}]}: a zero element is kept
      {{300, "", {}, 0}, "81a141cd012c"},         // 300 takes a 16-bit integer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Encode(c.value)), c.hex) << util::GoString(c.value);
  }
  // An all-zero record is one byte however many fields it has.
  EXPECT_EQ(Encode(AllKinds{}).size(), 1u);
}

TEST(Labgob, FieldsAreMatchedByName) {
  V1 v1{5, "bee", {{1, "i"}}, 6};
  std::string bytes = Encode(v1);

  V2 v2;
  ASSERT_FALSE(DecodeFrom(bytes, &v2));  // B and C (a list of records) are skipped
  EXPECT_EQ(v2.A, 5);
  EXPECT_EQ(v2.D, 6);

  V3 v3;
  ASSERT_FALSE(DecodeFrom(bytes, &v3));
  EXPECT_EQ(v3.A, 5);
  EXPECT_EQ(v3.B, "bee");
  ASSERT_EQ(v3.C.size(), 1u);
  EXPECT_EQ(v3.C[0].S, "i");
  EXPECT_EQ(v3.D, 6);
  EXPECT_EQ(v3.E, 0);  // not in the bytes: left as it was
}

TEST(Labgob, WrongKindsAreErrors) {
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"\x81\xa1"
       "A"
       "\xa1x",
       "string into an integer field"},
      {"\x81\xa1"
       "B"
       "\x01",
       "integer into a string field"},
      {"\x81\xa1"
       "C"
       "\x01",
       "integer into a list field"},
      {"\x81\xa1"
       "C"
       "\x91\x01",
       "integer into a record element"},
      {"\x81\x01\x02", "a map key that is not a string"},
      {"\x91\x01", "a list where a record belongs"},
  };
  for (const auto& c : cases) {
    V1 v;
    EXPECT_TRUE(DecodeFrom(c.bytes, &v)) << c.why;
  }
}

TEST(Labgob, AnyValues) {
  labgob::Register<Inner>();
  labgob::Register<Wrapper>();

  // A registered type travels as [name, value]; an empty Any as nil.
  std::string bytes = Encode(labgob::Any(Inner{1, ""}));
  EXPECT_EQ(Hex(bytes), Hex(std::string("\x92\xb2") + "labgob_test::Inner" + "\x81\xa1X\x01"));
  labgob::Any back;
  ASSERT_FALSE(DecodeFrom(bytes, &back));
  EXPECT_TRUE(back.Is<Inner>());
  EXPECT_EQ(back, labgob::Any(Inner{1, ""}));
  ASSERT_FALSE(DecodeFrom(Encode(labgob::Any()), &back));
  EXPECT_FALSE(back.HasValue());

  // An unregistered type is an error value, at the top and nested inside a registered one.
  const labgob::Any unregistered[] = {labgob::Any(Unregistered{3}), labgob::Any(Wrapper{Unregistered{3}})};
  for (const auto& a : unregistered) {
    std::string out;
    labgob::Error err = labgob::EncodeToString(a, &out);
    ASSERT_TRUE(err) << a.TypeName();
    EXPECT_EQ(err.message(), "gob: type not registered for interface: labgob_test::Unregistered");
  }

  // A name nobody registered is a decoding error.
  labgob::Any a;
  labgob::Error err = DecodeFrom(std::string("\x92\xa4Nope\x80"), &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "labgob: gob: name not registered for interface: \"Nope\"");

  // EncodeValue writes the held value itself, not the [name, value] pair.
  std::string raw;
  labgob::LabEncoder e(&raw);
  ASSERT_FALSE(e.EncodeValue(labgob::Any(Inner{1, ""})));
  EXPECT_EQ(Hex(raw), "81a15801");
  EXPECT_TRUE(e.EncodeValue(labgob::Any(Wrapper{Unregistered{1}})));
  EXPECT_TRUE(e.EncodeValue(labgob::Any()));
}

TEST(Labgob, SeveralValuesPerEncoder) {
  std::string bytes;
  labgob::LabEncoder e(&bytes);
  ASSERT_FALSE(e.Encode(int64_t{7}));
  ASSERT_FALSE(e.Encode(int64_t{-1}));
  ASSERT_FALSE(e.Encode(std::vector<Inner>{{1, "one"}, {2, "two"}}));
  ASSERT_FALSE(e.Encode(std::string("tail")));

  labgob::LabDecoder d(bytes);
  int64_t a = 0, b = 0;
  std::vector<Inner> list;
  std::string s;
  ASSERT_FALSE(d.Decode(&a));
  ASSERT_FALSE(d.Decode(&b));
  ASSERT_FALSE(d.Decode(&list));
  ASSERT_FALSE(d.Decode(&s));
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, -1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].S, "two");
  EXPECT_EQ(s, "tail");
  int64_t more = 0;
  labgob::Error err = d.Decode(&more);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "EOF");
}

TEST(Labgob, BadInputIsAnError) {
  labgob::Register<Inner>();
  // Every prefix of a valid encoding fails cleanly.
  std::string bytes = Encode(FullValue());
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    AllKinds got;
    EXPECT_TRUE(DecodeFrom(std::string_view(bytes).substr(0, cut), &got)) << cut;
  }

  // 200 nested one-element lists as the value of a field nobody knows (skipped), and 200
  // records nested through their Any fields (decoded).
  std::string deep = "\x81\xa1Z" + std::string(200, '\x91') + "\x01";
  labgob::Register<Wrapper>();
  auto nested_wrappers = [](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += std::string("\x92\xb4") + "labgob_test::Wrapper" + "\x81\xa6" + "Inside";
    return b + "\xc0";
  };
  labgob::Any any;
  EXPECT_FALSE(DecodeFrom(nested_wrappers(10), &any));
  EXPECT_TRUE(DecodeFrom(nested_wrappers(200), &any));
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"\xdd\xff\xff\xff\xff", "a list claiming 4G elements"},
      {"\xdb\xff\xff\xff\xf0xyz", "a string claiming 4G bytes"},
      {"\xdf\x7f\xff\xff\xff", "a map claiming 2G entries"},
      {deep, "nesting deeper than the limit"},
      {"\xc1", "a byte that is no value"},
      {"\x81\xa1L\xd9", "a string header cut short"},
  };
  for (const auto& c : cases) {
    AllKinds got;
    std::vector<std::vector<int64_t>> nested;
    EXPECT_TRUE(DecodeFrom(c.bytes, &got)) << c.why;
    EXPECT_TRUE(DecodeFrom(c.bytes, &nested)) << c.why;
  }

  // Values that do not fit the destination's type.
  int8_t i8 = 0;
  EXPECT_TRUE(DecodeFrom(Encode(int64_t{128}), &i8));
  uint32_t u32 = 0;
  EXPECT_TRUE(DecodeFrom(Encode(int64_t{-1}), &u32));
  EXPECT_TRUE(DecodeFrom(Encode(uint64_t{1} << 32), &u32));
  int64_t i64 = 0;
  EXPECT_TRUE(DecodeFrom(Encode(UINT64_MAX), &i64));
  float f = 0;
  EXPECT_TRUE(DecodeFrom(Encode(1e300), &f));
  ASSERT_FALSE(DecodeFrom(Encode(INFINITY), &f));  // infinities do fit
  EXPECT_TRUE(std::isinf(f));
  std::array<int32_t, 3> arr{};
  EXPECT_TRUE(DecodeFrom(Encode(std::vector<int32_t>{1, 2}), &arr));
}

TEST(Labgob, LowerCaseFieldsAreReportedOncePerType) {
  const std::string line1 =
      "labgob error: lower-case field bad of labgob_test::LowerCase in RPC or persist/snapshot will break "
      "your Raft\n";
  const std::string line2 =
      "labgob error: lower-case field worse of labgob_test::LowerCase in RPC or persist/snapshot will break "
      "your "
      "Raft\n";
  std::string out = CaptureChecks([] {
    for (int i = 0; i < 3; ++i) Encode(LowerCase{1, 2, "3"});
    LowerCase back;
    DecodeFrom(Encode(LowerCase{}), &back);
  });
  EXPECT_EQ(out, line1 + line2);
  EXPECT_EQ(labgob::ErrorCount(), 2);

  // Only exported fields travel.
  LowerCase back;
  ASSERT_FALSE(DecodeFrom(Encode(LowerCase{1, 2, "3"}), &back));
  EXPECT_EQ(back.Good, 1);
  EXPECT_EQ(back.bad, 0);
  EXPECT_EQ(back.worse, "");

  // A record reached through a list of another record is examined too.
  out = CaptureChecks([] { Encode(HoldsLowerCase{}); });
  EXPECT_EQ(out, line1 + line2);

  // Registration runs the check.
  out = CaptureChecks([] { labgob::Register<RegisteredLowerCase>(); });
  EXPECT_EQ(
      out,
      "labgob error: lower-case field x of labgob_test::RegisteredLowerCase in RPC or persist/snapshot will "
      "break your Raft\n");
  EXPECT_EQ(labgob::ErrorCount(), 1);
}

TEST(Labgob, NonDefaultDestinationWarning) {
  const std::string warning = "labgob warning: Decoding into a non-default variable/field Err may not work\n";
  const std::string bytes = Encode(Reply{"OK", 3, {}});

  // Warned once per process, naming the field; later non-default destinations only count.
  std::string out = CaptureChecks([&] {
    for (int i = 0; i < 3; ++i) {
      Reply dst{"OK", 0, {}};
      DecodeFrom(bytes, &dst);
    }
  });
  EXPECT_EQ(out, warning);
  EXPECT_EQ(labgob::ErrorCount(), 3);

  const struct {
    const char* name;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"fresh destination",
       [&] {
         Reply dst;
         DecodeFrom(bytes, &dst);
       },
       ""},
      {"only a nested record is non-default",
       [&] {
         Reply dst;
         dst.Nested.X = 5;
         DecodeFrom(bytes, &dst);
       },
       ""},
      {"after a lower-case field was reported",
       [&] {
         Encode(LowerCase{});
         Reply dst{"OK", 0, {}};
         DecodeFrom(bytes, &dst);
       },
       "labgob error: lower-case field bad of labgob_test::LowerCase in RPC or persist/snapshot will break "
       "your "
       "Raft\nlabgob error: lower-case field worse of labgob_test::LowerCase in RPC or persist/snapshot will "
       "break your Raft\n"},
      {"a non-default integer destination is named by its type",
       [&] {
         int64_t x = 4;
         DecodeFrom(Encode(int64_t{1}), &x);
       },
       fmt::format("labgob warning: Decoding into a non-default variable/field {} may not work\n",
                   util::TypeName<int64_t>())},
      {"a second field warns under its own name",
       [&] {
         Reply dst{"", 9, {}};
         DecodeFrom(bytes, &dst);
       },
       "labgob warning: Decoding into a non-default variable/field Value may not work\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureChecks(c.fn), c.want) << c.name;
  }
}

TEST(Labgob, EncodeCacheReusesBytesOfUnchangedValues) {
  Cached v{3, "body"};
  const std::string fresh = Encode(v);
  labgob::Seal(v);
  ASSERT_TRUE(v.labgob_cache.Find(v.labgob_cache_key()).has_value());
  EXPECT_EQ(Encode(v), fresh);

  // A decoded value keeps the bytes it came from.
  std::vector<Cached> list;
  ASSERT_FALSE(DecodeFrom(Encode(std::vector<Cached>{v, {4, "x"}}), &list));
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[1].labgob_cache.Find(list[1].labgob_cache_key()).has_value());
  EXPECT_EQ(Encode(list[1]), Encode(Cached{4, "x"}));

  // A change of what the key covers encodes the new contents, not the kept bytes.
  list[1].Term = 5;
  Cached back;
  ASSERT_FALSE(DecodeFrom(Encode(list[1]), &back));
  EXPECT_EQ(back.Term, 5);
  EXPECT_EQ(back.Body, "x");
  EXPECT_EQ(Encode(list[1]), Encode(Cached{5, "x"}));
}

// A field absent from the bytes keeps the destination's old value, so bytes kept from such a
// decoding would describe less than the value holds; re-encoding must still carry all of it.
TEST(Labgob, DecodingIntoAFilledDestinationKeepsNoPartialBytes) {
  const std::string term_only = Encode(Cached{5, ""});
  std::string top, nested;
  CaptureChecks([&] {
    Cached dst{3, "old"};
    ASSERT_FALSE(DecodeFrom(term_only, &dst));
    EXPECT_EQ(dst.Body, "old");
    top = Encode(dst);

    HoldsCached holder{1, {3, "old"}};
    ASSERT_FALSE(DecodeFrom(Encode(HoldsCached{2, {5, ""}}), &holder));
    nested = Encode(holder);
  });
  EXPECT_EQ(Hex(top), Hex(Encode(Cached{5, "old"})));
  EXPECT_EQ(Hex(nested), Hex(Encode(HoldsCached{2, {5, "old"}})));
}

}  // namespace
