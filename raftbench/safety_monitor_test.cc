/*
 * Feeds the safety monitor hand-made histories and checks which rule it reports, if any, and with
 * what wording. The table tests give every case a fresh monitor whose report callback appends to a
 * local vector, run the case's steps on it, then compare the rule and pieces of the message. Those
 * steps call the monitor directly, on the test's own thread, so the order of the calls is the
 * history being judged. Later tests go through watched peers and the poll thread, using a fake
 * peer and a fake saved state. There a report can arrive on the poll thread, so it is handed over
 * through a channel or a mutex.
 */
#include "raftbench/safety_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "labgob/labgob.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace raftbench {

using raftapi::ApplyMsg;
using raftapi::Raft;
namespace {

// The payload is a plain int, which reports print as a number; the expected messages ("applied 20
// at index 2") depend on that.
ApplyMsg Cmd(int64_t index, int value) {
  ApplyMsg m;
  m.CommandValid = true;
  m.CommandIndex = index;
  m.Command = labgob::Any(value);
  return m;
}

// The bytes are the same at every index. That is enough for the cases on order, whose monitor has
// no layout and was told of no snapshots, so it has nothing to compare them with.
ApplyMsg Snap(int64_t index, int64_t term) {
  ApplyMsg m;
  m.SnapshotValid = true;
  m.SnapshotIndex = index;
  m.SnapshotTerm = term;
  m.Snapshot = "state";
  return m;
}

// Feeds one instance of server `server`, started from a state covering base, with msgs.
void Feed(SafetyMonitor& m, int server, int64_t base, const std::vector<ApplyMsg>& msgs) {
  // Every call starts another instance, so feeding the same server twice makes instances 1 and 2,
  // the numbers that appear in messages.
  std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(server);
  // Begin has to come before the first Apply: the first index delivered is judged against this
  // base.
  inc->Begin(base);
  for (const ApplyMsg& msg : msgs) inc->Apply(msg);
}

TEST(SafetyMonitor, RulesOnAppliesAndLeaders) {
  const struct {
    const char* name;
    std::function<void(SafetyMonitor&)> steps;
    const char* rule;  // nullptr: no violation
    std::vector<std::string> in_message;
  } cases[] = {
      {"in order",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(2, 20), Cmd(3, 30)});
       },
       nullptr,
       {}},
      {"replays what the restored state covers",
       [](SafetyMonitor& m) {
         // A first index at or below the base is accepted as a replay: with base 3, index 2
         // passes, and from there 3 and 4 follow one by one.
         Feed(m, 0, 3, {Cmd(2, 20), Cmd(3, 30), Cmd(4, 40)});
       },
       nullptr,
       {}},
      {"snapshot then the next index",
       [](SafetyMonitor& m) {
         // A snapshot may jump ahead, here from 1 to 5; the next command must then be 6.
         Feed(m, 0, 0, {Cmd(1, 10), Snap(5, 2), Cmd(6, 60)});
       },
       nullptr,
       {}},
      {"index goes back",
       [](SafetyMonitor& m) {
         // Index 2 carries the same command as before, so state machine safety holds and only the
         // order is broken.
         Feed(m, 1, 0, {Cmd(1, 10), Cmd(2, 20), Cmd(3, 30), Cmd(2, 20)});
       },
       kMonotonicApplication,
       {"server 1 (instance 1) applied index 2 after index 3", "went back"}},
      {"gap",
       [](SafetyMonitor& m) {
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(3, 30)});
       },
       kMonotonicApplication,
       {"applied index 3 after index 1", "gap"}},
      {"gap after the restored state",
       [](SafetyMonitor& m) { Feed(m, 2, 5, {Cmd(7, 70)}); },
       kMonotonicApplication,
       {"server 2 (instance 1) applied index 7 first", "covers index 5"}},
      {"gap after a snapshot",
       [](SafetyMonitor& m) {
         // The snapshot moves the last delivered index to 5, so 6 is due and 7 leaves a gap.
         Feed(m, 0, 0, {Snap(5, 2), Cmd(7, 70)});
       },
       kMonotonicApplication,
       {"index 7 after index 5"}},
      {"stale snapshot",
       [](SafetyMonitor& m) {
         // A snapshot must land beyond what was already applied; 2 is behind 3 even though no
         // command is replayed.
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(2, 20), Cmd(3, 30), Snap(2, 1)});
       },
       kMonotonicApplication,
       {"snapshot at index 2 (term 1)", "already applied", "index 3"}},
      {"snapshot at the restored state",
       [](SafetyMonitor& m) { Feed(m, 0, 4, {Snap(4, 1)}); },
       kMonotonicApplication,
       {"snapshot at index 4"}},
      {"two servers, two commands at one index",
       [](SafetyMonitor& m) {
         // Tells the monitor that 20 was proposed at index 2 in term 3, which is how the message
         // can give its term. Nobody proposed 21, so its term is shown as unknown.
         m.SawStart(0, 2, 3, labgob::Any(20));
         Feed(m, 0, 0, {Cmd(1, 10), Cmd(2, 20)});
         Feed(m, 1, 0, {Cmd(1, 10), Cmd(2, 21)});
       },
       kStateMachineSafety,
       {"server 0 applied 20 at index 2 (term 3)",
        "server 1 (instance 1) applied 21 at index 2 (term unknown)"}},
      {"one server, two instances, two commands",
       [](SafetyMonitor& m) {
         // The first command at an index is remembered for the whole group and across restarts, so
         // instance 2 is held to what instance 1 applied.
         Feed(m, 0, 0, {Cmd(1, 10)});
         Feed(m, 0, 0, {Cmd(1, 11)});
       },
       kStateMachineSafety,
       {"server 0 (instance 2) applied 11 at index 1"}},
      {"an answered command replaced",
       [](SafetyMonitor& m) {
         // Built by hand instead of with Feed, because Answered must be called on the instance
         // that applied the command. That answer turns the later mismatch from state machine
         // safety into the rule on committed entries.
         std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(0);
         inc->Begin(0);
         inc->Apply(Cmd(1, 10));
         inc->Answered(1);
         Feed(m, 2, 0, {Cmd(1, 12)});
       },
       kCommittedSurvive,
       {"server 0 answered a client for 10 at index 1", "server 2 (instance 1) applied 12"}},
      {"answered after another server applied something else",
       [](SafetyMonitor& m) {
         Feed(m, 1, 0, {Cmd(1, 11)});
         std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(0);
         inc->Begin(0);
         inc->Apply(Cmd(1, 10));  // reported as it is applied
         // The mismatch was already reported by the Apply above; the answer that follows must not
         // add a second report.
         inc->Answered(1);
       },
       kStateMachineSafety,
       {"server 1 applied 11 at index 1"}},
      {"one leader per term",
       [](SafetyMonitor& m) {
         // Repeating a claim by the same server is harmless, and so is SawStart confirming server
         // 1 in term 2: only a different server in the same term breaks the rule.
         m.SawLeader(0, 1);
         m.SawLeader(0, 1);
         m.SawLeader(1, 2);
         m.SawStart(1, 1, 2, labgob::Any(10));
       },
       nullptr,
       {}},
      {"two leaders in one term",
       [](SafetyMonitor& m) {
         // An accepted Start counts as a claim to lead, just like SawLeader. The message names the
         // servers in the order they claimed the term, 2 before 0.
         m.SawLeader(2, 4);
         m.SawStart(0, 1, 4, labgob::Any(10));
       },
       kElectionSafety,
       {"servers 2 and 0 are both leader in term 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Violation> seen;
    // No layout is passed, so the rules on saved logs stay off and just those on applies and
    // leaders can fire.
    std::shared_ptr<SafetyMonitor> m =
        SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); });
    c.steps(*m);
    if (c.rule == nullptr) {
      // The streamed text is evaluated only if the check fails, so front() is never called on an
      // empty vector.
      EXPECT_TRUE(seen.empty()) << seen.front().message;
      EXPECT_FALSE(m->Violated());
      continue;
    }
    // Also proves that one broken rule gives one report. ASSERT leaves the test at once, which
    // protects the seen[0] below but skips the remaining cases.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, c.rule);
    EXPECT_TRUE(m->Violated());
    // rfind with position 0 matches only at the start, so this checks that the message opens with
    // the rule's name.
    EXPECT_EQ(seen[0].message.rfind(std::string(c.rule) + ": ", 0), 0u) << seen[0].message;
    for (const std::string& part : c.in_message)
      EXPECT_NE(seen[0].message.find(part), std::string::npos) << seen[0].message;
  }
}

