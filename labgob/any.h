// labgob::Any: an immutable, copyable, type-erased value of any encodable type ("any" values:
// a log entry's command, an Op's request, a service's result). It can be tested for its type,
// cast back, compared for deep equality, printed, and, once its type is registered
// (labgob::Register), encoded and decoded. Copies share one immutable value.
#ifndef LABGOB_ANY_H_
#define LABGOB_ANY_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "labgob/msgpack.h"
#include "util/describe.h"
#include "util/fatal.h"
#include "util/textform.h"

namespace labgob {

class Any;

namespace internal {

// What labgob knows of one concrete type carried in Any values.
struct TypeInfo {
  std::string name;
  // Appends the value's bytes; an error (an unregistered type inside it) leaves w partly written.
  Error (*encode)(msgpack::Writer& w, const void* value);
  bool (*equal)(const void* a, const void* b);
  std::string (*format)(const void* value);
  // Set once, under the registry's lock, before the type can be looked up by name.
  Any (*decode)(msgpack::Reader& r);
  std::atomic<bool> registered{false};
};

template <class T>
TypeInfo& TypeInfoOf();

struct HolderBase {
  explicit HolderBase(const TypeInfo* i) : info(i) {}
  virtual ~HolderBase() = default;
  virtual const void* value() const = 0;
  const TypeInfo* info;
};

template <class T>
struct Holder final : HolderBase {
  template <class U>
  explicit Holder(U&& value) : HolderBase(&TypeInfoOf<T>()), v(std::forward<U>(value)) {}
  const void* value() const override { return &v; }
  const T v;
};

}  // namespace internal

class Any {
 public:
  Any() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any>>>
  Any(T&& v)  // NOLINT: implicit, so that Start(Op{...}) reads naturally
      : h_(std::make_shared<const internal::Holder<std::decay_t<T>>>(std::forward<T>(v))) {}

  bool HasValue() const { return h_ != nullptr; }
  template <class T>
  bool Is() const {
    return h_ != nullptr && h_->info == &internal::TypeInfoOf<T>();
  }
  // The value if it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    return Is<T>() ? static_cast<const T*>(h_->value()) : nullptr;
  }
  // The value, which must be a T.
  template <class T>
  const T& As() const {
    const T* p = Get<T>();
    if (p == nullptr) util::Fatal("labgob::Any: holds {}, not {}", TypeName(), util::TypeName<T>());
    return *p;
  }
  // The name of the held type ("<nil>" when empty).
  std::string_view TypeName() const { return h_ ? std::string_view(h_->info->name) : "<nil>"; }
  // The textual form of the held value ("<nil>" when empty).
  std::string String() const { return h_ ? h_->info->format(h_->value()) : "<nil>"; }
  // Deep equality: same type and equal contents.
  bool operator==(const Any& o) const {
    if (h_ == o.h_) return true;
    if (!h_ || !o.h_ || h_->info != o.h_->info) return false;
    return h_->info->equal(h_->value(), o.h_->value());
  }
  bool IsZero() const { return h_ == nullptr; }
  // Stable while the value lives; copies share it.
  const void* Identity() const { return h_.get(); }

  const internal::TypeInfo* info() const { return h_ ? h_->info : nullptr; }
  const void* raw() const { return h_ ? h_->value() : nullptr; }

 private:
  std::shared_ptr<const internal::HolderBase> h_;
};

}  // namespace labgob

#endif  // LABGOB_ANY_H_
