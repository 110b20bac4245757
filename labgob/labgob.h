// labgob: the only door between values and bytes, for RPC messages and persisted state.
//
// The byte form is MessagePack. A record (described with BOOST_DESCRIBE_STRUCT) is a map from
// field name to value, zero-valued fields left out and matched by name when decoding; only
// fields whose names begin with an upper-case letter are carried. An Any is a two-element
// array of its registered type name and its value. Several values written on one encoder
// follow one another and are read back in order by one decoder. Every value's bytes depend on
// that value alone, so a type may keep its bytes for reuse (EncodeCache).
//
// Two misuse checks run process-wide: a record type with a lower-case field is reported once
// per type ("labgob error: ..."), and decoding into a destination that holds non-zero values
// is warned about once per process ("labgob warning: ..."), never after an error was reported.
//
// Decoding arbitrary bytes returns an error value; it never reads out of bounds, and it
// allocates no more than the input's size justifies.
#ifndef LABGOB_LABGOB_H_
#define LABGOB_LABGOB_H_

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "labgob/any.h"
#include "labgob/msgpack.h"
#include "util/describe.h"
#include "util/gofmt.h"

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

namespace internal {

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

inline bool IsExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// Process-wide check state.
bool MarkChecked(std::type_index t);  // true the first time for t
void ReportLowerCaseField(std::string_view field, std::string_view record);
void WarnNonDefault(std::string_view path);
void RegisterType(TypeInfo* info, Any (*decode)(msgpack::Reader& r));
const TypeInfo* LookupType(std::string_view name);

template <class T>
void CheckType() {
  if constexpr (std::is_same_v<T, Any> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                std::is_enum_v<T>) {
    return;
  } else {
    if (!MarkChecked(std::type_index(typeid(T)))) return;
    if constexpr (util::IsVector<T>::value || IsArray<T>::value) {
      CheckType<typename T::value_type>();
    } else if constexpr (util::IsSharedPtr<T>::value) {
      CheckType<std::remove_cv_t<typename T::element_type>>();
    } else if constexpr (util::IsMap<T>::value) {
      CheckType<typename T::mapped_type>();
      CheckType<typename T::key_type>();
    } else if constexpr (util::kDescribed<T>) {
      boost::mp11::mp_for_each<util::DescribedFields<T>>([](auto D) {
        if (!IsExported(D.name)) ReportLowerCaseField(D.name, util::TypeName<T>());
        using F = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<T&>().*D.pointer)>>;
        CheckType<F>();
      });
    }
  }
}

template <class T>
void CheckDefault(const T& v, int depth, const std::string& path) {
  if (depth > 3) return;
  if constexpr (util::IsSharedPtr<T>::value) {
    if (v != nullptr) CheckDefault(*v, depth + 1, path);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    if (!util::IsZero(v)) WarnNonDefault(path.empty() ? util::TypeName<T>() : path);
  } else if constexpr (util::kDescribed<T>) {
    boost::mp11::mp_for_each<util::DescribedFields<T>>([&](auto D) {
      std::string p = path.empty() ? std::string(D.name) : path + "." + D.name;
      CheckDefault(v.*D.pointer, depth + 1, p);
    });
  }
}

// ---- encoding ----

template <class T>
Error EncodeValue(msgpack::Writer& w, const T& v);