// A saved state in term `term` whose log holds, from index0 on, entries of the given terms and
// commands (command 0: none, as a compacted base entry may be).
raftapi::SavedState Saved(int64_t term, int64_t index0, const std::vector<std::pair<int64_t, int>>& log) {
  raftapi::SavedState s;
  s.currentTerm = term;
  s.index0 = index0;
  s.snapshotIndex = index0;
  // The entry at position i stands for index index0 + i. Saved(2, 2, {{1, 0}, {2, 12}, {2, 13}})
  // has its base at index 2 with term 1, then 12 at index 3 and 13 at index 4.
  for (const auto& [t, c] : log) s.log.emplace_back(t, c == 0 ? labgob::Any() : labgob::Any(c));
  // The base entry's term doubles as the snapshot's term, so the two agree in every state built
  // here; an empty log gives 0.
  s.snapshotTerm = s.log.empty() ? 0 : s.log[0].Term;
  return s;
}

// Server `server` answers a client for value at index, and is then asked its term.
void Answer(SafetyMonitor& m, int server, int64_t index, int value, int64_t term) {
  std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(server);
  // Starting from index - 1 makes index the next one due, so the helper can answer at any index
  // without feeding those before it.
  inc->Begin(index - 1);
  inc->Apply(Cmd(index, value));
  inc->Answered(index);
  // The count is read after Answered, so it includes this answer and the term can be attached to
  // it. A count taken earlier would leave the answer without a term, and it would not be held
  // against later leaders.
  m.SawTerm(server, term, m.AnswersSoFar());
}

