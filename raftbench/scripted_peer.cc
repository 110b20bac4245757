/*
 * Runs one real Raft peer as member 0 of a simulated network whose other members are played by the
 * test. A request from the peer goes through a member's Raft handler into Core::Serve, which files
 * it in Core::pending and blocks; Take hands it to the test, and Answer, Drop, Disconnect or
 * Restart settles its fate and wakes the handler. Apply messages go from the peer's channel
 * through a reader thread into Core::applied. All of this shares one mutex and one condition
 * variable, so every waiter checks its own condition again after waking. Ending an incarnation has
 * a fixed order: kill the peer, release the held requests, close the channel, then wait for the
 * reader.
 */
#include "raftbench/scripted_peer.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "labgob/labgob.h"
#include "util/chan.h"
#include "util/mutex.h"
#include "util/threads.h"

namespace raftbench {

namespace {

constexpr auto kThreadsDrainTimeout = util::seconds(10);
constexpr char kPeerServer[] = "peer";
constexpr char kTesterEnd[] = "tester";

// Member 0 is the peer under test and is registered under kPeerServer, so this is called for
// members from 1 up.
std::string MemberServer(int j) { return fmt::format("member-{}", j); }

}  // namespace

namespace scripted {

// What the fixture and the members' handlers share: the requests held and what becomes of
// them, and the apply messages the peer delivered. Every field is guarded by mu.
struct Core {
  // A fate leaves kHeld once and does not change again. Closing releases the handlers without
  // changing it, so a call can also end while still kHeld.
  enum class Fate { kHeld, kAnswered, kLost };
  using Reply = std::variant<std::monostate, raftapi::RequestVoteReply, raftapi::AppendEntriesReply,
                             raftapi::InstallSnapshotReply>;
  // An entry lives from the request's arrival until its own Serve returns. The others only mark
  // its fate and never erase it.
  struct Pending {
    // Shared, so a test can go on reading a call it took after Serve has erased the entry.
    std::shared_ptr<const HeldCall> call;
    int incarnation = 0;
    int generation = 0;  // of the member's registration it reached
    // Set by Take so that a request is handed out once. It is separate from fate: a taken request
    // still blocks its handler until it is answered or lost.
    bool taken = false;
    Fate fate = Fate::kHeld;
    Reply reply;
  };

  explicit Core(Layout l, int n) : layout(l), generations(n, 0) {}

  // Holds one request until it is answered or lost; fills reply with the answer.
  template <class A, class R>
  void Serve(int member, int generation, std::string_view method, const A& args, R* reply) EXCLUDES(mu);

  const Layout layout;