template <class T>
Error EncodeUncached(msgpack::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Str(v);
  } else if constexpr (std::is_same_v<T, Any>) {
    if (!v.HasValue()) {
      w.Nil();
      return Error();
    }
    const TypeInfo* info = v.info();
    if (!info->registered) return Error("gob: type not registered for interface: " + info->name);
    w.ArrayHeader(2);
    w.Str(info->name);
    return info->encode(w, v.raw());
  } else if constexpr (util::IsSharedPtr<T>::value) {
    if (v == nullptr) {
      w.Nil();
      return Error();
    }
    return EncodeValue(w, *v);
  } else if constexpr (util::IsVector<T>::value || IsArray<T>::value) {
    if constexpr (Cacheable<typename T::value_type>) {
      // A list of values with kept bytes (a log) is mostly copied: size the output once.
      size_t total = 9;
      for (const auto& e : v) {
        std::optional<std::string_view> kept = e.labgob_cache.Find(e.labgob_cache_key());
        total += kept ? kept->size() : 16;
      }
      w.Reserve(total);
    }
    w.ArrayHeader(v.size());
    for (const auto& e : v)
      if (Error err = EncodeValue(w, e)) return err;
  } else if constexpr (util::IsMap<T>::value) {
    w.MapHeader(v.size());
    for (const auto& [k, e] : v) {
      if (Error err = EncodeValue(w, k)) return err;
      if (Error err = EncodeValue(w, e)) return err;
    }
  } else if constexpr (util::kDescribed<T>) {
    constexpr size_t nfields = boost::mp11::mp_size<util::DescribedFields<T>>::value;
    size_t at = w.ReserveMapHeader(nfields);
    size_t n = 0;
    Error err;
    boost::mp11::mp_for_each<util::DescribedFields<T>>([&](auto D) {
      if (err || !IsExported(D.name)) return;
      const auto& f = v.*D.pointer;
      if (util::IsZero(f)) return;
      w.Str(D.name);
      err = EncodeValue(w, f);
      ++n;
    });
    w.PatchMapHeader(at, n);
    return err;
  } else {
    static_assert(sizeof(T) == 0, "labgob cannot encode this type");
  }
  return Error();
}

template <class T>
Error EncodeValue(msgpack::Writer& w, const T& v) {
  if constexpr (Cacheable<T>) {
    if (std::optional<std::string_view> bytes = v.labgob_cache.Find(v.labgob_cache_key())) {
      w.Raw(*bytes);
      return Error();
    }
  }
  return EncodeUncached(w, v);
}

// ---- decoding ----

template <class T>
bool DecodeValue(msgpack::Reader& r, T* v);

template <class T>
bool DecodeUncached(msgpack::Reader& r, T* v) {
  if (r.ReadNil()) {
    *v = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    return r.ReadBool(v);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> x;
    if (!DecodeUncached(r, &x)) return false;
    *v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x;
    if (!r.ReadInt(&x)) return false;
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      r.Fail(fmt::format("value {} overflows {}", x, util::TypeName<T>()));
      return false;
    }
    *v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x;
    if (!r.ReadUint(&x)) return false;
    if (x > std::numeric_limits<T>::max()) {
      r.Fail(fmt::format("value {} overflows {}", x, util::TypeName<T>()));
      return false;
    }
    *v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (!r.ReadDouble(&d)) return false;
    if constexpr (!std::is_same_v<T, double>) {
      // Narrowing a finite value beyond the target's range is undefined; reject it.
      if (std::isfinite(d) && (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest())) {
        r.Fail(fmt::format("value {} overflows {}", d, util::TypeName<T>()));
        return false;
      }
    }
    *v = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (!r.ReadStr(&s)) return false;
    v->assign(s.data(), s.size());
    return true;
  } else if constexpr (std::is_same_v<T, Any>) {
    size_t n;
    if (!r.ReadArrayHeader(&n)) return false;
    if (n != 2) {
      r.Fail("an interface value must be a [name, value] pair");
      return false;
    }
    std::string_view name;
    if (!r.ReadStr(&name)) return false;
    const TypeInfo* info = LookupType(name);
    if (info == nullptr) {
      r.Fail(fmt::format("gob: name not registered for interface: {}", util::Quote(name)));
      return false;
    }
    if (!r.Enter()) return false;
    *v = info->decode(r);
    r.Leave();
    return r.ok();
  } else if constexpr (util::IsSharedPtr<T>::value) {
    using E = std::remove_cv_t<typename T::element_type>;
    auto p = std::make_shared<E>();
    if (!r.Enter()) return false;
    bool ok = DecodeValue(r, p.get());
    r.Leave();
    *v = std::move(p);
    return ok;
  } else if constexpr (util::IsVector<T>::value) {
    size_t n;
    if (!r.ReadArrayHeader(&n) || !r.Enter()) return false;
    v->clear();
    v->resize(n);
    for (size_t i = 0; i < n; ++i)
      if (!DecodeValue(r, &(*v)[i])) break;
    r.Leave();
    return r.ok();
  } else if constexpr (IsArray<T>::value) {
    size_t n;
    if (!r.ReadArrayHeader(&n) || !r.Enter()) return false;
    if (n != v->size()) r.Fail("array length mismatch");
    for (size_t i = 0; i < n && r.ok(); ++i) DecodeValue(r, &(*v)[i]);
    r.Leave();
    return r.ok();
  } else if constexpr (util::IsMap<T>::value) {
    size_t n;
    if (!r.ReadMapHeader(&n) || !r.Enter()) return false;
    for (size_t i = 0; i < n && r.ok(); ++i) {
      typename T::key_type k{};
      typename T::mapped_type e{};
      if (!DecodeValue(r, &k) || !DecodeValue(r, &e)) break;
      (*v)[std::move(k)] = std::move(e);
    }
    r.Leave();
    return r.ok();
  } else if constexpr (util::kDescribed<T>) {
    size_t n;
    if (!r.ReadMapHeader(&n) || !r.Enter()) return false;
    for (size_t i = 0; i < n && r.ok(); ++i) {
      std::string_view key;
      if (!r.ReadStr(&key)) break;
      bool found = false;
      if (IsExported(key)) {
        boost::mp11::mp_for_each<util::DescribedFields<T>>([&](auto D) {
          if (found || key != D.name) return;
          found = true;
          DecodeValue(r, &(v->*D.pointer));
        });
      }
      if (!found) r.Skip();
    }
    r.Leave();
    return r.ok();
  } else {
    static_assert(sizeof(T) == 0, "labgob cannot decode this type");
  }
}

