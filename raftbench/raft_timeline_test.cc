/*
 * Checks the wording of Raft calls and the extraction of server numbers from violation messages.
 * Both tests run through tables: the first encodes argument and reply records with labgob, hands
 * the bytes to DescribeRaftCall and compares the text, and the second feeds messages to
 * ServersNamed.
 */
#include "raftbench/raft_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labgob/labgob.h"
#include "raftapi/raftapi.h"
#include "raftbench/raft_testing.h"

namespace raftbench {
namespace {

template <class T>
std::string Bytes(const T& v) {
  std::string b;
  labgob::LabEncoder enc(&b);
  // Encode returns true on failure; a failure is recorded against the test, but the bytes are
  // still returned and the cases go on.
  EXPECT_FALSE(enc.Encode(v));
  return b;
}

TEST(RaftTimeline, CallsInWords) {
  // The entries below carry a Cmd inside labgob::Any, so the type is registered before they are
  // encoded and decoded.
  labgob::Register<Cmd>();
  raftapi::AppendEntriesArgs ae{
      5, 1, 12, 4, {raftapi::Entry(4, labgob::Any(Cmd{7})), raftapi::Entry(5, labgob::Any(Cmd{8}))}, 11};
  raftapi::AppendEntriesArgs beat{5, 1, 14, 5, {}, 13};
  raftapi::RequestVoteArgs rv{6, 2, 14, 5};
  // The 300 bytes show up in the expected words as a size, 300B, not as contents.
  raftapi::InstallSnapshotArgs is{5, 1, 100, 4, std::string(300, 'x')};
  const struct {
    const char* method;
    std::string args;
    std::string reply;  // empty: none
    const char* want_request;
    const char* want_reply;
  } cases[] = {
      {"AppendEntries", Bytes(ae), Bytes(raftapi::AppendEntriesReply{5, true}), "t5 p12/t4 +2 t4-t5 c11",
       "ok"},
      {"AppendEntries", Bytes(beat), Bytes(raftapi::AppendEntriesReply{7, false}), "t5 p14/t5 c13", "no: t7"},
      // The peers' hints: a term of the replier's log and where it starts; or a term no entry can have
      // (above the request's), which says where its log ends.
      {"AppendEntries", Bytes(beat), Bytes(raftapi::AppendEntriesReply{5, false, 3, 9, true}),
       "t5 p14/t5 c13", "no: x t3 from 9"},
      {"AppendEntries", Bytes(beat), Bytes(raftapi::AppendEntriesReply{5, false, 6, 10, true}),
       "t5 p14/t5 c13", "no: short, from 10"},
      {"AppendEntries", Bytes(beat), Bytes(raftapi::AppendEntriesReply{5, false}), "t5 p14/t5 c13", "no"},
      {"AppendEntries", Bytes(beat), "", "t5 p14/t5 c13", ""},
      {"RequestVote", Bytes(rv), Bytes(raftapi::RequestVoteReply{6, true}), "t6 last 14/t5", "GRANTED"},
      {"RequestVote", Bytes(rv), Bytes(raftapi::RequestVoteReply{6, false}), "t6 last 14/t5", "refused"},
      {"RequestVote", Bytes(rv), Bytes(raftapi::RequestVoteReply{8, false}), "t6 last 14/t5", "refused: t8"},
      {"InstallSnapshot", Bytes(is), Bytes(raftapi::InstallSnapshotReply{5}), "t5 @100/t4 300B", "ok"},
      {"RequestVote", "\xc1 not msgpack", "", "(request does not decode)", ""},
      {"AppendEntries", Bytes(beat), "\xc1", "t5 p14/t5 c13", "(reply does not decode)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.want_request);
    // An empty reply in the table becomes a null pointer, which DescribeRaftCall takes as no
    // reply.
    tester::CallWords w = DescribeRaftCall(c.method, c.args, c.reply.empty() ? nullptr : &c.reply);
    EXPECT_EQ(w.request, c.want_request);
    EXPECT_EQ(w.reply, c.want_reply);
  }
}

// Numbers are expected once each, in order of first mention: the first message names 3 and 4 twice
// and gives {3, 4}. The instance number in the second message is no server and must stay out.
TEST(RaftTimeline, ServersAViolationNames) {
  const struct {
    const char* message;
    std::vector<int> want;
  } cases[] = {
      {"election safety: servers 3 and 4 are both leader in term 1: server 3 said so first, then server 4",
       {3, 4}},
      {"log matching: server 2 (instance 3) holds index 7 of term 2", {2}},
      {"servers 1, 2 and 4 applied", {1, 2, 4}},
      {"no server named", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServersNamed(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace raftbench