  util::Mutex mu;
  util::CondVar cv;  // a request arrived, was answered or lost; a message was applied; a reader ended
  std::shared_ptr<tester::Persister> persister GUARDED_BY(mu);  // the current incarnation's
  // The first start makes this 1. Each request is stamped with it, and Take passes over those of
  // earlier incarnations.
  int incarnation GUARDED_BY(mu) = 0;
  std::vector<int> generations GUARDED_BY(mu);  // each member's current registration
  bool closing GUARDED_BY(mu) = false;
  // The first request gets 1, so 0 stands before every request when used with After or
  // AppendAfter.
  int64_t lastSeq GUARDED_BY(mu) = 0;
  std::map<int64_t, Pending> pending GUARDED_BY(mu);      // by seq
  std::vector<raftapi::ApplyMsg> applied GUARDED_BY(mu);  // by the current incarnation
  // Reader threads not yet ended. Restart and the destructor wait for 0 before they go on.
  int readers GUARDED_BY(mu) = 0;
};

// Blocks the calling handler for as long as the request is held. If the request is lost or the
// fixture closes, reply is left as it was passed in.
template <class A, class R>
void Core::Serve(int member, int generation, std::string_view method, const A& args, R* reply) {
  auto call = std::make_shared<HeldCall>();
  call->to = member;
  call->method = method;
  if constexpr (std::is_same_v<A, raftapi::RequestVoteArgs>) call->vote = args;
  if constexpr (std::is_same_v<A, raftapi::AppendEntriesArgs>) call->append = args;
  if constexpr (std::is_same_v<A, raftapi::InstallSnapshotArgs>) call->install = args;
  util::MutexLock l(&mu);
  // Less than, not unequal: Drop registers the new server before it raises the number, so a
  // request of generation 1 may arrive while generations still says 0, and it must be held. One of
  // generation 0 arriving after the raise returns at once.
  if (closing || generation < generations[member]) return;  // lost: the registration is gone
  // Read as the request arrives: what the peer had saved by the time its request was out.
  if (persister != nullptr) layout.decode(persister->ReadRaftState(), &call->saved);
  // Numbered under mu, so seq follows the order in which requests were filed.
  call->seq = ++lastSeq;
  call->at = util::Now();
  // A std::map does not move its elements, so p stays valid across the wait while other requests
  // come and go.
  Pending& p = pending[call->seq];
  p.call = call;
  p.incarnation = incarnation;
  p.generation = generation;
  cv.SignalAll();
  while (p.fate == Fate::kHeld && !closing) cv.Wait(&mu);
  // std::get finds the right alternative because AnswerCall refuses a reply whose method is not
  // the call's.
  if (p.fate == Fate::kAnswered) *reply = std::get<R>(p.reply);
  pending.erase(call->seq);
}

// One member as the peer under test reaches it: the "Raft" service of its current registration.
class Raft : public std::enable_shared_from_this<Raft> {
 public:
  Raft(std::shared_ptr<Core> core, int member, int generation)
      : core_(std::move(core)), member_(member), generation_(generation) {}

  void RequestVote(const raftapi::RequestVoteArgs* args, raftapi::RequestVoteReply* reply) {
    core_->Serve(member_, generation_, raftapi::kRequestVote, *args, reply);
  }
  void AppendEntries(const raftapi::AppendEntriesArgs* args, raftapi::AppendEntriesReply* reply) {
    core_->Serve(member_, generation_, raftapi::kAppendEntries, *args, reply);
  }
  void InstallSnapshot(const raftapi::InstallSnapshotArgs* args, raftapi::InstallSnapshotReply* reply) {
    core_->Serve(member_, generation_, raftapi::kInstallSnapshot, *args, reply);
  }

 private:
  const std::shared_ptr<Core> core_;
  const int member_;
  const int generation_;