TEST(SafetyMonitor, RulesOnSavedLogs) {
  const struct {
    const char* name;
    std::function<void(SafetyMonitor&)> steps;
    const char* rule;  // nullptr: no violation
    std::vector<std::string> in_message;
  } cases[] = {
      {"logs that agree, one of them compacted",
       [](SafetyMonitor& m) {
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {1, 10}, {1, 11}, {2, 12}}));
         // The logs overlap at index 3, where both hold 12 in term 2 after an entry of term 1. The
         // base at index 2 carries no command while server 0 has 11 there; that must not count as
         // a difference.
         m.SawSavedState(1, Saved(2, 2, {{1, 0}, {2, 12}, {2, 13}}));
       },
       nullptr,
       {}},
      {"one index and term, two commands",
       [](SafetyMonitor& m) {
         m.SawSavedState(0, Saved(1, 0, {{0, 0}, {1, 10}, {1, 11}}));
         m.SawSavedState(2, Saved(1, 0, {{0, 0}, {1, 10}, {1, 19}}));
       },
       kLogMatching,
       {"server 0 held 11 at index 2 in term 1; server 2 holds 19 there in the same term"}},
      {"one index and term, two entries before it",
       [](SafetyMonitor& m) {
         // The entries at index 2 are identical, 12 in term 3. What differs is the term before
         // them, 1 against 2, and that alone breaks the rule.
         m.SawSavedState(0, Saved(3, 0, {{0, 0}, {1, 10}, {3, 12}}));
         m.SawSavedState(1, Saved(3, 0, {{0, 0}, {2, 11}, {3, 12}}));
       },
       kLogMatching,
       {"servers 0 and 1 both hold the entry of term 3 at index 2, but at index 1 server 0 held term 1 and "
        "server 1 holds term 2"}},
      {"a conflict overwritten in place, its stale tail kept",
       [](SafetyMonitor& m) {
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {2, 10}, {2, 11}}));
         // Index 1 was replaced by an entry of term 3, but 11 of term 2 still follows it. Server 0
         // has that same entry after term 2, so the leftover tail gives the mistake away.
         m.SawSavedState(1, Saved(3, 0, {{0, 0}, {3, 12}, {2, 11}}));
       },
       kLogMatching,
       {"at index 1 server 0 held term 2 and server 1 holds term 3"}},
      {"a compaction that gives the base entry another term",
       [](SafetyMonitor& m) {
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {1, 10}, {1, 11}, {2, 12}}));
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {1, 10}, {1, 11}, {2, 12}}));
         // The base at index 2 now says term 2 where the log had term 1. The entry at index 3 is
         // unchanged, yet its predecessor's term no longer fits what server 0 held.
         m.SawSavedState(1, Saved(2, 2, {{2, 0}, {2, 12}}));
       },
       kLogMatching,
       {"servers 0 and 1 both hold the entry of term 2 at index 3, but at index 2 server 0 held term 1 and "
        "server 1 holds term 2"}},
      {"a leader's own entries grow and go into its snapshot",
       [](SafetyMonitor& m) {
         // The claim comes before the first read because the append-only rule covers a server's
         // entries only while it is known to lead the term it saved.
         m.SawLeader(0, 2);
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {1, 10}, {2, 11}}));
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {1, 10}, {2, 11}, {2, 12}}));
         // The log now starts at index 2, so index 1 is covered by the snapshot; 11 and 12 are
         // still at indexes 2 and 3.
         m.SawSavedState(0, Saved(2, 2, {{2, 11}, {2, 12}}));
       },
       nullptr,
       {}},
      {"a leader loses an entry of its term",
       [](SafetyMonitor& m) {
         m.SawLeader(0, 2);
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {1, 10}, {2, 11}, {2, 12}}));
         // The log still starts at index 0, so no snapshot explains why index 3 is gone.
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {1, 10}, {2, 11}}));
       },
       kLeaderAppendOnly,
       {"server 0, leader in term 2, held 12 at index 3 (term 2); its log now ends at index 2"}},
      {"a leader changes an entry of its term",
       [](SafetyMonitor& m) {
         m.SawLeader(1, 2);
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {2, 11}}));
         // The command is still 11; the changed term by itself makes it a different entry.
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {1, 11}}));
       },
       kLeaderAppendOnly,
       {"held 11 at index 1 (term 2); it now holds 11 (term 1) there"}},
      {"a leader overwrites an entry of its term with another command of that term",
       [](SafetyMonitor& m) {
         // Its own two reads also disagree at one index and term; the rule it broke is the
         // leader's.
         m.SawLeader(1, 2);
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {2, 11}}));
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {2, 19}}));
       },
       kLeaderAppendOnly,
       {"held 11 at index 1 (term 2); it now holds 19 (term 2) there"}},
      {"a follower, and a leader once its term is over, may lose entries",
       [](SafetyMonitor& m) {
         m.SawLeader(0, 2);
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {2, 11}, {2, 12}}));
         // The saved term is now 3, so server 0 no longer counts as leader of term 2 and may drop
         // index 2. Server 1 below never claimed to lead.
         m.SawSavedState(0, Saved(3, 0, {{0, 0}, {2, 11}}));
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {2, 11}, {2, 12}}));
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {2, 11}}));
       },
       nullptr,
       {}},
      {"a leader's next incarnation starts from what it saved before its crash",
       [](SafetyMonitor& m) {
         // A crash keeps the saved state as it was then; the dead instance may still save.
         m.SawLeader(0, 2);
         m.NewIncarnation(0);
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {2, 11}, {2, 12}}));
         // The new instance clears what the old one was seen to hold. Without this call the
         // shorter log below would read as a leader losing index 2.
         m.NewIncarnation(0);
         m.SawSavedState(0, Saved(2, 0, {{0, 0}, {2, 11}}));
       },
       nullptr,
       {}},
      {"a new leader holds what was answered, or has it in its snapshot",
       [](SafetyMonitor& m) {
         Answer(m, 0, 1, 10, 1);
         Answer(m, 0, 2, 11, 1);
         m.SawLeader(1, 2);
         // The log starts at index 1, so the answer 10 there lies within the snapshot, while 11 is
         // found at index 2 in the log itself.
         m.SawSavedState(1, Saved(2, 1, {{1, 0}, {1, 11}}));
       },
       nullptr,
       {}},
      {"a new leader lacks what was answered in an earlier term",
       [](SafetyMonitor& m) {
         // Supplies the "(term 1)" after index 2 in the message, the term the command was proposed
         // in. The closing "in term 1" is the answering server's term, told through Answer.
         m.SawStart(0, 2, 1, labgob::Any(11));
         Answer(m, 0, 2, 11, 1);
         m.SawLeader(1, 2);
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {1, 10}}));
       },
       kLeaderCompleteness,
       {"server 1 leads term 2 but its log ends at index 1, without 11 at index 2 (term 1), answered to a "
        "client by server 0 in term 1"}},
      {"a new leader holds another command where one was answered",
       [](SafetyMonitor& m) {
         Answer(m, 0, 1, 10, 1);
         m.SawLeader(2, 3);
         m.SawSavedState(2, Saved(3, 0, {{0, 0}, {2, 17}}));
       },
       kLeaderCompleteness,
       {"server 2 leads term 3 but holds 17 (term 2) at index 1, where server 0 answered a client for 10 in "
        "term 1"}},
      {"an answer's term learnt after the leader's log was read, its log unchanged since",
       [](SafetyMonitor& m) {
         m.SawLeader(1, 2);
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {1, 10}, {2, 17}}));
         // At the first read nothing had been answered at index 2, so 17 there was fine. This
         // makes it a conflict, and telling the very same state again must bring it out.
         Answer(m, 0, 2, 11, 1);
         m.SawSavedState(1, Saved(2, 0, {{0, 0}, {1, 10}, {2, 17}}));
       },
       kLeaderCompleteness,
       {"server 1 leads term 2 but holds 17 (term 2) at index 2, where server 0 answered a client for 11 in "
        "term 1"}},
      {"answered in the leader's own term, or in a term not yet known",
       [](SafetyMonitor& m) {
         // The leader below is in term 2 as well, so this answer is not from an earlier term and
         // its empty log is not held to it.
         Answer(m, 0, 1, 10, 2);
         std::shared_ptr<SafetyMonitor::Incarnation> inc = m.NewIncarnation(1);
         inc->Begin(1);
         inc->Apply(Cmd(2, 11));
         inc->Answered(2);    // server 1's term after this answer is never learnt
         m.SawTerm(1, 1, 0);  // asked before it
         m.SawLeader(2, 2);
         m.SawSavedState(2, Saved(2, 0, {{0, 0}}));
       },
       nullptr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Violation> seen;
    std::shared_ptr<SafetyMonitor> m =
        SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); }, raftapi::kLockBasedLayout);
    c.steps(*m);
    if (c.rule == nullptr) {
      EXPECT_TRUE(seen.empty()) << seen.front().message;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, c.rule);
    for (const std::string& part : c.in_message)
      EXPECT_NE(seen[0].message.find(part), std::string::npos) << seen[0].message;
  }
}

