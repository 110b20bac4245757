/*
 * Checks which registrations the table accepts and which end the process. Expected failures run in
 * the child process of a death test, so the parent's table gains only the one valid name
 * registered below.
 */
#include "raftapi/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Exists only to make the make field non-empty; no test here calls it.
std::shared_ptr<raftapi::Raft> NoPeer(const raftapi::Peers&, int, std::shared_ptr<tester::Persister>,
                                      raftapi::ApplyCh) {
  return nullptr;
}

// Valid as returned, so a case that spoils one field knows which message to expect.
raftapi::Implementation Complete(std::string name) {
  return {.name = std::move(name),
          .description = "a test registration",
          .make = NoPeer,
          .decodeFailure = "cannot read saved state",
          .layout = raftapi::kLockBasedLayout};
}

// A registration that leaves out what a program needs of a peer, or whose name --raft could
// not take, ends the process when it runs, not when a program first uses it.
TEST(Registry, IncompleteOrBadlyNamedRegistrationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*change)(raftapi::Implementation*);
    const char* message;
  } cases[] = {
      {"no name", [](raftapi::Implementation* r) { r->name.clear(); }, "is not letters, digits"},
      {"a blank in the name", [](raftapi::Implementation* r) { r->name = "my raft"; },
       "is not letters, digits"},
      {"no description", [](raftapi::Implementation* r) { r->description.clear(); },
       "without its description"},
      {"no make", [](raftapi::Implementation* r) { r->make = nullptr; }, "without its make"},
      {"no decode failure line", [](raftapi::Implementation* r) { r->decodeFailure.clear(); },
       "without its decodeFailure"},
      {"no layout", [](raftapi::Implementation* r) { r->layout = {}; }, "without its layout.encode"},
      {"a layout that cannot read", [](raftapi::Implementation* r) { r->layout.decode = nullptr; },
       "without its layout.decode"},
  };
  // Every case starts from a fresh complete value. Clearing the whole layout empties both of its
  // functions, and the message names layout.encode because that one is checked first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raftapi::Implementation r = Complete("bad-one");
    c.change(&r);
    EXPECT_EXIT(raftapi::RegisterImplementation(r), testing::ExitedWithCode(1), c.message);
  }
  EXPECT_EQ(raftapi::FindImplementation("bad-one"), nullptr);
}

TEST(Registry, OneNameRegistersOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name covers every permitted kind of character. Entries cannot be removed, so no other test
  // in this program may register it.
  ASSERT_TRUE(raftapi::RegisterImplementation(Complete("my-raft_2")));
  const raftapi::Implementation* found = raftapi::FindImplementation("my-raft_2");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->decodeFailure, "cannot read saved state");
  EXPECT_EQ(found->layout.decode, raftapi::kLockBasedLayout.decode);
  // With the threadsafe style the child runs this test again from its start, registers the name in
  // its own table, and then fails on the second attempt.
  EXPECT_EXIT(raftapi::RegisterImplementation(Complete("my-raft_2")), testing::ExitedWithCode(1),
              "my-raft_2 registered twice");
}

}  // namespace
