// Fatal: the line for internal impossibilities. Writes the local date and time, a blank and
// the message (plus a line end if it has none) to standard error and exits with status 1.
#ifndef UTIL_FATAL_H_
#define UTIL_FATAL_H_

#include <fmt/format.h>

#include <string_view>

namespace util {

[[noreturn]] void FatalMessage(std::string_view message);

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace util

#endif  // UTIL_FATAL_H_
