/*
 * Joins byte runs by storing views beside their owners, copying bytes only in String or when a
 * View spans pieces. An offset goes through locate first, and View and CommonPrefix then walk
 * forward from that piece.
 */
#include "labgob/rope.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace labgob {

void Rope::Append(std::string s) {
  if (s.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(s));
  // Taken after the move: a short string may keep its characters inside the object, so an earlier
  // view could dangle.
  std::string_view bytes(*owner);
  Append(std::move(owner), bytes);
}

void Rope::Append(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (pieces_.empty()) pieces_.reserve(kPiecesReserved);
  pieces_.push_back(Piece{std::move(owner), bytes});
}

std::string Rope::String() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.append(p.bytes);
  return out;
}

size_t Rope::locate(size_t* at) const {
  // A boundary offset belongs to the later piece: with pieces of 300 and 300 bytes, 300 gives
  // piece 1, offset 0.
  size_t i = 0;
  while (i < pieces_.size() && *at >= pieces_[i].bytes.size()) *at -= pieces_[i++].bytes.size();
  return i;
}

std::string_view Rope::View(size_t at, size_t n, std::string* scratch) const {
  // Must precede locate: at == size() leaves no piece to index.
  if (n == 0) return {};
  size_t i = locate(&at);
  if (at + n <= pieces_[i].bytes.size()) return pieces_[i].bytes.substr(at, n);
  scratch->clear();
  scratch->reserve(n);
  for (; scratch->size() < n; ++i, at = 0) {
    scratch->append(pieces_[i].bytes.substr(at, n - scratch->size()));
  }
  return *scratch;
}

size_t Rope::CommonPrefix(size_t at, const Rope& o, size_t oAt, size_t n) const {
  size_t i = locate(&at), j = o.locate(&oAt);
  size_t same = 0;
  while (same < n && i < pieces_.size() && j < o.pieces_.size()) {
    const std::string_view a = pieces_[i].bytes.substr(at), b = o.pieces_[j].bytes.substr(oAt);
    const size_t m = std::min({a.size(), b.size(), n - same});
    size_t c = 0;
    if (a.data() == b.data()) {
      c = m;
    } else {
      // If byte 700 differs, chunks stop at 512 and the byte loop finds it.
      constexpr size_t kChunk = 256;
      while (c + kChunk <= m && std::memcmp(a.data() + c, b.data() + c, kChunk) == 0) c += kChunk;
      while (c < m && a[c] == b[c]) ++c;
    }
    same += c;
    if (c < m) break;
    // A full match finishes a piece on either side or reaches n.
    at += m;
    oAt += m;
    if (at == pieces_[i].bytes.size()) {
      ++i;
      at = 0;
    }
    if (oAt == o.pieces_[j].bytes.size()) {
      ++j;
      oAt = 0;
    }
  }
  return same;
}

}  // namespace labgob
