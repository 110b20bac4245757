/*
 * Turns the encoded arguments and reply of a Raft call into short text, and passes the safety
 * monitor's polled views to the scenario's timeline. DescribeRaftCall picks a formatter by method
 * name; the formatter decodes the request first, since the wording of the reply depends on the
 * request's term, and then the reply if one came. ShowOnTimeline registers that function and
 * connects the monitor to the timeline that is current at the call.
 */
#include "raftbench/raft_timeline.h"

#include <fmt/format.h>

#include <mutex>

#include "labgob/labgob.h"
#include "raftapi/raftapi.h"

namespace raftbench {

namespace {

constexpr char kLegend[] =
    "AE AppendEntries t term, p prev index/term, +N entries of terms, c leader commit, no: x tT from I "
    "its conflicting term and where it starts (short: its log ends there); RV RequestVote t term, last "
    "index/term; IS InstallSnapshot @ index/term covered";

// Decode returns true on failure, hence the negation: true from here means that *out was read.
template <class T>
bool DecodeAll(std::string_view bytes, T* out) {
  labgob::LabDecoder dec(bytes);
  return !dec.Decode(out);
}

std::string EntriesText(const std::vector<raftapi::Entry>& es) {
  if (es.empty()) return "";
  // Terms never decrease along a Raft log, so equal ends mean one term throughout; entries of
  // terms 4 and 5 give " +2 t4-t5".
  if (es.front().Term == es.back().Term) return fmt::format(" +{} t{}", es.size(), es.front().Term);
  return fmt::format(" +{} t{}-t{}", es.size(), es.front().Term, es.back().Term);
}

tester::CallWords AppendEntriesWords(std::string_view args, const std::string* reply) {
  tester::CallWords w{"AE", "", "", -1};
  raftapi::AppendEntriesArgs a;
  if (!DecodeAll(args, &a)) {
    w.request = "(request does not decode)";
    return w;
  }
  w.term = a.Term;
  w.request = fmt::format("t{} p{}/t{}{} c{}", a.Term, a.PrevLogIndex, a.PrevLogTerm, EntriesText(a.Entries),
                          a.LeaderCommit);
  // Without a reply the reply words stay empty, which keeps this case apart from a reply that does
  // not decode.
  if (reply == nullptr) return w;
  raftapi::AppendEntriesReply r;
  if (!DecodeAll(*reply, &r)) {
    w.reply = "(reply does not decode)";
  } else if (r.Success) {
    w.reply = r.Term > a.Term ? fmt::format("ok t{}", r.Term) : "ok";
  } else if (r.Term > a.Term) {
    // A higher term is tested before the conflict hint because it explains the refusal by itself:
    // request term 5 and reply term 7 give "no: t7".
    w.reply = fmt::format("no: t{}", r.Term);
  } else if (!r.ConflictValid) {
    w.reply = "no";
  } else if (r.ConflictTerm > a.Term || r.ConflictTerm <= 0) {
    // No entry of the replier's log has such a term: a hint of where its log ends.
    w.reply = fmt::format("no: short, from {}", r.ConflictFirst);
  } else {
    w.reply = fmt::format("no: x t{} from {}", r.ConflictTerm, r.ConflictFirst);
  }
  return w;
}

tester::CallWords RequestVoteWords(std::string_view args, const std::string* reply) {
  tester::CallWords w{"RV", "", "", -1};
  raftapi::RequestVoteArgs a;
  if (!DecodeAll(args, &a)) {
    w.request = "(request does not decode)";
    return w;
  }
  w.term = a.Term;
  w.request = fmt::format("t{} last {}/t{}", a.Term, a.LastLogIndex, a.LastLogTerm);
  if (reply == nullptr) return w;
  raftapi::RequestVoteReply r;
  if (!DecodeAll(*reply, &r)) {
    w.reply = "(reply does not decode)";
  } else if (r.VoteGranted) {
    // A grant shows any term that differs from the request's, a lower one too; a refusal shows
    // only a higher one.
    w.reply = r.Term != a.Term ? fmt::format("GRANTED t{}", r.Term) : "GRANTED";
  } else {
    w.reply = r.Term > a.Term ? fmt::format("refused: t{}", r.Term) : "refused";
  }
  return w;
}

tester::CallWords InstallSnapshotWords(std::string_view args, const std::string* reply) {
  tester::CallWords w{"IS", "", "", -1};
  raftapi::InstallSnapshotArgs a;
  if (!DecodeAll(args, &a)) {
    w.request = "(request does not decode)";
    return w;
  }
  w.term = a.Term;
  w.request = fmt::format("t{} @{}/t{} {}B", a.Term, a.LastIncludedIndex, a.LastIncludedTerm, a.Data.size());
  if (reply == nullptr) return w;
  raftapi::InstallSnapshotReply r;
  if (!DecodeAll(*reply, &r)) {
    w.reply = "(reply does not decode)";
  } else {
    w.reply = r.Term > a.Term ? fmt::format("ok t{}", r.Term) : "ok";
  }
  return w;
}

}  // namespace

tester::CallWords DescribeRaftCall(std::string_view method, std::string_view args, const std::string* reply) {
  if (method == "AppendEntries") return AppendEntriesWords(args, reply);
  if (method == "RequestVote") return RequestVoteWords(args, reply);
  if (method == "InstallSnapshot") return InstallSnapshotWords(args, reply);
  // The -1 stands for no term, as it does above for a request that does not decode.
  return tester::CallWords{std::string(method), fmt::format("({} bytes)", args.size()), reply ? "ok" : "",
                           -1};
}

void ShowOnTimeline(SafetyMonitor* monitor, tester::Tgid gid) {
  static std::once_flag once;
  // Registered ahead of the null checks, so calls get their words even when there is no monitor to
  // connect.
  std::call_once(once, [] { tester::RegisterCallDescriber("Raft", DescribeRaftCall, kLegend); });
  std::shared_ptr<tester::Timeline> timeline = tester::CurrentTimeline();
  if (monitor == nullptr || timeline == nullptr) return;
  // The callback holds a reference to the timeline, which therefore lives at least as long as the
  // monitor keeps the callback.
  monitor->SetLooks(
      [timeline, gid](int server, const tester::PeerView& view) { timeline->Saw(gid, server, view); });
}

}  // namespace raftbench
