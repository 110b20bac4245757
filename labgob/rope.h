// labgob::Rope: a byte sequence held as shared, immutable pieces, so that a long encoding
// whose parts are kept elsewhere (the encoded entries of a log) can be handed on without being
// copied. Its bytes are made contiguous only when they are read (String).
#ifndef LABGOB_ROPE_H_
#define LABGOB_ROPE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace labgob {

// A value: copies share the pieces, and nothing changes a piece's bytes while a rope holds
// it. Not synchronised; a rope shared between threads is read-only.
class Rope {
 public:
  Rope() = default;
  // One piece holding s.
  explicit Rope(std::string s) { Append(std::move(s)); }

  // Appends s as a piece of its own (nothing for an empty s).
  void Append(std::string s);
  // Appends bytes that owner keeps alive. The caller promises that those bytes never change
  // as long as owner lives.
  void Append(std::shared_ptr<const void> owner, std::string_view bytes);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes, contiguous.
  std::string String() const;
  // The n bytes from `at` on, contiguous: a view into the piece that holds them all, else a
  // copy in *scratch (valid while both live). REQUIRES: at + n <= size().
  std::string_view View(size_t at, size_t n, std::string* scratch) const;
  // The length of the longest common prefix of this rope's bytes from `at` on and o's from
  // `oAt` on, at most n. Where both ropes hold bytes at one address (a piece they share, or
  // pieces cut from one buffer) those are the same bytes, since neither changed while the
  // earlier rope held them: they are counted without being read.
  size_t CommonPrefix(size_t at, const Rope& o, size_t oAt, size_t n) const;

 private:
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };
  // The piece that holds byte *at, *at made an offset in it (pieces_.size() past the end).
  size_t locate(size_t* at) const;

  // Room for the pieces of a typical saved state (the values around a shared list), made at
  // the first: a rope then allocates its list once.
  static constexpr size_t kPiecesReserved = 4;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

}  // namespace labgob

#endif  // LABGOB_ROPE_H_
