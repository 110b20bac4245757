// labgob::EncodeCache: the encoded bytes a value keeps, so that encoding it again is a copy.
#ifndef LABGOB_ENCODE_CACHE_H_
#define LABGOB_ENCODE_CACHE_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "labgob/any.h"

namespace labgob {

// Remembers the encoded bytes of one value under a key that identifies the value's contents,
// so that re-encoding an unchanged value is a copy. A type opts in with a member
// `labgob::EncodeCache<K> labgob_cache;` (not described) and an operation
// `K labgob_cache_key() const`. A key may name a part of the value by its address (an Any's
// Identity); the type then also offers `labgob::Any labgob_cache_pin() const` returning that
// part, which the cache holds as long as it keeps the bytes, so the address cannot be reused
// by another value meanwhile. The cache is filled by Seal and by decoding, never by encoding,
// so a value shared read-only between threads is never written. Copies share the kept bytes.
template <class Key>
class EncodeCache {
 public:
  EncodeCache() = default;
  EncodeCache(const EncodeCache& o) : b_(o.b_) { Ref(b_); }
  EncodeCache(EncodeCache&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  EncodeCache& operator=(const EncodeCache& o) {
    Ref(o.b_);
    Unref(b_);
    b_ = o.b_;
    return *this;
  }
  EncodeCache& operator=(EncodeCache&& o) noexcept {
    if (this != &o) {
      Unref(b_);
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  ~EncodeCache() { Unref(b_); }

  // The bytes kept under a key equal to `key`, if any.
  std::optional<std::string_view> Find(const Key& key) const {
    if (b_ == nullptr || !(b_->key == key)) return std::nullopt;
    return std::string_view(b_->bytes(), b_->size);
  }
  // Keeps `bytes` under `key` (and holds `pin`), replacing what was kept.
  void Store(const Key& key, std::string_view bytes, Any pin = Any()) {
    void* mem = ::operator new(sizeof(Block) + bytes.size());
    Block* b = new (mem) Block{{1}, bytes.size(), key, std::move(pin)};
    if (!bytes.empty()) std::memcpy(b->bytes(), bytes.data(), bytes.size());
    Unref(b_);
    b_ = b;
  }
  bool IsZero() const { return true; }  // never part of a value's contents

 private:
  // One allocation: the header, then the bytes.
  struct Block {
    std::atomic<int64_t> refs;
    size_t size;
    Key key;
    Any pin;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  };
  static void Ref(Block* b) {
    if (b != nullptr) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void Unref(Block* b) {
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      b->~Block();
      ::operator delete(b);
    }
  }

  Block* b_ = nullptr;
};

template <class T>
concept Cacheable = requires(const T& t) {
  t.labgob_cache_key();
  t.labgob_cache.Find(t.labgob_cache_key());
};

}  // namespace labgob

#endif  // LABGOB_ENCODE_CACHE_H_
