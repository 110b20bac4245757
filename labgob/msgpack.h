// The byte form of labgob values: MessagePack. Writer appends to a string; Reader reads a
// byte range with bounds checks and a nesting limit, and never reads outside it.
#ifndef LABGOB_MSGPACK_H_
#define LABGOB_MSGPACK_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace labgob {

// An error value: empty means success. Prints (fmt "{}") as its message.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  std::string String() const { return message_; }

 private:
  std::string message_;
};

namespace msgpack {

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Nil() { out_->push_back(static_cast<char>(0xc0)); }
  void Bool(bool b) { out_->push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }
  void Uint(uint64_t v) {
    if (v < 0x80) {
      out_->push_back(static_cast<char>(v));
    } else if (v <= 0xff) {
      Byte(0xcc);
      Byte(static_cast<uint8_t>(v));
    } else if (v <= 0xffff) {
      Byte(0xcd);
      Be(v, 2);
    } else if (v <= 0xffffffffULL) {
      Byte(0xce);
      Be(v, 4);
    } else {
      Byte(0xcf);
      Be(v, 8);
    }
  }
  void Int(int64_t v) {
    if (v >= 0) return Uint(static_cast<uint64_t>(v));
    if (v >= -32) {
      out_->push_back(static_cast<char>(static_cast<int8_t>(v)));
    } else if (v >= INT8_MIN) {
      Byte(0xd0);
      Be(static_cast<uint64_t>(v), 1);
    } else if (v >= INT16_MIN) {
      Byte(0xd1);
      Be(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN) {
      Byte(0xd2);
      Be(static_cast<uint64_t>(v), 4);
    } else {
      Byte(0xd3);
      Be(static_cast<uint64_t>(v), 8);
    }
  }
  void Double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Byte(0xcb);
    Be(bits, 8);
  }
  void Str(std::string_view s) {
    size_t n = s.size();
    if (n < 32) {  // the common case (field names, keys): header and bytes in one append
      char buf[32];
      buf[0] = static_cast<char>(0xa0 | n);
      std::memcpy(buf + 1, s.data(), n);
      out_->append(buf, n + 1);
      return;
    } else if (n <= 0xff) {
      Byte(0xd9);
      Byte(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      Byte(0xda);
      Be(n, 2);
    } else {
      Byte(0xdb);
      Be(n, 4);
    }
    out_->append(s);
  }
  void ArrayHeader(size_t n) { Header(n, 0x90, 0xdc, 0xdd); }
  void MapHeader(size_t n) { Header(n, 0x80, 0xde, 0xdf); }
  void Raw(std::string_view bytes) { out_->append(bytes); }
  // Makes room for n more bytes.
  void Reserve(size_t n) {
    if (out_->capacity() - out_->size() < n) out_->reserve(std::max(out_->size() + n, 2 * out_->capacity()));
  }

  // A map header whose count is filled in later by PatchMapHeader (at most 65535 entries).
  // The patched header is the shortest form for the final count, as MapHeader writes it.
  size_t ReserveMapHeader(size_t max_entries) {
    size_t at = out_->size();
    if (max_entries < 16) {
      Byte(0x80);
    } else {
      Byte(0xde);
      Be(0, 2);
    }
    return at;
  }
  void PatchMapHeader(size_t at, size_t n) {
    auto* p = reinterpret_cast<unsigned char*>(out_->data() + at);
    if (*p == 0x80) {
      *p = static_cast<unsigned char>(0x80 | n);
    } else if (n < 16) {
      *p = static_cast<unsigned char>(0x80 | n);
      out_->erase(at + 1, 2);
    } else {
      p[1] = static_cast<unsigned char>(n >> 8);
      p[2] = static_cast<unsigned char>(n);
    }
  }

  std::string* out() { return out_; }

 private:
  void Byte(uint8_t b) { out_->push_back(static_cast<char>(b)); }
  void Be(uint64_t v, int n) {
    char buf[8];
    for (int i = 0; i < n; ++i) buf[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
    out_->append(buf, static_cast<size_t>(n));
  }
  void Header(size_t n, uint8_t fix, uint8_t b16, uint8_t b32) {
    if (n < 16) {
      Byte(static_cast<uint8_t>(fix | n));
    } else if (n <= 0xffff) {
      Byte(b16);
      Be(n, 2);
    } else {
      Byte(b32);
      Be(n, 4);
    }
  }

  std::string* out_;
};

// Reads MessagePack values from a byte range. Every read checks the bounds; a failed read
// records an error and leaves the reader failed (later reads fail too).
class Reader {
 public:
  static constexpr int kMaxDepth = 64;

  explicit Reader(std::string_view in)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  void Fail(std::string message) {
    if (!err_) err_ = Error("labgob: " + std::move(message));
  }
  bool AtEnd() const { return p_ >= end_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* Position() const { return p_; }

  bool PeekNil() const { return ok() && p_ < end_ && *p_ == 0xc0; }
  bool ReadNil() {
    if (!PeekNil()) return false;
    ++p_;
    return true;
  }
  bool ReadBool(bool* b);
  bool ReadInt(int64_t* v) {
    if (ok() && p_ < end_ && *p_ < 0x80) {  // the common small non-negative integer
      *v = *p_++;
      return true;
    }
    return ReadIntSlow(v);
  }
  bool ReadUint(uint64_t* v);
  bool ReadDouble(double* d);
  // A str or bin value.
  bool ReadStr(std::string_view* s) {
    if (ok() && p_ < end_ && (*p_ & 0xe0) == 0xa0) {  // the common short string
      size_t n = *p_ & 0x1f;
      if (static_cast<size_t>(end_ - p_) > n) {
        *s = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
        p_ += 1 + n;
        return true;
      }
    }
    return ReadStrSlow(s);
  }
  bool ReadArrayHeader(size_t* n) {
    if (ok() && p_ < end_ && (*p_ & 0xf0) == 0x90 && static_cast<size_t>(end_ - p_) > (*p_ & 0x0fu)) {
      *n = *p_++ & 0x0f;  // the common short list, its elements at least one byte each
      return true;
    }
    return ReadHeader(n, 0x90, 0xdc, 0xdd, 1, "an array");
  }
  bool ReadMapHeader(size_t* n) {
    if (ok() && p_ < end_ && (*p_ & 0xf0) == 0x80 && static_cast<size_t>(end_ - p_) > 2 * (*p_ & 0x0fu)) {
      *n = *p_++ & 0x0f;  // the common small map, its entries at least two bytes each
      return true;
    }
    return ReadHeader(n, 0x80, 0xde, 0xdf, 2, "a map");
  }
  // Skips one whole value.
  bool Skip();

  // Nesting guard for containers.
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      Fail("value nested too deeply");
      return false;
    }
    return ok();
  }
  void Leave() { --depth_; }

 private:
  bool Need(size_t n) {
    if (!ok()) return false;
    if (static_cast<size_t>(end_ - p_) < n) {
      Fail("unexpected end of input");
      return false;
    }
    return true;
  }
  uint64_t Be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | *p_++;
    return v;
  }
  bool ReadIntSlow(int64_t* v);
  bool ReadStrSlow(std::string_view* s);
  // Reads a container header; each element needs at least `min_elem_bytes` bytes.
  bool ReadHeader(size_t* n, uint8_t fix_mask, uint8_t b16, uint8_t b32, size_t min_elem_bytes,
                  const char* what);

  const uint8_t* p_;
  const uint8_t* end_;
  int depth_ = 0;
  Error err_;
};

}  // namespace msgpack
}  // namespace labgob

#endif  // LABGOB_MSGPACK_H_
