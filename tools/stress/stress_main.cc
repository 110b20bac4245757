// stress: runs scenarios of a suite many times in parallel and keeps what failed runs left.
// See Usage() in options.cc for the options.

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/stress/options.h"
#include "tools/stress/runner.h"

int main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + 1, all.end());
  std::string error;
  std::optional<stress::Options> o = stress::ParseArgs(args, &error);
  if (!o) {
    if (error.empty()) {
      fmt::print("{}", stress::Usage());
      return 0;
    }
    fmt::print(stderr, "stress: {}\n\n{}", error, stress::Usage());
    return 2;
  }
  return stress::Run(*o, all);
}