// The words of the row of a report's table of logs that begins with label, brackets dropped;
// empty if there is none.
std::vector<std::string> Row(const std::string& logs, const std::string& label) {
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    // A table row is two spaces, the label and another space. Lines with a colon are prose about a
    // server, not cells.
    if (line.rfind("  " + label + " ", 0) != 0 || line.find(':') != std::string::npos) continue;
    // Brackets mark the index in question; turned into spaces, "[2]" reads as the plain word "2".
    std::replace(line.begin(), line.end(), '[', ' ');
    std::replace(line.begin(), line.end(), ']', ' ');
    std::istringstream words(line.substr(label.size() + 2));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

TEST(SafetyMonitor, AReportShowsTheLogsOfTheServersItNamesAroundTheIndex) {
  labgob::Register<int>();
  std::vector<Violation> seen;
  std::shared_ptr<SafetyMonitor> m =
      SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); }, raftapi::kLockBasedLayout);
  m->NewIncarnation(0);
  m->NewIncarnation(2);
  m->NewIncarnation(2);  // a restart before the entry at index 2 was written
  // Moving the clock separates the first three starts, the first sight of index 2 and the later
  // restart in time, which decides what the restarts line lists.
  util::AdvanceClockForTesting(util::seconds(1));
  m->SawSavedState(0, Saved(3, 0, {{0, 0}, {1, 10}, {1, 11}, {3, 12}}));
  util::AdvanceClockForTesting(util::seconds(1));
  m->NewIncarnation(2);  // and one after
  // Index 2 holds 19 in term 1 where server 0 had 11 in the same term. This is the clash that is
  // reported and the index the table is drawn around.
  m->SawSavedState(2, Saved(4, 1, {{1, 0}, {1, 19}, {4, 13}}));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].rule, kLogMatching);
  const std::string& logs = seen[0].logs;
  EXPECT_NE(logs.find("saved logs around index 2"), std::string::npos) << logs;
  // The columns run to 6, past the end of both logs at index 3, so the rows below must also show
  // how missing entries look.
  EXPECT_EQ(Row(logs, "index"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"})) << logs;
  EXPECT_NE(logs.find("[2]"), std::string::npos) << logs;
  EXPECT_EQ(Row(logs, "server 0"), (std::vector<std::string>{"0", "1", "1", "3", ".", ".", "."})) << logs;
  // The cells are terms: "s" is an index below the log's start, covered by the snapshot at 1, and
  // "." is an index past its end.
  EXPECT_EQ(Row(logs, "server 2"), (std::vector<std::string>{"s", "1", "1", "4", ".", ".", "."})) << logs;
  EXPECT_NE(
      logs.find("server 0: saved term 3, vote none, log 0..3; said nothing to the poll; applied nothing"),
      std::string::npos)
      << logs;
  EXPECT_NE(logs.find("server 2: saved term 4, vote none, log 1..3 (snapshot at 1, term 1)"),
            std::string::npos)
      << logs;
  const size_t restarts = logs.find("restarts since index 2 was first written at ");
  // Must stop here on failure: substr below would throw if given npos as its position.
  ASSERT_NE(restarts, std::string::npos) << logs;
  const std::string line = logs.substr(restarts, logs.find('\n', restarts) - restarts);
  EXPECT_NE(line.find("server 0 none; server 2 instance 3 at "), std::string::npos) << line;
  // Instance 2 started before index 2 was first seen, so it cannot explain the difference and is
  // left out.
  EXPECT_EQ(line.find("instance 2"), std::string::npos) << line;
}

// A view of saved state that the test sets.
struct FakeSaved {
  // Needed because the poll thread reads through the view while the test replaces the state.
  util::Mutex mu;
  std::string raftState GUARDED_BY(mu);
  std::string snapshot GUARDED_BY(mu);
  int reads GUARDED_BY(mu) = 0;  // of raftState
  int Reads() EXCLUDES(mu) {
    util::MutexLock l(&mu);
    return reads;
  }
  void Set(const raftapi::SavedState& s, std::string snap) EXCLUDES(mu) {
    util::MutexLock l(&mu);
    raftState = raftapi::kLockBasedLayout.encode(s);
    snapshot = std::move(snap);
  }
  SavedView View() {
    // The functions hold a bare pointer to this object, so it must outlive every call through the
    // view. The tests that poll call StopPolling before it goes out of scope.
    return {[this] {
              util::MutexLock l(&mu);
              ++reads;
              return labgob::Rope(raftState);
            },
            [this] {
              util::MutexLock l(&mu);
              return snapshot;
            }};
  }
};

ApplyMsg SnapOf(int64_t index, std::string bytes) {
  ApplyMsg m = Snap(index, 1);
  m.Snapshot = std::move(bytes);
  return m;
}

TEST(SafetyMonitor, InstalledSnapshotIsAStateSomeServerHad) {
  labgob::Register<int>();
  const struct {
    const char* name;
    bool layout;  // whether the monitor reads saved state
    std::function<void(SafetyMonitor&, FakeSaved&)> steps;
    std::vector<std::string> in_message;  // empty: no violation
  } cases[] = {
      {"the leader's snapshot",
       true,
       [](SafetyMonitor& m, FakeSaved&) {
         m.SawSnapshot(0, 5, "state at 5");
         // Two snapshots may be known at one index with different bytes; an installed one has to
         // equal just one of them.
         m.SawSnapshot(0, 5, "state at 5, taken again");
         Feed(m, 1, 0, {Cmd(1, 10), SnapOf(5, "state at 5")});
       },
       {}},
      {"a snapshot a server started from",
       true,
       [](SafetyMonitor& m, FakeSaved& saved) {
         saved.Set(Saved(1, 4, {{1, 0}}), "state at 4");
         // The monitor learns of the state at index 4 from this view, so the instance has to be
         // created before server 1 installs that snapshot.
         m.NewIncarnation(0, saved.View());
         Feed(m, 1, 0, {SnapOf(4, "state at 4")});
       },
       {}},
      {"other bytes at that index",
       true,
       [](SafetyMonitor& m, FakeSaved&) {
         m.SawSnapshot(2, 5, "state at 5");
         // Both strings are 10 bytes long, so the difference lies in the content and not in the
         // size.
         Feed(m, 1, 0, {Cmd(1, 10), SnapOf(5, "state at 3")});
       },
       {"server 1 (instance 1) installed a snapshot at index 5 (term 1) of 10 bytes that is not the state "
        "server 2 had there"}},
      {"no server had a snapshot there",
       true,
       [](SafetyMonitor& m, FakeSaved&) {
         m.SawSnapshot(2, 5, "state at 5");
         // The bytes are known, but at index 5. A match at another index does not count.
         Feed(m, 1, 0, {SnapOf(6, "state at 5")});
       },
       {"installed a snapshot at index 6 (term 1), where no server took a snapshot or started from one"}},
      {"without the saved states, an index no watched peer snapshotted at is not judged",
       false,
       [](SafetyMonitor& m, FakeSaved&) { Feed(m, 1, 0, {SnapOf(6, "state at 5")}); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Violation> seen;
    std::shared_ptr<SafetyMonitor> m =
        SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); },
                            c.layout ? raftapi::kLockBasedLayout : raftapi::StateLayout{});
    FakeSaved saved;
    c.steps(*m, saved);
    if (c.in_message.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.front().message;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, kStateMachineSafety);
    for (const std::string& part : c.in_message)
      EXPECT_NE(seen[0].message.find(part), std::string::npos) << seen[0].message;
  }
}

