// The two misuse checks of labgob: lower-case record fields, and decoding into a destination
// that already holds values. The process-wide check state lives in labgob.cc.
#ifndef LABGOB_INTERNAL_CHECKS_H_
#define LABGOB_INTERNAL_CHECKS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "labgob/any.h"
#include "util/describe.h"

namespace labgob::internal {

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// Only fields whose names begin with an upper-case letter are carried.
inline bool IsExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// Process-wide check state.
bool MarkChecked(std::type_index t);  // true the first time for t
// Counts the forgettings of what the checks have seen (ResetChecksForTesting), from 1.
uint32_t CheckGeneration();
void ReportLowerCaseField(std::string_view field, std::string_view record);
void WarnNonDefault(std::string_view path);

template <class T>
void examine();  // below

// Reports each lower-case field of T and of the types it holds, examining each type once per
// process.
template <class T>
void CheckType() {
  if constexpr (std::is_same_v<T, Any> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                std::is_enum_v<T>) {
    return;
  } else {
    // Once T has been examined, later calls cost one load: no lock, no set.
    static std::atomic<uint32_t> examined_in{0};  // the generation that examined T; 0: none
    const uint32_t generation = CheckGeneration();
    if (examined_in.load(std::memory_order_acquire) == generation) return;
    if (!MarkChecked(std::type_index(typeid(T)))) return;
    examine<T>();
    examined_in.store(generation, std::memory_order_release);
  }
}

// One examination of T: its lower-case fields, and the types it holds.
template <class T>
void examine() {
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

// Where a value lies within the value being decoded: the field names down to it, as a chain
// from the innermost, written out only for a warning.
struct FieldPath {
  const FieldPath* outer = nullptr;
  std::string_view name;
};
std::string PathText(const FieldPath* path);

// Warns (once per process, see WarnNonDefault) about a non-zero plain value in v, looking
// through records and references down to depth 3.
template <class T>
void CheckDefault(const T& v, int depth, const FieldPath* path) {
  if (depth > 3) return;
  if constexpr (util::IsSharedPtr<T>::value) {
    if (v != nullptr) CheckDefault(*v, depth + 1, path);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    if (!util::IsZero(v)) WarnNonDefault(path == nullptr ? util::TypeName<T>() : PathText(path));
  } else if constexpr (util::kDescribed<T>) {
    boost::mp11::mp_for_each<util::DescribedFields<T>>([&](auto D) {
      const FieldPath field{path, D.name};
      CheckDefault(v.*D.pointer, depth + 1, &field);
    });
  }
}

}  // namespace labgob::internal

#endif  // LABGOB_INTERNAL_CHECKS_H_
