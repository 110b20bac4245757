// Textual forms of values in the system's conventional style ({3 7}, &{12 3}, [a b],
// map[k:v]). Records described with BOOST_DESCRIBE_STRUCT and types with String() get fmt
// formatters, so fmt::format("{}", v) gives this form; GoV(x) does it for any other value.
#ifndef UTIL_TEXTFORM_H_
#define UTIL_TEXTFORM_H_

#include <fmt/format.h>

#include <algorithm>
#include <boost/core/type_name.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/describe.h"

namespace util {

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// Appends the textual form of v: a record prints as its field values in braces separated by
// blanks ({3 7}), a shared reference to a record with a leading & (&{12 3}), a list in square
// brackets ([a b]), a map as map[k:v ...] with sorted keys, a type with a String() operation
// through it.
template <class T>
void AppendGo(std::string* out, const T& v);

// The textual form of v (%v). A shared reference to a record prints as &{...}.
template <class T>
std::string GoString(const T& v) {
  std::string s;
  AppendGo(&s, v);
  return s;
}

// Wraps a value so that fmt prints its textual form: fmt::format("{}", GoV(list)).
template <class T>
struct GoValue {
  const T& v;
};
template <class T>
GoValue<T> GoV(const T& v) {
  return GoValue<T>{v};
}

// The double-quoted, escaped form of s (%q).
std::string Quote(std::string_view s);

// The conventional form of a duration: "1.5s", "212.4ms", "33.333333ms", "7µs", "0s".
std::string FormatDuration(Duration d);

// The name of type T ("raft::Raft").
template <class T>
std::string TypeName() {
  return boost::core::type_name<T>();
}

// ---- how the forms are made ----

template <class T>
void AppendGo(std::string* out, const T& v) {
  if constexpr (Stringer<T>) {
    out->append(v.String());
  } else if constexpr (std::is_same_v<T, bool>) {
    out->append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(*out), "{}", static_cast<int>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    fmt::format_to(std::back_inserter(*out), "{}", v);
  } else if constexpr (std::is_enum_v<T>) {
    fmt::format_to(std::back_inserter(*out), "{}", static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(v));
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!v) {
      out->append("<nil>");
    } else {
      out->push_back('&');
      AppendGo(out, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    out->push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out->push_back(' ');
      AppendGo(out, v[i]);
    }
    out->push_back(']');
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    std::vector<const K*> keys;
    for (const auto& kv : v) keys.push_back(&kv.first);
    std::sort(keys.begin(), keys.end(), [](const K* a, const K* b) { return *a < *b; });
    out->append("map[");
    bool first = true;
    for (const K* k : keys) {
      if (!first) out->push_back(' ');
      first = false;
      AppendGo(out, *k);
      out->push_back(':');
      AppendGo(out, v.at(*k));
    }
    out->push_back(']');
  } else if constexpr (kDescribed<T>) {
    out->push_back('{');
    bool first = true;
    boost::mp11::mp_for_each<DescribedFields<T>>([&](auto D) {
      if (!first) out->push_back(' ');
      first = false;
      AppendGo(out, v.*D.pointer);
    });
    out->push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no textual form for this type");
  }
}

}  // namespace util

template <class T>
struct fmt::formatter<T, char,
                      std::enable_if_t<(util::kDescribed<T> || util::Stringer<T>)&&!std::is_convertible_v<
                          const T&, std::string_view>>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(util::GoString(v), ctx);
  }
};

template <class T>
struct fmt::formatter<util::GoValue<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const util::GoValue<T>& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(util::GoString(v.v), ctx);
  }
};

#endif  // UTIL_TEXTFORM_H_