TEST(SafetyMonitor, ReportsOnlyTheFirstViolation) {
  std::vector<Violation> seen;
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); });
  // Breaks the order twice, 3 after 1 and then 2 after 3, before the two leaders of term 1 break
  // another rule. Just the first may be reported.
  Feed(*m, 0, 0, {Cmd(1, 10), Cmd(3, 30), Cmd(2, 20)});
  m->SawLeader(0, 1);
  m->SawLeader(1, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("index 3 after index 1"), std::string::npos);
}

// A peer whose answers the test sets.
class FakePeer final : public Raft {
 public:
  FakePeer(int64_t term, bool leader) : term_(term), leader_(leader) {}
  std::pair<int64_t, bool> GetState() override {
    // Atomic because the poll thread counts here while the test thread reads calls().
    calls_.fetch_add(1);
    return {term_, leader_};
  }
  int64_t PersistBytes() override { return 0; }
  void Snapshot(int64_t, std::string) override {}
  std::tuple<int64_t, int64_t, bool> Start(labgob::Any) override { return {7, term_, leader_}; }
  void Kill() override {}
  std::shared_ptr<labrpc::Service> MakeRpcService() override { return nullptr; }
  int calls() const { return calls_.load(); }

 private:
  const int64_t term_;
  const bool leader_;
  std::atomic<int> calls_{0};
};

