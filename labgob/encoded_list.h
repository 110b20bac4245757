// labgob::EncodedList: a list that keeps its elements' encoded bytes beside them, in one buffer
// that a rope can share (labgob::RopeEncoder), so that encoding the list again after a change
// costs what changed, not the list's length.
#ifndef LABGOB_ENCODED_LIST_H_
#define LABGOB_ENCODED_LIST_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "labgob/encode_cache.h"
#include "labgob/internal/encode.h"
#include "labgob/msgpack.h"
#include "labgob/rope.h"

namespace labgob {

// The encoded elements of one list, in order, in one buffer. Bytes once written to the buffer
// never change: new elements go after everything ever written, so a rope may share the live
// bytes while elements are appended. Removing elements only moves the ends of the live range.
// The live bytes move to a new buffer, twice their size, when the buffer is full or when the
// end has moved back (the bytes beyond it may still be shared): so appending costs a constant
// per byte overall, and the first append after a cut at the end copies the live bytes once.
// Not synchronised: its owner changes it, under whatever lock guards the list.
class ListBytes {
 public:
  ListBytes() = default;
  ListBytes(const ListBytes&) = delete;
  ListBytes& operator=(const ListBytes&) = delete;

  // Appends one element's bytes (never empty: every encoded value has at least one).
  void Append(std::string_view bytes);
  // Appends an element that could not be encoded; the list's encoding fails with err while
  // the element is held.
  void AppendFailed(Error err);
  // Keeps the first n elements. REQUIRES: n <= size().
  void Truncate(size_t n);
  // Drops the first n elements. REQUIRES: n <= size().
  void DropFront(size_t n);
  void Clear();

  size_t size() const { return ends_.size(); }
  // The error of an element that could not be encoded, if the list holds one.
  Error error() const { return failed_ > 0 ? error_ : Error(); }
  // Appends the elements' bytes (without the list's header) to *rope, shared.
  void ShareInto(Rope* rope) const;

 private:
  static constexpr size_t kMinCapacity = 4096;

  size_t liveEnd() const { return ends_.empty() ? begin_ : ends_.back(); }
  size_t length(size_t i) const { return ends_[i] - (i == 0 ? begin_ : ends_[i - 1]); }
  // Counts the failed elements among [from, to) out of failed_.
  void forget(size_t from, size_t to);
  // Moves the live bytes to a new buffer with room for n more.
  void grow(size_t n);

  std::shared_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t filled_ = 0;         // bytes written to buf_, which never change again
  size_t begin_ = 0;          // offset of the first element's bytes
  std::vector<size_t> ends_;  // offset just past each element's bytes
  size_t failed_ = 0;         // elements held that could not be encoded (no bytes)
  Error error_;               // the last such element's error
};

// A std::vector<T> with its elements' encoded bytes (ListBytes). An element is encoded once,
// when it is added (with the bytes it keeps, for a type with an EncodeCache); a RopeEncoder
// then writes the list as the codec writes a std::vector<T>, sharing those bytes. Elements
// are read-only once added. Not synchronised.
template <class T>
class EncodedList {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  EncodedList() = default;
  EncodedList(const EncodedList&) = delete;
  EncodedList& operator=(const EncodedList&) = delete;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const std::vector<T>& items() const { return items_; }
  const ListBytes& bytes() const { return bytes_; }

  void push_back(T v) {
    add(v);
    items_.push_back(std::move(v));
  }
  // Keeps the first n elements. REQUIRES: n <= size().
  void truncate(size_t n) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(n), items_.end());
    bytes_.Truncate(n);
  }
  // Drops the first n elements. REQUIRES: n <= size().
  void erase_front(size_t n) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_.DropFront(n);
  }
  void clear() {
    items_.clear();
    bytes_.Clear();
  }
  void assign(std::vector<T> items) {
    clear();
    for (const T& v : items) add(v);
    items_ = std::move(items);
  }

 private:
  void add(const T& v) {
    if constexpr (Cacheable<T>) {
      if (std::optional<std::string_view> kept = v.labgob_cache.Find(v.labgob_cache_key())) {
        bytes_.Append(*kept);
        return;
      }
    }
    std::string out;
    msgpack::Writer w(&out);
    if (Error err = internal::EncodeValue(w, v)) {
      bytes_.AppendFailed(std::move(err));
    } else {
      bytes_.Append(out);
    }
  }

  std::vector<T> items_;
  ListBytes bytes_;
};

}  // namespace labgob

#endif  // LABGOB_ENCODED_LIST_H_
