/*
 * Builds the groups and single scripted peers that the conformance tests run on, sends their
 * failures to GoogleTest at the step that found them, and turns implementation names into
 * test-name suffixes.
 */
#include "raftbench/raft_conformance.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

namespace raftbench {

std::unique_ptr<Group> RaftConformance::MakeGroup(Options opt, SourceLocation at) {
  opt.layout = GetParam().layout;
  return std::make_unique<Group>(GetParam().make, opt, FailAt, at);
}

std::string ImplName(const ::testing::TestParamInfo<Impl>& info) {
  std::string out;
  // Set at the start and after each dropped character, so the next character kept is capitalised:
  // "raft_v2" gives "RaftV2".
  bool upper = true;
  for (char c : info.param.name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::unique_ptr<ScriptedPeer> Scripted(const Impl& impl, const Seed& seed, SourceLocation at) {
  return std::make_unique<ScriptedPeer>(impl, FailAt, Seeded(seed), at);
}

void OnePeer(const Impl& impl, const Seed& seed, const std::function<void(ScriptedPeer&)>& script,
             SourceLocation at) {
  RunUntilStopped([&] {
    auto p = Scripted(impl, seed, at);
    script(*p);
  });
}

}  // namespace raftbench