template <class T>
void StoreKept(T* v, std::string_view bytes) {
  if constexpr (requires { v->labgob_cache_pin(); }) {
    v->labgob_cache.Store(v->labgob_cache_key(), bytes, v->labgob_cache_pin());
  } else {
    v->labgob_cache.Store(v->labgob_cache_key(), bytes);
  }
}

template <class T>
bool DecodeValue(msgpack::Reader& r, T* v) {
  if constexpr (Cacheable<T>) {
    // A field absent from the bytes keeps the destination's value, so the bytes describe the
    // decoded value exactly only when the destination was zero; keep them only then.
    const bool fresh = util::IsZero(*v);
    const uint8_t* start = r.Position();
    if (!DecodeUncached(r, v)) return false;
    if (fresh) StoreKept(v, std::string_view(reinterpret_cast<const char*>(start), r.Position() - start));
    return true;
  } else {
    return DecodeUncached(r, v);
  }
}

template <class T>
TypeInfo& TypeInfoOf() {
  static TypeInfo info{
      util::TypeName<T>(),
      [](msgpack::Writer& w, const void* p) { return EncodeValue(w, *static_cast<const T*>(p)); },
      [](const void* a, const void* b) {
        return util::DeepEqual(*static_cast<const T*>(a), *static_cast<const T*>(b));
      },
      [](const void* p) { return util::GoString(*static_cast<const T*>(p)); },
      nullptr,
  };
  return info;
}

}  // namespace internal

// Appends encoded values to a byte string.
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

// Reads values, in the order they were encoded, from a byte string that must outlive it.
class LabDecoder {
 public:
  explicit LabDecoder(std::string_view source) : r_(source) {}

  // Runs the type check on T and the destination check on *e, then decodes into *e.
  template <class T>
  Error Decode(T* e) {
    internal::CheckType<T>();
    if (e != nullptr) internal::CheckDefault(*e, 2, "");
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

// Convenience: one value to fresh bytes / bytes to one value.
template <class T>
Error EncodeToString(const T& v, std::string* out) {
  LabEncoder e(out);
  return e.Encode(v);
}

// Number of problems the checks have found so far in this process.
int ErrorCount();
// Forgets what the checks have seen (tests only).
void ResetChecksForTesting();

}  // namespace labgob

#endif  // LABGOB_LABGOB_H_
