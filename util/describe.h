// Generic operations on records described with BOOST_DESCRIBE_STRUCT: deep equality and the
// zero-value test. Lists, maps, shared references and any type with operator== are covered.
#ifndef UTIL_DESCRIBE_H_
#define UTIL_DESCRIBE_H_

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace util {

template <class T>
constexpr bool kDescribed =
    boost::describe::has_describe_members<T>::value&& std::is_class_v<T> && !std::is_union_v<T>;

template <class T>
using DescribedFields =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Deep equality: records field by field, shared references by what they point to.
template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (IsSharedPtr<T>::value) {
    if (!a || !b) return !a && !b;
    return DeepEqual(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!DeepEqual(a[i], b[i])) return false;
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !DeepEqual(v, it->second)) return false;
    }
    return true;
  } else if constexpr (kDescribed<T>) {
    bool eq = true;
    boost::mp11::mp_for_each<DescribedFields<T>>([&](auto D) {
      if (eq && !DeepEqual(a.*D.pointer, b.*D.pointer)) eq = false;
    });
    return eq;
  } else {
    return a == b;
  }
}

// True when v equals its type's zero value (records: every field zero; containers: empty).
template <class T>
bool IsZero(const T& v) {
  if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (kDescribed<T>) {
    bool zero = true;
    boost::mp11::mp_for_each<DescribedFields<T>>([&](auto D) {
      if (zero && !IsZero(v.*D.pointer)) zero = false;
    });
    return zero;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else {
    return v.IsZero();
  }
}

}  // namespace util

#endif  // UTIL_DESCRIBE_H_
