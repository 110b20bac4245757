#include "tester1/timeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tester {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A service whose requests and replies are plain text: "Ping" carries it as it is.
CallWords DescribePing(std::string_view method, std::string_view args, const std::string* reply) {
  return CallWords{std::string(method == "Ping" ? "P" : method), std::string(args), reply ? *reply : "", -1};
}
[[maybe_unused]] const bool registered = (RegisterCallDescriber("Echo", DescribePing, "P Ping"), true);

// A timeline of group 0 with three servers, whose end from server i to server j is "e<i><j>".
struct Fixture {
  std::shared_ptr<Timeline> t = std::make_shared<Timeline>();
  Fixture() {
    for (int i = 0; i < 3; i++) {
      t->NameEnds(
          0, i,
          {"e" + std::to_string(i) + "0", "e" + std::to_string(i) + "1", "e" + std::to_string(i) + "2"});
      t->Started(0, i);
    }
  }
  // A call from server `from` to `to` carrying args, which ends with fate (and reply).
  void Call(int from, int to, const std::string& args, labrpc::Fate fate = labrpc::Fate::kReplied,
            const std::string& reply = "pong") {
    auto req = std::make_shared<const labrpc::ReqMsg>(
        labrpc::ReqMsg{"e" + std::to_string(from) + std::to_string(to), "Echo.Ping", typeid(void), args});
    uint64_t token = t->Sent(req, ServerName(0, to));
    ASSERT_NE(token, 0u);
    labrpc::CallEnd end{fate};
    if (fate == labrpc::Fate::kReplied) end.reply = std::make_shared<const std::string>(reply);
    t->Ended(token, end);
  }
};

// The rows of the table (the lines between the column heads and the legend).
std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> rows;
  size_t at = text.find('\n', text.find("    time")) + 1;
  while (at < text.size() && text.compare(at, 7, "Legend:") != 0) {
    size_t end = text.find('\n', at);
    rows.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return rows;
}

TEST(Timeline, ShowsOnlyTheServersNamedOneColumnEach) {
  Fixture f;
  f.t->Note(0, -1, "partition [0 1] | [2]");
  f.t->Note(0, 2, "SHUTDOWN");
  f.Call(0, 2, "to two");
  f.Call(2, 1, "two to one", labrpc::Fate::kRequestLost);
  f.t->Saw(0, 1, PeerView{3, true});
  const std::string text = f.t->Text(0, {1});
  EXPECT_THAT(text, HasSubstr("Timeline of server 1 ")) << text;
  EXPECT_THAT(text, HasSubstr("    time | server 1\n")) << text;
  std::vector<std::string> rows = Rows(text);
  ASSERT_EQ(rows.size(), 4u) << text;
  EXPECT_THAT(rows[0], HasSubstr("| start #1")) << text;
  EXPECT_THAT(rows[1], HasSubstr("| == partition [0 1] | [2]")) << text;  // the whole group's
  EXPECT_THAT(rows[2], HasSubstr("| P<2 two to one LOST")) << text;       // received, from an unnamed one
  EXPECT_THAT(rows[3], HasSubstr("| LEADER t3 ap 0")) << text;
  EXPECT_THAT(text, Not(HasSubstr("to two"))) << text;  // between servers not named
  EXPECT_THAT(text, Not(HasSubstr("SHUTDOWN"))) << text;
  EXPECT_THAT(text, HasSubstr("Ping.\n")) << text;  // the describer's legend ends it
}

TEST(Timeline, ARoundSharesALineAndRepeatsFold) {
  Fixture f;
  for (int round = 0; round < 3; round++) {
    f.Call(0, 1, "beat");
    f.Call(0, 2, "beat");
  }
  f.Call(0, 1, "entries");
  f.Call(0, 2, "entries", labrpc::Fate::kCut);
  f.t->Saw(0, 0, PeerView{1});
  f.t->Saw(0, 1, PeerView{1});
  f.t->Saw(0, 1, PeerView{1});  // unchanged: not kept
  std::vector<std::string> rows = Rows(f.t->Text(0, {}));
  ASSERT_EQ(rows.size(), 5u) << f.t->Text(0, {});
  EXPECT_THAT(rows[0], ContainsRegex("\\| start #1 +\\| start #1 +\\| start #1$"));  // one instant, one row
  EXPECT_THAT(rows[1], HasSubstr("| P>all beat pong x3"));
  EXPECT_THAT(rows[2], HasSubstr("| P>1 entries pong"));
  EXPECT_THAT(rows[3], HasSubstr("| P>2 entries CUT"));
  EXPECT_THAT(rows[4], ContainsRegex("\\| not leader t1 ap 0 +\\| not leader t1 ap 0$"));
}

TEST(Timeline, KeepsTheLatestEventsAndMarksTheFailure) {
  Fixture f;
  // A call still under way, then so many that its event is dropped before it ends.
  auto req =
      std::make_shared<const labrpc::ReqMsg>(labrpc::ReqMsg{"e01", "Echo.Ping", typeid(void), "early"});
  const uint64_t early = f.t->Sent(req, "server-0-1");
  EXPECT_EQ(f.t->Sent(std::make_shared<const labrpc::ReqMsg>(
                          labrpc::ReqMsg{"a client's end", "Echo.Ping", typeid(void), "x"}),
                      "server-0-1"),
            0u);
  for (size_t k = 0; k < kTimelineEvents; k++) f.Call(1, 2, "n" + std::to_string(k));
  f.t->Ended(early, labrpc::CallEnd{});  // nothing to fill in any more
  EXPECT_EQ(f.t->Kept(), kTimelineEvents);
  EXPECT_EQ(f.t->Dropped(), 4u);  // the three starts and the early call
  f.t->MarkFailure("rule broken");
  const std::string text = f.t->Text(0, {1, 2}, 5);
  EXPECT_THAT(text, HasSubstr("last 5 of ")) << text;
  std::vector<std::string> rows = Rows(text);
  ASSERT_EQ(rows.size(), 5u) << text;
  EXPECT_THAT(rows[3], HasSubstr("| P>2 n4095 pong")) << text;
  EXPECT_THAT(rows[4], HasSubstr("| !! rule broken")) << text;
  EXPECT_NE(f.t->FailureMoment().first, 0);
  EXPECT_EQ(f.t->FailureMoment().second, "rule broken");
}

TEST(Timeline, PageNotesGiveEveryServerALane) {
  Fixture f;
  f.Call(0, 1, "hello");
  f.t->Note(0, -1, "connect all");
  f.t->MarkFailure("rule broken");
  std::map<int, std::string> names;
  std::vector<linearizability::Annotation> notes = f.t->PageNotes(10, &names);
  EXPECT_EQ(names, (std::map<int, std::string>{
                       {9, "failure"}, {10, "server 0"}, {11, "server 1"}, {12, "server 2"}}));
  // Three starts, the call (in its caller's lane), the group's note in every lane, the failure.
  ASSERT_EQ(notes.size(), 3u + 1 + 3 + 1);
  EXPECT_EQ(notes[3].ClientId, 10);
  EXPECT_EQ(notes[3].Description, "P>1 hello pong");
  EXPECT_THAT(notes[3].Details, HasSubstr("Echo.Ping from server 0 to server 1"));
  EXPECT_EQ(notes.back().ClientId, 9);
}

}  // namespace
}  // namespace tester
