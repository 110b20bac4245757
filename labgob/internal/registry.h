// The process-wide registry of the types that Any values carry by name, and each type's
// TypeInfo. The registry itself lives in labgob.cc.
#ifndef LABGOB_INTERNAL_REGISTRY_H_
#define LABGOB_INTERNAL_REGISTRY_H_

#include <string_view>

#include "labgob/any.h"
#include "labgob/internal/encode.h"
#include "labgob/msgpack.h"
#include "util/describe.h"
#include "util/textform.h"

namespace labgob::internal {

// Makes info known under info->name, with decode as its decoder; registering one type again
// is harmless, another type under a taken name ends the process.
void RegisterType(TypeInfo* info, Any (*decode)(msgpack::Reader& r));
// The registered type of that name, or nullptr. Safe to call from any thread at any time.
const TypeInfo* LookupType(std::string_view name);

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

}  // namespace labgob::internal

#endif  // LABGOB_INTERNAL_REGISTRY_H_
