// Decoding of one value, by kind of value. Every reader call is bounds-checked; a failure
// leaves the reader failed and the destination partly written. DecodeValue also keeps the bytes
// a value was read from (EncodeCache) when they describe it exactly.
#ifndef LABGOB_INTERNAL_DECODE_H_
#define LABGOB_INTERNAL_DECODE_H_

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "labgob/any.h"
#include "labgob/encode_cache.h"
#include "labgob/internal/checks.h"
#include "labgob/internal/registry.h"
#include "labgob/msgpack.h"
#include "util/describe.h"
#include "util/textform.h"

namespace labgob::internal {

template <class T>
bool DecodeValue(msgpack::Reader& r, T* v);

// An integer of any width, refusing values the destination cannot hold.
template <class T>
bool DecodeInteger(msgpack::Reader& r, T* v) {
  if constexpr (std::is_signed_v<T>) {
    int64_t x;
    if (!r.ReadInt(&x)) return false;
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      r.Fail(fmt::format("value {} overflows {}", x, util::TypeName<T>()));
      return false;
    }
    *v = static_cast<T>(x);
  } else {
    uint64_t x;
    if (!r.ReadUint(&x)) return false;
    if (x > std::numeric_limits<T>::max()) {
      r.Fail(fmt::format("value {} overflows {}", x, util::TypeName<T>()));
      return false;
    }
    *v = static_cast<T>(x);
  }
  return true;
}

template <class T>
bool DecodeEnum(msgpack::Reader& r, T* v) {
  std::underlying_type_t<T> x;
  if (!DecodeInteger(r, &x)) return false;
  *v = static_cast<T>(x);
  return true;
}

template <class T>
bool DecodeFloat(msgpack::Reader& r, T* v) {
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
}

inline bool DecodeString(msgpack::Reader& r, std::string* v) {
  std::string_view s;
  if (!r.ReadStr(&s)) return false;
  v->assign(s.data(), s.size());
  return true;
}

// A [name, value] pair whose name a type was registered under.
inline bool DecodeAny(msgpack::Reader& r, Any* v) {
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
}

// A fresh referenced value, even when the destination already referenced one.
template <class T>
bool DecodePointer(msgpack::Reader& r, T* v) {
  using E = std::remove_cv_t<typename T::element_type>;
  auto p = std::make_shared<E>();
  if (!r.Enter()) return false;
  bool ok = DecodeValue(r, p.get());
  r.Leave();
  *v = std::move(p);
  return ok;
}

// A list of fresh elements, replacing what the destination held.
template <class T>
bool DecodeList(msgpack::Reader& r, T* v) {
  size_t n;
  if (!r.ReadArrayHeader(&n) || !r.Enter()) return false;
  v->clear();
  v->resize(n);
  for (size_t i = 0; i < n; ++i)
    if (!DecodeValue(r, &(*v)[i])) break;
  r.Leave();
  return r.ok();
}

// A fixed-size array: the lengths must agree; each element is decoded in place.
template <class T>
bool DecodeArray(msgpack::Reader& r, T* v) {
  size_t n;
  if (!r.ReadArrayHeader(&n) || !r.Enter()) return false;
  if (n != v->size()) r.Fail("array length mismatch");
  for (size_t i = 0; i < n && r.ok(); ++i) DecodeValue(r, &(*v)[i]);
  r.Leave();
  return r.ok();
}

// Entries are added to (or replace those of) the destination map.
template <class T>
bool DecodeMap(msgpack::Reader& r, T* v) {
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
}

// Fields are matched by name; unknown and lower-case names are skipped, and fields absent from
// the bytes keep their values.
template <class T>
bool DecodeRecord(msgpack::Reader& r, T* v) {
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
}

// Decodes into *v by its kind; nil decodes as the zero value of any kind.
template <class T>
bool DecodeUncached(msgpack::Reader& r, T* v) {
  if (r.ReadNil()) {
    *v = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    return r.ReadBool(v);
  } else if constexpr (std::is_enum_v<T>) {
    return DecodeEnum(r, v);
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(r, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return DecodeFloat(r, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(r, v);
  } else if constexpr (std::is_same_v<T, Any>) {
    return DecodeAny(r, v);
  } else if constexpr (util::IsSharedPtr<T>::value) {
    return DecodePointer(r, v);
  } else if constexpr (util::IsVector<T>::value) {
    return DecodeList(r, v);
  } else if constexpr (IsArray<T>::value) {
    return DecodeArray(r, v);
  } else if constexpr (util::IsMap<T>::value) {
    return DecodeMap(r, v);
  } else if constexpr (util::kDescribed<T>) {
    return DecodeRecord(r, v);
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

}  // namespace labgob::internal

#endif  // LABGOB_INTERNAL_DECODE_H_
