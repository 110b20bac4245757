// Boolean command-line flags of the suites ("-name", "--name", "-name=true|false"). Packages
// define theirs at start-up; the program entry parses what the test runner left over.
#ifndef UTIL_FLAGS_H_
#define UTIL_FLAGS_H_

#include <atomic>
#include <string>

namespace util {

// Defines a flag; the returned object lives for the whole process.
std::atomic<bool>* DefineBoolFlag(const std::string& name, bool default_value, const std::string& usage);

// Parses and removes the defined flags from argv. An unknown flag prints
// "flag provided but not defined: -name" and the flag list, and exits with status 2.
void ParseFlags(int* argc, char** argv);

}  // namespace util

#endif  // UTIL_FLAGS_H_