  // Lists the handlers for compile-time reflection; a new RPC method has to be added here as well.
  BOOST_DESCRIBE_CLASS(Raft, (), (RequestVote, AppendEntries, InstallSnapshot), (), ())
};

}  // namespace scripted

namespace {

// The handler carries its generation for life, so requests through a replaced registration can be
// told from those through the current one.
std::shared_ptr<labrpc::Server> MemberRegistration(const std::shared_ptr<scripted::Core>& core, int member,
                                                   int generation) {
  auto srv = labrpc::MakeServer();
  srv->AddService(labrpc::MakeService(std::make_shared<scripted::Raft>(core, member, generation)));
  return srv;
}

}  // namespace

// A negative to matches any member, here and in the matchers below.
CallMatch VoteTo(int to) {
  return [to](const HeldCall& c) { return c.IsVote() && (to < 0 || c.to == to); };
}
CallMatch AppendTo(int to) {
  return [to](const HeldCall& c) { return c.IsAppend() && (to < 0 || c.to == to); };
}
CallMatch InstallTo(int to) {
  return [to](const HeldCall& c) { return c.IsInstall() && (to < 0 || c.to == to); };
}
// Matches any kind of request. Strictly greater, so After(LastSeq()) skips everything that has
// arrived so far.
CallMatch After(int64_t seq, int to) {
  return [seq, to](const HeldCall& c) { return c.seq > seq && (to < 0 || c.to == to); };
}

std::string SnapshotAt(int64_t index0) { return "snapshot through " + std::to_string(index0); }

// The first value of seed.log is the term at index0: index0 5 with log {2, 3} gives snapshotIndex
// 5 and snapshotTerm 2. With index0 0 there is no snapshot and its term is 0. A seed with index0
// above 0 needs a non-empty log, since at(0) throws on an empty one.
ScriptedSetup Seeded(const Seed& seed) {
  State s;
  s.currentTerm = seed.term;
  s.votedFor = seed.votedFor;
  s.index0 = seed.index0;
  s.snapshotIndex = seed.index0;
  s.snapshotTerm = seed.index0 > 0 ? seed.log.at(0) : 0;
  s.log = SeedLog(seed.index0, seed.log);
  return {.n = seed.n, .state = s, .snapshot = seed.index0 > 0 ? SnapshotAt(seed.index0) : ""};
}

// Entries take the indexes right after prev: prev 4 with two entries gives 5 and 6. An empty list
// makes a heartbeat. The leader is given as member 1, as 0 is the peer itself.
raftapi::AppendEntriesArgs AppendArgs(int64_t term, int64_t prev, int64_t prevTerm,
                                      const std::vector<int64_t>& entries, int64_t leaderCommit) {
  raftapi::AppendEntriesArgs args;
  args.Term = term;
  args.LeaderId = 1;
  args.PrevLogIndex = prev;
  args.PrevLogTerm = prevTerm;
  for (size_t k = 0; k < entries.size(); ++k) {
    args.Entries.push_back(SeedEntry(entries[k], prev + 1 + static_cast<int64_t>(k)));
  }
  args.LeaderCommit = leaderCommit;
  return args;
}

// The replies below echo the request's term; a higher one would make a Raft peer step down.
raftapi::RequestVoteReply Grant(const HeldCall& c) { return {c.vote.Term, true}; }
raftapi::RequestVoteReply Refuse(const HeldCall& c) { return {c.vote.Term, false}; }
raftapi::AppendEntriesReply Accept(const HeldCall& c) { return {c.append.Term, true}; }
// Sets only Term; the other fields keep the reply type's defaults.
raftapi::AppendEntriesReply Reject(const HeldCall& c) {
  raftapi::AppendEntriesReply r;
  r.Term = c.append.Term;
  return r;
}

// An empty pred accepts every AppendEntries that passes the other tests.
CallMatch AppendAfter(int64_t seq, int to, std::function<bool(const raftapi::AppendEntriesArgs&)> pred) {
  return [seq, to, pred](const HeldCall& c) {
    return c.IsAppend() && c.seq > seq && (to < 0 || c.to == to) && (!pred || pred(c.append));
  };
}

// Index of the last entry the request covers: PrevLogIndex 4 with two entries gives 6, and a
// heartbeat gives PrevLogIndex itself.
int64_t LastSent(const raftapi::AppendEntriesArgs& a) {
  return a.PrevLogIndex + static_cast<int64_t>(a.Entries.size());
}

// The seeded state is saved and the members are registered before start, so the peer is made from
// that state and its first requests find servers.
ScriptedPeer::ScriptedPeer(const Impl& impl, FailFn fail, ScriptedSetup setup, SourceLocation at)
    : impl_(impl),
      fail_(std::move(fail)),
      made_(at),
      n_(setup.n),
      threadsBefore_(ThreadsNow()),
      net_(labrpc::MakeNetwork()),
      core_(std::make_shared<scripted::Core>(impl.layout, setup.n)),
      persister_(tester::MakePersister()),
      cut_(setup.n, false) {
  labgob::Register<Cmd>();
  persister_->Save(impl_.layout.encode(setup.state), std::move(setup.snapshot));
  // Generation 0 matches the initial values in Core::generations.
  for (int j = 1; j < n_; ++j) net_->AddServer(MemberServer(j), MemberRegistration(core_, j, 0));
  end_ = net_->MakeEnd(kTesterEnd);
  net_->Connect(kTesterEnd, kPeerServer);
  net_->Enable(kTesterEnd, true);
  start();
}

ScriptedPeer::~ScriptedPeer() {
  rf_->Kill();
  // Replies of the calls let go below reach nobody.
  net_->Cleanup();
  {
    util::MutexLock l(&core_->mu);
    // Lets every blocked Serve return whatever its fate, and makes later ones return at once.
    core_->closing = true;
    core_->cv.SignalAll();
  }
  // Ends the reader's Recv loop, which the wait below depends on.
  applyCh_->Close();
  {
    util::MutexLock l(&core_->mu);
    while (core_->readers > 0) core_->cv.Wait(&core_->mu);
  }
  rf_.reset();
  int threads = ThreadsSettle(threadsBefore_, kThreadsDrainTimeout);
  // Reported at the place where the fixture was made, since a destructor is given no call site.
  if (threads > threadsBefore_) {
    fail_(fmt::format("{} threads still run {} after the scripted peer ended (before: {})", threads,
                      util::FormatDuration(kThreadsDrainTimeout), threadsBefore_),
          made_);
  }
}

// Begins an incarnation, for the constructor and for Restart. The previous reader must have ended
// and persister_ must already be the one the new peer is to use.
void ScriptedPeer::start() {
  int incarnation;
  {
    util::MutexLock l(&core_->mu);
    // Raised before the peer is made, so that even its first request carries the new number.
    incarnation = ++core_->incarnation;
    core_->persister = persister_;
    core_->applied.clear();
    // Counted before the thread is launched; counted inside it, a waiter could see 0 while the
    // reader had yet to begin.
    ++core_->readers;
  }
  raftapi::Peers peers;
  peerEnds_.clear();
  for (int j = 0; j < n_; ++j) {
    // The incarnation keeps names apart: the second one reaches member 1 through "peer2-1", the
    // first through "peer1-1".
    std::string name = fmt::format("peer{}-{}", incarnation, j);
    peers.push_back(net_->MakeEnd(name));
    peerEnds_.push_back(name);
    if (j == 0) continue;  // its own place, never called
    net_->Connect(name, MemberServer(j));
    // A member cut off before a Restart stays cut off after it.
    net_->Enable(name, !cut_[j]);
  }
  // A new channel each time, because the old one was closed to end its reader.
  applyCh_ = std::make_shared<util::Chan<raftapi::ApplyMsg>>();
  rf_ = impl_.make(peers, 0, persister_, applyCh_);
  startedAt_ = util::Now();
  auto srv = labrpc::MakeServer();
  srv->AddService(rf_->MakeRpcService());
  net_->AddServer(kPeerServer, srv);
  raftapi::ApplyCh ch = applyCh_;
  std::shared_ptr<scripted::Core> core = core_;
  // Captures shared pointers and not this, so the thread itself keeps alive what it uses.
  util::Go([core, ch, incarnation] {
    while (std::optional<raftapi::ApplyMsg> m = ch->Recv()) {
      util::MutexLock l(&core->mu);
      if (core->incarnation == incarnation) core->applied.push_back(std::move(*m));
      core->cv.SignalAll();
    }
    util::MutexLock l(&core->mu);
    --core->readers;
    core->cv.SignalAll();
  });
}

// Acts as a crash and reboot: only what was persisted carries over. The old peer is cut off from
// both directions before its held requests are marked lost.
void ScriptedPeer::Restart() {
  rf_->Kill();
  net_->DeleteServer(kPeerServer);
  for (const std::string& e : peerEnds_) net_->Enable(e, false);
  {
    util::MutexLock l(&core_->mu);
    for (auto& [seq, p] : core_->pending) {
      if (p.incarnation == core_->incarnation && p.fate == scripted::Core::Fate::kHeld)
        p.fate = scripted::Core::Fate::kLost;
    }
    core_->cv.SignalAll();
  }
  applyCh_->Close();
  {
    util::MutexLock l(&core_->mu);
    while (core_->readers > 0) core_->cv.Wait(&core_->mu);
  }
  // The killed peer was given the old persister object, so a late save of its own goes there and
  // not to the copy.
  persister_ = persister_->Copy();
  start();
}

// Returns the earliest match, as pending is ordered by seq, or null at the timeout. The request
// stays held until it is answered or lost. match runs with mu held, so it must not call fixture
// methods that lock it.
std::shared_ptr<const HeldCall> ScriptedPeer::Take(const CallMatch& match, util::Duration timeout) {
  const util::TimePoint deadline = util::Now() + timeout;
  util::MutexLock l(&core_->mu);
  for (;;) {
    for (auto& [seq, p] : core_->pending) {
      if (p.taken || p.fate != scripted::Core::Fate::kHeld || p.incarnation != core_->incarnation) continue;
      if (match(*p.call)) {
        p.taken = true;
        return p.call;
      }
    }
    if (!core_->cv.WaitUntil(&core_->mu, deadline)) return nullptr;
  }
}

int64_t ScriptedPeer::LastSeq() {
  util::MutexLock l(&core_->mu);
  return core_->lastSeq;
}

namespace {

// Releases the handler blocked on this call. A request need not have been marked taken. fail runs
// with mu held.
template <class R>
void AnswerCall(scripted::Core& core, const FailFn& fail, const HeldCall& call, std::string_view method,
                const R& reply, const SourceLocation& at) {
  util::MutexLock l(&core.mu);
  // Checked first, because Serve reads the reply by its type and std::get would throw on another
  // one.
  if (call.method != method) {
    fail(fmt::format("request {} ({}) answered with a reply of {}", call.seq, call.method, method), at);
    return;
  }
  auto it = core.pending.find(call.seq);
  // A missing entry means Serve has already returned; a fate other than kHeld means it is settled
  // but its handler has not woken yet.
  if (it == core.pending.end() || it->second.fate != scripted::Core::Fate::kHeld) {
    fail(fmt::format("request {} ({}) answered after it was answered or lost", call.seq, call.method), at);
    return;
  }
  it->second.fate = scripted::Core::Fate::kAnswered;
  it->second.reply = reply;
  core.cv.SignalAll();
}

}  // namespace

void ScriptedPeer::Answer(const HeldCall& call, const raftapi::RequestVoteReply& reply, SourceLocation at) {
  AnswerCall(*core_, fail_, call, raftapi::kRequestVote, reply, at);
}
void ScriptedPeer::Answer(const HeldCall& call, const raftapi::AppendEntriesReply& reply, SourceLocation at) {
  AnswerCall(*core_, fail_, call, raftapi::kAppendEntries, reply, at);
}
void ScriptedPeer::Answer(const HeldCall& call, const raftapi::InstallSnapshotReply& reply,
                          SourceLocation at) {
  AnswerCall(*core_, fail_, call, raftapi::kInstallSnapshot, reply, at);
}

// Loses the requests now held for one member but leaves its link up, unlike Disconnect.
void ScriptedPeer::Drop(int to) {
  int generation;
  {
    util::MutexLock l(&core_->mu);
    generation = core_->generations[to] + 1;
  }
  // A new registration first: the calls that reached the old one can then only fail, and
  // later requests are held by the new one.
  net_->AddServer(MemberServer(to), MemberRegistration(core_, to, generation));
  util::MutexLock l(&core_->mu);
  // Raised together with the marking below under one lock. Requests already held by the new
  // registration have the new generation and stay held.
  core_->generations[to] = generation;
  for (auto& [seq, p] : core_->pending) {
    if (p.call->to == to && p.generation < generation && p.fate == scripted::Core::Fate::kHeld)
      p.fate = scripted::Core::Fate::kLost;
  }
  core_->cv.SignalAll();
}

// Loses the member's held requests of every generation and keeps the link off until Reconnect,
// through a Restart too.
void ScriptedPeer::Disconnect(int to) {
  cut_[to] = true;
  net_->Enable(peerEnds_[to], false);
  util::MutexLock l(&core_->mu);
  for (auto& [seq, p] : core_->pending) {
    if (p.call->to == to && p.fate == scripted::Core::Fate::kHeld) p.fate = scripted::Core::Fate::kLost;
  }
  core_->cv.SignalAll();
}

// Only later requests get through; those marked lost stay lost.
void ScriptedPeer::Reconnect(int to) {
  cut_[to] = false;
  net_->Enable(peerEnds_[to], true);
}

// Takes the term from the first vote request and grants every reachable member's vote in that
// term. Returns the term, or 0 after reporting a failure. The one deadline covers all the steps.
int64_t ScriptedPeer::Elect(util::Duration timeout, SourceLocation at) {
  const util::TimePoint deadline = util::Now() + timeout;
  std::shared_ptr<const HeldCall> first = Take(VoteTo(), timeout);
  if (first == nullptr) {
    fail_("the peer stood for no election", at);
    return 0;
  }
  const int64_t term = first->vote.Term;
  Answer(*first, raftapi::RequestVoteReply{term, true}, at);
  for (int j = 1; j < n_; ++j) {
    // A cut member receives no request, so waiting for one would only use up the deadline.
    if (j == first->to || cut_[j]) continue;
    auto vote = Take([term, j](const HeldCall& c) { return c.IsVote() && c.to == j && c.vote.Term == term; },
                     deadline - util::Now());
    if (vote != nullptr) Answer(*vote, raftapi::RequestVoteReply{term, true}, at);
  }
  // Polls, because the peer becomes leader only some time after the granted votes reach it.
  for (; util::Now() < deadline; util::SleepFor(util::milliseconds(5))) {
    if (rf_->GetState() == std::pair<int64_t, bool>{term, true}) return term;
  }
  fail_(fmt::format("the peer did not lead term {} with every vote granted", term), at);
  return 0;
}

// Sends from the tester's end, which is connected to the server's name, so it reaches whichever
// incarnation is registered there. A lost call is reported, and reply is still returned.
template <class A, class R>
R ScriptedPeer::call(std::string_view method, const A& args, const SourceLocation& at) {
  R reply;
  if (!end_->Call(method, args, &reply)) fail_(fmt::format("{} to the peer was lost", method), at);
  return reply;
}

raftapi::RequestVoteReply ScriptedPeer::Vote(const raftapi::RequestVoteArgs& args, SourceLocation at) {
  return call<raftapi::RequestVoteArgs, raftapi::RequestVoteReply>(raftapi::kRequestVote, args, at);
}
raftapi::AppendEntriesReply ScriptedPeer::Append(const raftapi::AppendEntriesArgs& args, SourceLocation at) {
  return call<raftapi::AppendEntriesArgs, raftapi::AppendEntriesReply>(raftapi::kAppendEntries, args, at);
}
raftapi::InstallSnapshotReply ScriptedPeer::Install(const raftapi::InstallSnapshotArgs& args,
                                                    SourceLocation at) {
  return call<raftapi::InstallSnapshotArgs, raftapi::InstallSnapshotReply>(raftapi::kInstallSnapshot, args,
                                                                           at);
}

// A state that does not decode is reported, and s is returned as decode left it.
State ScriptedPeer::Saved(SourceLocation at) {
  State s;
  if (!impl_.layout.decode(persister_->ReadRaftState(), &s))
    fail_("the peer's saved state does not decode", at);
  return s;
}

std::string ScriptedPeer::SavedSnapshot() { return persister_->ReadSnapshot(); }

// Checks before it looks at the clock, so pred gets a chance even with a zero timeout. Bytes that
// do not decode count as not there yet.
bool ScriptedPeer::WaitSaved(const std::function<bool(const State&)>& pred, util::Duration timeout) {
  for (util::TimePoint deadline = util::Now() + timeout;; util::SleepFor(util::milliseconds(5))) {
    State s;
    if (impl_.layout.decode(persister_->ReadRaftState(), &s) && pred(s)) return true;
    if (util::Now() > deadline) return false;
  }
}

// A copy taken under the lock, holding messages since the latest start only.
std::vector<raftapi::ApplyMsg> ScriptedPeer::Applied() {
  util::MutexLock l(&core_->mu);
  return core_->applied;
}

// Counts from the latest start, as Restart empties the list. The size is checked once more at the
// deadline, for a message that came in just then.
bool ScriptedPeer::WaitApplied(size_t count, util::Duration timeout) {
  const util::TimePoint deadline = util::Now() + timeout;
  util::MutexLock l(&core_->mu);
  while (core_->applied.size() < count) {
    if (!core_->cv.WaitUntil(&core_->mu, deadline)) return core_->applied.size() >= count;
  }
  return true;
}

}  // namespace raftbench
