#include "labgob/rope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace labgob {
namespace {

// text cut into pieces of the given lengths (the last one takes the rest), each a copy.
Rope Cut(const std::string& text, const std::vector<size_t>& lengths) {
  Rope r;
  size_t at = 0;
  for (size_t n : lengths) {
    r.Append(text.substr(at, n));
    at += n;
  }
  r.Append(text.substr(at));
  return r;
}

size_t Naive(const std::string& a, size_t at, const std::string& b, size_t bAt, size_t n) {
  size_t c = 0;
  while (c < n && at + c < a.size() && bAt + c < b.size() && a[at + c] == b[bAt + c]) ++c;
  return c;
}

TEST(Rope, CommonPrefixAndViewWhereverThePiecesAreCut) {
  const std::string a(1000, 'x');
  std::string b = a;
  b[700] = 'y';
  const std::vector<std::vector<size_t>> cuts = {{}, {1}, {300, 300}, {699, 2}, {256, 256, 256}};
  const struct {
    size_t at, bAt, n;
  } ranges[] = {{0, 0, 1000}, {0, 0, 700}, {10, 10, 2000}, {5, 0, 995}, {701, 701, 299}, {0, 1, 999}};
  for (const auto& ca : cuts) {
    for (const auto& cb : cuts) {
      const Rope ra = Cut(a, ca), rb = Cut(b, cb);
      for (const auto& r : ranges) {
        EXPECT_EQ(ra.CommonPrefix(r.at, rb, r.bAt, r.n), Naive(a, r.at, b, r.bAt, r.n))
            << r.at << " " << r.bAt << " " << r.n;
      }
      std::string scratch;
      EXPECT_EQ(rb.View(650, 100, &scratch), b.substr(650, 100));
      EXPECT_EQ(rb.View(0, 1000, &scratch), b);
    }
  }
}

// Two ropes cut from one buffer at different places, as a list's bytes are saved before and
// after it grows and drops its front.
TEST(Rope, PiecesCutFromOneBuffer) {
  auto buf = std::make_shared<std::string>(std::string(64, 'a') + std::string(64, 'b'));
  Rope before, after;
  before.Append(buf, std::string_view(*buf).substr(0, 64));
  after.Append("head");
  after.Append(buf, std::string_view(*buf).substr(32, 96));
  EXPECT_EQ(after.CommonPrefix(4, before, 32, 1000), 32u);
  EXPECT_EQ(after.CommonPrefix(4, before, 0, 1000), 32u);  // other addresses, bytes alike
  EXPECT_EQ(after.CommonPrefix(36, before, 0, 1000), 0u);
  EXPECT_EQ(after.CommonPrefix(0, before, 0, 1000), 0u);
  std::string scratch;
  EXPECT_EQ(after.View(4, 10, &scratch).data(), buf->data() + 32);  // no copy within one piece
}

}  // namespace
}  // namespace labgob
