// labgob: the only door between values and bytes (MessagePack), for RPC messages and persisted
// state. Besides this header: Any (any.h), EncodeCache (encode_cache.h), EncodedList
// (encoded_list.h), Rope (rope.h), Error and the byte form (msgpack.h); internal/ holds the
// machinery: the checks, the encoding and decoding of each kind of value, the type registry.
#ifndef LABGOB_LABGOB_H_
#define LABGOB_LABGOB_H_

#include <string>
#include <string_view>
#include <utility>

#include "labgob/any.h"
#include "labgob/encode_cache.h"
#include "labgob/encoded_list.h"
#include "labgob/internal/checks.h"
#include "labgob/internal/decode.h"
#include "labgob/internal/encode.h"
#include "labgob/internal/registry.h"
#include "labgob/msgpack.h"
#include "labgob/rope.h"

namespace labgob {

// Appends encoded values to a byte string.
//
// The byte form is MessagePack. A record (described with BOOST_DESCRIBE_STRUCT) is a map from
// field name to value, zero-valued fields left out and matched by name when decoding; only
// fields whose names begin with an upper-case letter are carried. An Any is a two-element
// array of its registered type name and its value. Several values written on one encoder
// follow one another and are read back in order by one decoder. Every value's bytes depend on
// that value alone, so a type may keep its bytes for reuse (EncodeCache), and a list those of
// its elements (EncodedList), which a RopeEncoder shares instead of copying them.
class LabEncoder {
 public:
  explicit LabEncoder(std::string* sink) : w_(sink) {}

  // Runs the type check on T, then encodes v.
  template <class T>
  Error Encode(const T& v) {
    internal::CheckType<T>();
    return internal::EncodeValue(w_, v);
  }
  // Encodes the value held by v itself (not as an interface value).
  Error EncodeValue(const Any& v) {
    if (!v.HasValue()) return Error("labgob: EncodeValue of an empty value");
    return v.info()->encode(w_, v.raw());
  }

 private:
  msgpack::Writer w_;
};

// Encodes values one after another into a Rope: the bytes a LabEncoder writes for the same
// values, except that an EncodedList's element bytes are shared with the list, not copied.
// So encoding state that holds a long list costs what the rest of the state costs.
class RopeEncoder {
 public:
  RopeEncoder() = default;
  RopeEncoder(const RopeEncoder&) = delete;
  RopeEncoder& operator=(const RopeEncoder&) = delete;

  // Runs the type check on T, then encodes v.
  template <class T>
  Error Encode(const T& v) {
    internal::CheckType<T>();
    return internal::EncodeValue(w_, v);
  }
  // Encodes l as a std::vector<T>. An element that could not be encoded fails the list, of
  // which nothing is written then.
  template <class T>
  Error Encode(const EncodedList<T>& l) {
    internal::CheckType<std::vector<T>>();
    if (Error err = l.bytes().error()) return err;
    w_.ArrayHeader(l.size());
    flush();
    l.bytes().ShareInto(&rope_);
    return Error();
  }
  // What was encoded; the encoder starts anew.
  Rope Finish() {
    flush();
    return std::exchange(rope_, Rope());
  }

 private:
  void flush() {
    rope_.Append(std::move(head_));
    head_.clear();
  }

  std::string head_;  // encoded since the last shared piece
  msgpack::Writer w_{&head_};
  Rope rope_;
};

// Reads values, in the order they were encoded, from a byte string that must outlive it.
//
// Decoding arbitrary bytes returns an error value; it never reads out of bounds, and it
// allocates no more than the input's size justifies.
class LabDecoder {
 public:
  explicit LabDecoder(std::string_view source) : r_(source) {}

  // Runs the type check on T and the destination check on *e, then decodes into *e.
  template <class T>
  Error Decode(T* e) {
    internal::CheckType<T>();
    if (e != nullptr) internal::CheckDefault(*e, 2, nullptr);
    if (!r_.ok()) return r_.error();
    if (r_.AtEnd()) return Error("EOF");
    if (e == nullptr) {
      r_.Skip();
    } else {
      internal::DecodeValue(r_, e);
    }
    return r_.error();
  }

 private:
  msgpack::Reader r_;
};

// Registers T (after the type check) so that Any values holding it can be encoded and
// decoded; process-wide and idempotent. Its name is its qualified C++ name ("rsm::Op").
template <class T>
void Register() {
  internal::CheckType<T>();
  internal::RegisterType(&internal::TypeInfoOf<T>(), [](msgpack::Reader& r) -> Any {
    T v{};
    internal::DecodeValue(r, &v);
    return Any(std::move(v));
  });
}

// Encodes v into the value's own cache, so later encodings copy those bytes.
template <class T>
requires Cacheable<T>
void Seal(T& v) {
  std::string bytes;
  msgpack::Writer w(&bytes);
  if (!internal::EncodeUncached(w, v)) internal::StoreKept(&v, bytes);
}

// Appends the encoding of one value to *out, as a fresh encoder would.
template <class T>
Error EncodeToString(const T& v, std::string* out) {
  LabEncoder e(out);
  return e.Encode(v);
}

// Two misuse checks run process-wide: a record type with a lower-case field is reported once
// per type ("labgob error: ..."), and decoding into a destination that holds non-zero values
// is warned about once per process ("labgob warning: ..."), never after an error was reported.
//
// Number of problems the checks have found so far in this process.
int ErrorCount();
// Forgets what the checks have seen (tests only).
void ResetChecksForTesting();
}  // namespace labgob

#endif  // LABGOB_LABGOB_H_
