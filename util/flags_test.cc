/*
 * Feeds word lists through ParseFlags as a program's argv and checks the flag values and the words
 * left over. Flags live for the whole process, so a value set by one Parse call is still there at
 * the next. Refused input ends the process, so those cases run under EXPECT_EXIT, which matches
 * the exit status and the printed message.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

// Runs ParseFlags over the words and returns what it left for the program.
std::vector<std::string> Parse(std::vector<std::string> words) {
  // The program name takes slot 0, which the return skips: {"--t-on", "x"} goes in with argc 3,
  // comes out with argc 2 and yields {"x"}.
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  // These pointers aim into the strings of words, so words must not change until the result is
  // copied.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  ParseFlags(&argc, argv.data());
  return std::vector<std::string>(argv.begin() + 1, argv.begin() + argc);
}

std::string OnlyAorB(const std::string& v) { return v == "a" || v == "b" ? "" : "want a or b"; }

TEST(Flags, BoolAndTextForms) {
  std::atomic<bool>* on = DefineBoolFlag("t-on", false, "a switch");
  StringFlag* name = DefineStringFlag(
      "t-name", "a", [] { return "a name"; }, OnlyAorB);
  EXPECT_EQ(name->Get(), "a");
  EXPECT_FALSE(name->Given());
  // Must run before the table: its rows give t-name, and StringFlag offers no way to clear given_.
  Parse({"--t-on"});
  EXPECT_FALSE(name->Given());

  const struct {
    std::vector<std::string> words;
    bool on;
    std::string name;
    std::vector<std::string> left;
  } cases[] = {
      {{"--t-on", "x"}, true, "a", {"x"}},
      {{"-t-on=false", "--t-name=b"}, false, "b", {}},
      {{"--t-name", "a", "rest"}, false, "a", {"rest"}},
      {{"-t-on=1", "-t-name", "b"}, true, "b", {}},
  };
  for (const auto& c : cases) {
    // Only the switch is reset, so row order matters for the text flag: the first row expects the
    // default "a", and the third gives "a" again after the second left "b".
    on->store(false);
    EXPECT_EQ(Parse(c.words), c.left) << c.words[0];
    EXPECT_EQ(on->load(), c.on) << c.words[0];
    EXPECT_EQ(name->Get(), c.name) << c.words[0];
  }
  EXPECT_TRUE(name->Given());
  // A second definition is the first flag.
  EXPECT_EQ(DefineStringFlag("t-name", "zzz", [] { return ""; }), name);
}

TEST(FlagsDeathTest, RefusedValuesExitWithStatus2) {
  DefineBoolFlag("d-on", false, "a switch");
  DefineStringFlag(
      "d-name", "a", [] { return "one of a, b"; }, OnlyAorB);
  EXPECT_EXIT(Parse({"--d-name=c"}), testing::ExitedWithCode(2),
              "invalid value \"c\" for flag -d-name: want a or b");
  EXPECT_EXIT(Parse({"--d-name"}), testing::ExitedWithCode(2), "flag needs an argument: -d-name");
  EXPECT_EXIT(Parse({"--d-on=maybe"}), testing::ExitedWithCode(2), "invalid boolean value");
  EXPECT_EXIT(Parse({"--nope"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -nope(.|\n)*-d-name string\n.*one of a, b \\(default \"a\"\\)");
}

}  // namespace
}  // namespace util