TEST(SafetyMonitor, PollFindsTwoLeadersOfOneTermAndStops) {
  // Carries the report from the poll thread to the test. One slot is enough, since a monitor
  // reports once, so Send does not hold up the poll.
  auto done = std::make_shared<util::Chan<Violation>>(1);
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make([done](const Violation& v) { done->Send(v); });
  auto a = std::make_shared<FakePeer>(5, true);
  auto b = std::make_shared<FakePeer>(5, false);
  auto c = std::make_shared<FakePeer>(5, true);
  auto old = std::make_shared<FakePeer>(5, true);
  m->WatchPeer(0, a);
  m->WatchPeer(1, b);
  m->WatchPeer(2, old);
  // Drops the last reference. Had the monitor kept this peer alive, its claim to term 5 would
  // clash with server 0's and the quiet phase below would fail.
  old.reset();  // let go by its users before the poll began: never asked
  m->StartPolling(util::milliseconds(1));
  // A correct group: polled again and again, nothing reported.
  while (b->calls() < 5) util::SleepFor(util::milliseconds(1));
  EXPECT_FALSE(m->Violated());
  // Takes the place of the dead peer in the poll, so the next round hears two leaders of term 5,
  // servers 0 and 2.
  m->WatchPeer(2, c);  // a new instance of server 2, which also leads in term 5
  Violation v;
  ASSERT_EQ(done->RecvFor(&v, util::seconds(5)), util::RecvStatus::kValue);
  EXPECT_EQ(v.rule, kElectionSafety);
  EXPECT_NE(v.message.find("servers 0 and 2 are both leader in term 5"), std::string::npos) << v.message;
  m->StopPolling();
  // Every round asks every peer; read once the rounds are over, not between two of its calls.
  EXPECT_EQ(a->calls(), b->calls());
  int after = b->calls();
  util::SleepFor(util::milliseconds(10));
  EXPECT_EQ(b->calls(), after);  // the poll has ended
}

