// Encoding of one value, by kind of value. EncodeValue copies the bytes a value keeps
// (EncodeCache) when they still describe it, and encodes it field by field otherwise.
#ifndef LABGOB_INTERNAL_ENCODE_H_
#define LABGOB_INTERNAL_ENCODE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "labgob/any.h"
#include "labgob/encode_cache.h"
#include "labgob/internal/checks.h"
#include "labgob/msgpack.h"
#include "util/describe.h"

namespace labgob::internal {

template <class T>
Error EncodeValue(msgpack::Writer& w, const T& v);

// [registered type name, value], or nil for an empty Any.
inline Error EncodeAny(msgpack::Writer& w, const Any& v) {
  if (!v.HasValue()) {
    w.Nil();
    return Error();
  }
  const TypeInfo* info = v.info();
  if (!info->registered) return Error("gob: type not registered for interface: " + info->name);
  w.ArrayHeader(2);
  w.Str(info->name);
  return info->encode(w, v.raw());
}

// The referenced value, or nil.
template <class T>
Error EncodePointer(msgpack::Writer& w, const T& v) {
  if (v == nullptr) {
    w.Nil();
    return Error();
  }
  return EncodeValue(w, *v);
}

// A list or fixed-size array: an array of its elements.
template <class T>
Error EncodeList(msgpack::Writer& w, const T& v) {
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
  return Error();
}

template <class T>
Error EncodeMap(msgpack::Writer& w, const T& v) {
  w.MapHeader(v.size());
  for (const auto& [k, e] : v) {
    if (Error err = EncodeValue(w, k)) return err;
    if (Error err = EncodeValue(w, e)) return err;
  }
  return Error();
}

// A map from field name to value of the exported, non-zero fields, in declaration order.
template <class T>
Error EncodeRecord(msgpack::Writer& w, const T& v) {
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
}

// Encodes v field by field, ignoring bytes it may keep (nested values still use theirs).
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
    return EncodeAny(w, v);
  } else if constexpr (util::IsSharedPtr<T>::value) {
    return EncodePointer(w, v);
  } else if constexpr (util::IsVector<T>::value || IsArray<T>::value) {
    return EncodeList(w, v);
  } else if constexpr (util::IsMap<T>::value) {
    return EncodeMap(w, v);
  } else if constexpr (util::kDescribed<T>) {
    return EncodeRecord(w, v);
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

}  // namespace labgob::internal

#endif  // LABGOB_INTERNAL_ENCODE_H_
