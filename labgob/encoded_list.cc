/*
 * Tracks encoded elements as offsets into one buffer. Cuts move offsets but leave filled_ alone,
 * so Append detects a cut end by comparing the two and calls grow before writing. ShareInto hands
 * out the live range.
 */
#include "labgob/encoded_list.h"

#include <algorithm>
#include <cstring>

namespace labgob {

void ListBytes::Append(std::string_view bytes) {
  if (liveEnd() != filled_ || capacity_ - filled_ < bytes.size()) grow(bytes.size());
  std::memcpy(buf_.get() + filled_, bytes.data(), bytes.size());
  filled_ += bytes.size();
  ends_.push_back(filled_);
}

void ListBytes::AppendFailed(Error err) {
  // No bytes: the element's length of zero marks it (every encoded value has at least one).
  ends_.push_back(liveEnd());
  ++failed_;
  error_ = std::move(err);
}

void ListBytes::forget(size_t from, size_t to) {
  if (failed_ == 0) return;
  for (size_t i = from; i < to; ++i)
    if (length(i) == 0) --failed_;
}

void ListBytes::Truncate(size_t n) {
  forget(n, ends_.size());
  ends_.resize(n);
}

void ListBytes::DropFront(size_t n) {
  if (n == 0) return;
  // Must come first: length(i) needs the old begin_ and ends_.
  forget(0, n);
  begin_ = ends_[n - 1];
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(n));
}

void ListBytes::Clear() {
  ends_.clear();
  // Not 0: liveEnd() then equals filled_, so the next Append can continue in the same buffer.
  begin_ = filled_;
  failed_ = 0;
}

void ListBytes::grow(size_t n) {
  const size_t live = liveEnd() - begin_;
  const size_t capacity = std::max(kMinCapacity, 2 * (live + n));
  std::shared_ptr<char[]> buf(new char[capacity]);
  if (live > 0) std::memcpy(buf.get(), buf_.get() + begin_, live);
  // Rebases on the old begin_, reset below: with begin_ 100, an end of 150 becomes 50.
  for (size_t& e : ends_) e -= begin_;
  buf_ = std::move(buf);
  capacity_ = capacity;
  begin_ = 0;
  filled_ = live;
}

void ListBytes::ShareInto(Rope* rope) const {
  const size_t live = liveEnd() - begin_;
  if (live == 0) return;
  // Shared ownership keeps these bytes alive after grow replaces buf_.
  rope->Append(std::shared_ptr<const void>(buf_, buf_.get()), std::string_view(buf_.get() + begin_, live));
}

}  // namespace labgob