TEST(SafetyMonitor, WatchedPeerReportsLeadershipFromGetStateAndStart) {
  std::vector<Violation> seen;
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make([&seen](const Violation& v) { seen.push_back(v); });
  std::shared_ptr<Raft> a = m->WatchPeer(0, std::make_shared<FakePeer>(3, true));
  std::shared_ptr<Raft> b = m->WatchPeer(1, std::make_shared<FakePeer>(3, true));
  EXPECT_EQ(a->GetState(), std::make_pair(int64_t{3}, true));
  EXPECT_TRUE(seen.empty());
  // The second claim comes through Start, and the answer (7, 3, true) must pass through the
  // wrapper unchanged. The report runs on this thread, inside the call, so seen needs no lock.
  EXPECT_EQ(b->Start(labgob::Any(1)), std::make_tuple(int64_t{7}, int64_t{3}, true));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("servers 0 and 1 are both leader in term 3"), std::string::npos);
}

// The poll reads what a server saved whenever it changed, and once more as it stops: a leader
// that drops an entry of its term just before the end is caught.
TEST(SafetyMonitor, PollReadsSavedStateToTheLastRound) {
  labgob::Register<int>();
  std::vector<Violation> seen;
  util::Mutex mu;
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make(
      [&](const Violation& v) {
        util::MutexLock l(&mu);
        seen.push_back(v);
      },
      raftapi::kLockBasedLayout);
  FakeSaved saved;
  saved.Set(Saved(2, 0, {{0, 0}, {2, 10}, {2, 11}}), "");
  auto leader = std::make_shared<FakePeer>(2, true);
  m->WatchPeer(0, leader);
  m->NewIncarnation(0, saved.View());
  m->StartPolling(util::seconds(3600));  // one round now, then only the last one
  while (saved.Reads() < 1) util::SleepFor(util::milliseconds(1));
  // Index 2, an entry of the term server 0 leads, is gone while the base stays at 0, so no
  // snapshot accounts for it.
  saved.Set(Saved(2, 0, {{0, 0}, {2, 10}}), "");
  // Runs the last round, which sees the shorter log, and waits for the thread to end, so the
  // report has been made before seen is checked.
  m->StopPolling();
  util::MutexLock l(&mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rule, kLeaderAppendOnly);
  EXPECT_NE(seen[0].message.find("held 11 at index 2 (term 2); its log now ends at index 1"),
            std::string::npos)
      << seen[0].message;
}

