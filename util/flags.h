// Command-line flags of the suites ("-name", "--name", "-name=value", and for a text flag also
// "-name value"). Packages define theirs at start-up; the program entry parses what the test
// runner left over.
#ifndef UTIL_FLAGS_H_
#define UTIL_FLAGS_H_

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace util {

// Defines a boolean flag; the returned object lives for the whole process.
std::atomic<bool>* DefineBoolFlag(const std::string& name, bool default_value, const std::string& usage);

// A text flag's value. Thread-safe; lives for the whole process.
class StringFlag {
 public:
  explicit StringFlag(std::string value) : value_(std::move(value)) {}
  std::string Get() const EXCLUDES(mu_);
  // Whether the command line gave the flag (with any value).
  bool Given() const EXCLUDES(mu_);
  void Set(std::string value) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::string value_ GUARDED_BY(mu_);
  bool given_ GUARDED_BY(mu_) = false;
};

// Checks a text flag's value when the command line is parsed: returns an empty string to accept
// it, or the message to print (the program then exits with status 2).
using FlagValidator = std::function<std::string(const std::string& value)>;

// A text flag's help line, made when it is printed (so it can list what was registered after
// the flag was defined).
using FlagUsage = std::function<std::string()>;

// Defines a text flag; the returned object lives for the whole process. A second definition of
// the same name returns the first one's value.
StringFlag* DefineStringFlag(const std::string& name, const std::string& default_value, FlagUsage usage,
                             FlagValidator validate = nullptr);

// Parses and removes the defined flags from argv. An unknown flag prints
// "flag provided but not defined: -name" and the flag list, and exits with status 2; so does a
// text flag without a value or with one its validator refuses (with the validator's message).
void ParseFlags(int* argc, char** argv);

// The program's name and the words of the flags ParseFlags took, as given (for a command that
// runs the program again the same way).
std::vector<std::string> ParsedCommandLine();

}  // namespace util

#endif  // UTIL_FLAGS_H_
