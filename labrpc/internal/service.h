// The machinery behind labrpc::MakeService: which described member functions are handlers,
// and the wrapper that decodes a handler's arguments, runs it and encodes its reply.
#ifndef LABRPC_INTERNAL_SERVICE_H_
#define LABRPC_INTERNAL_SERVICE_H_

#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "labgob/labgob.h"

namespace labrpc::internal {

// The parts of a pointer to member function type that decide whether it is a handler: its
// result, its parameters, and whether it may run only on an expiring object (`&&`).
template <class F>
struct MemberFunction {
  static constexpr bool kIs = false;
};

#define LABRPC_MEMBER_FUNCTION(QUALIFIERS, RVALUE_ONLY)                              \
  template <class C, class Result_, class... Params_, bool kNoexcept>                \
  struct MemberFunction<Result_ (C::*)(Params_...) QUALIFIERS noexcept(kNoexcept)> { \
    static constexpr bool kIs = true;                                                \
    static constexpr bool kRvalueOnly = RVALUE_ONLY;                                 \
    using Result = Result_;                                                          \
    using Params = std::tuple<Params_...>;                                           \
  };
LABRPC_MEMBER_FUNCTION(, false)
LABRPC_MEMBER_FUNCTION(const, false)
LABRPC_MEMBER_FUNCTION(volatile, false)
LABRPC_MEMBER_FUNCTION(const volatile, false)
LABRPC_MEMBER_FUNCTION(&, false)
LABRPC_MEMBER_FUNCTION(const&, false)
LABRPC_MEMBER_FUNCTION(volatile&, false)
LABRPC_MEMBER_FUNCTION(const volatile&, false)
LABRPC_MEMBER_FUNCTION(&&, true)
LABRPC_MEMBER_FUNCTION(const&&, true)
LABRPC_MEMBER_FUNCTION(volatile&&, true)
LABRPC_MEMBER_FUNCTION(const volatile&&, true)
#undef LABRPC_MEMBER_FUNCTION

// A member function of the handler shape `void (const Args*, Reply*)` (Args* may be
// non-const), whatever its qualifiers, noexcept included.
template <class F, class = void>
struct HandlerShape : std::false_type {};
template <class F>
struct HandlerShape<F, std::enable_if_t<MemberFunction<F>::kIs>> {
  using Fn = MemberFunction<F>;
  using Params = typename Fn::Params;
  static constexpr bool kPointers = [] {
    if constexpr (std::tuple_size_v<Params> != 2) {
      return false;
    } else {
      using P0 = std::tuple_element_t<0, Params>;
      using P1 = std::tuple_element_t<1, Params>;
      return std::is_pointer_v<P0> && std::is_pointer_v<P1> && !std::is_const_v<std::remove_pointer_t<P1>>;
    }
  }();
  static constexpr bool value = std::is_void_v<typename Fn::Result> && kPointers;
};

template <class F>
using HandlerArgs =
    std::remove_cv_t<std::remove_pointer_t<std::tuple_element_t<0, typename MemberFunction<F>::Params>>>;
template <class F>
using HandlerReply = std::remove_pointer_t<std::tuple_element_t<1, typename MemberFunction<F>::Params>>;

constexpr bool IsExportedName(const char* name) { return name[0] >= 'A' && name[0] <= 'Z'; }

template <class T>
using PublicFunctions =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_function |
                                             boost::describe::mod_inherited>;

// True unless one of T's described public, capitalised member functions has the handler shape
// but may run only on an expiring object: the shared receiver of a service never is one, so
// such a handler could never be called.
template <class T>
constexpr bool EveryHandlerCallable() {
  bool ok = true;
  boost::mp11::mp_for_each<PublicFunctions<T>>([&](auto D) {
    using F = std::remove_cv_t<decltype(D.pointer)>;
    if constexpr (HandlerShape<F>::value) {
      if (MemberFunction<F>::kRvalueOnly && IsExportedName(D.name)) ok = false;
    }
  });
  return ok;
}

using Handler = std::function<std::string(std::string_view args)>;

// Room made for a request or reply before it is encoded: most records of the calls fit, so
// that encoding one allocates once instead of growing its string byte by byte.
inline constexpr size_t kEncodedReserve = 128;

// The handlers of *self by name. self must outlive the handlers (the service holds it).
template <class T>
std::map<std::string, Handler> CollectHandlers(T* self) {
  std::map<std::string, Handler> methods;
  boost::mp11::mp_for_each<PublicFunctions<T>>([&](auto D) {
    using F = std::remove_cv_t<decltype(D.pointer)>;
    if constexpr (HandlerShape<F>::value && !MemberFunction<F>::kRvalueOnly) {
      using A = HandlerArgs<F>;
      using R = HandlerReply<F>;
      if (!IsExportedName(D.name)) return;
      auto fn = D.pointer;
      methods.emplace(std::string(D.name), [self, fn](std::string_view bytes) {
        A args{};
        labgob::LabDecoder dec(bytes);
        dec.Decode(&args);  // on failure the handler still runs with what was decoded
        R reply{};
        (self->*fn)(&args, &reply);
        std::string out;
        out.reserve(kEncodedReserve);
        labgob::LabEncoder enc(&out);
        enc.Encode(reply);
        return out;
      });
    }
  });
  return methods;
}

// "Raft" for "raft::Raft".
std::string ShortTypeName(std::string qualified);

}  // namespace labrpc::internal

#endif  // LABRPC_INTERNAL_SERVICE_H_