// A saved state read before the monitor knew its server leads is checked again, unchanged,
// once it knows.
TEST(SafetyMonitor, PollChecksAnUnchangedStateAgainstWhatItLearnsLater) {
  labgob::Register<int>();
  std::vector<Violation> seen;
  util::Mutex mu;
  std::shared_ptr<SafetyMonitor> m = SafetyMonitor::Make(
      [&](const Violation& v) {
        util::MutexLock l(&mu);
        seen.push_back(v);
      },
      raftapi::kLockBasedLayout);
  Answer(*m, 0, 1, 10, 1);
  FakeSaved saved;
  saved.Set(Saved(2, 0, {{0, 0}}), "");  // server 1, in term 2, without index 1
  m->NewIncarnation(1, saved.View());
  m->StartPolling(util::seconds(3600));  // one round now, then only the last one
  while (saved.Reads() < 1) util::SleepFor(util::milliseconds(1));
  // No peer is watched for server 1, so the poll cannot learn this by asking. The claim turns a
  // follower that merely lags behind into a leader of term 2 lacking an answer from term 1.
  m->SawLeader(1, 2);
  m->StopPolling();
  util::MutexLock l(&mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rule, kLeaderCompleteness);
  EXPECT_NE(seen[0].message.find("server 1 leads term 2 but its log ends at index 0"), std::string::npos)
      << seen[0].message;
}

}  // namespace
}  // namespace raftbench
