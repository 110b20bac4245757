/*
 * Builds the complete line before a single fwrite, flushing stdout first so earlier output is not
 * lost: _Exit runs no atexit handlers and need not flush stdio buffers.
 */
#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace util {

void FatalMessage(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}", stamp, message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace util
