/*
 * Both Append forms add only non-empty pieces and keep a running total, so String reserves its
 * space once.
 */
#include "labgob/rope.h"

#include <utility>

namespace labgob {

void Rope::Append(std::string s) {
  if (s.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(s));
  // Views the shared string, whose bytes stay put when owner is moved.
  std::string_view bytes(*owner);
  Append(std::move(owner), bytes);
}

void Rope::Append(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  pieces_.push_back(Piece{std::move(owner), bytes});
}

std::string Rope::String() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.append(p.bytes);
  return out;
}

}  // namespace labgob
