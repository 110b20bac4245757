#include "labrpc/labrpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/mutex.h"
#include "util/thread_testing.h"

namespace labrpc_test {

struct JunkArgs {
  int64_t X = 0;
  std::shared_ptr<std::string> P;
  int64_t not_sent = 0;  // not described: never carried
};
BOOST_DESCRIBE_STRUCT(JunkArgs, (), (X, P))

struct JunkReply {
  std::string X;
  bool SawZeroReply = false;
  bool SawFreshArgs = false;
};
BOOST_DESCRIBE_STRUCT(JunkReply, (), (X, SawZeroReply, SawFreshArgs))

// An argument record whose field has another kind than the handler's argument.
struct MismatchedArgs {
  std::string X;
};
BOOST_DESCRIBE_STRUCT(MismatchedArgs, (), (X))

// A reply record whose field has another kind than the handler's reply, so it cannot decode.
struct MismatchedReply {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(MismatchedReply, (), (X))

// A receiver with handlers and with public operations of other shapes.
class JunkServer {
 public:
  // Answers at once, saying what it saw.
  void Handler1(const JunkArgs* args, JunkReply* reply) {
    reply->SawZeroReply = util::IsZero(*reply);
    reply->SawFreshArgs = args != last_caller_args.load() && args->not_sent == 0 &&
                          (args->P == nullptr || args->P.get() != last_caller_p.load());
    reply->X = "handler1-" + std::to_string(args->X);
    runs.fetch_add(1);
  }
  // Counts itself, then waits until `release` is closed.
  void Blocking(JunkArgs* args, JunkReply* reply) {
    runs.fetch_add(1);
    started.Send(true);
    release.Recv();
    reply->X = std::to_string(args->X);
  }
  // Waits (up to 5 s) until `together` handlers are running at once.
  void Rendezvous(const JunkArgs*, JunkReply* reply) {
    util::MutexLock l(&mu);
    ++inside;
    cv.SignalAll();
    auto deadline = util::Now() + util::seconds(5);
    while (inside < together && util::Now() < deadline) cv.WaitUntil(&mu, deadline);
    reply->X = inside >= together ? "together" : "alone";
  }
  int NotAHandler() { return 0; }
  void OneParam(const JunkArgs*) {}
  void ThreeParams(const JunkArgs*, JunkReply*, int) {}
  int WithResult(const JunkArgs*, JunkReply*) { return 0; }
  void lowerCase(const JunkArgs*, JunkReply*) {}

  std::atomic<int> runs{0};
  std::atomic<const JunkArgs*> last_caller_args{nullptr};
  std::atomic<const std::string*> last_caller_p{nullptr};
  util::Chan<bool> started{100};
  util::Chan<bool> release;
  util::Mutex mu;
  util::CondVar cv;
  int inside GUARDED_BY(mu) = 0;
  int together = 2;

 private:
  BOOST_DESCRIBE_CLASS(JunkServer, (),
                       (Handler1, Blocking, Rendezvous, NotAHandler, OneParam, ThreeParams, WithResult,
                        lowerCase),
                       (), ())
};

// Handlers with every qualifier a shared receiver can be called through.
class QualifiedServer {
 public:
  void Const(const JunkArgs* args, JunkReply* reply) const { reply->X = "Const-" + std::to_string(args->X); }
  void Noexcept(JunkArgs* args, JunkReply* reply) noexcept {
    reply->X = "Noexcept-" + std::to_string(args->X);
  }
  void Both(const JunkArgs* args, JunkReply* reply) const noexcept {
    reply->X = "Both-" + std::to_string(args->X);
  }
  void Lvalue(const JunkArgs* args, JunkReply* reply) & { reply->X = "Lvalue-" + std::to_string(args->X); }

 private:
  BOOST_DESCRIBE_CLASS(QualifiedServer, (), (Const, Noexcept, Both, Lvalue), (), ())
};

// A handler that may only run on an expiring receiver, which a registered service never is.
class RvalueServer {
 public:
  void Take(const JunkArgs*, JunkReply*) && {}

 private:
  BOOST_DESCRIBE_CLASS(RvalueServer, (), (Take), (), ())
};

// Notes the argument of every request it receives, in the order they arrive.
class Recorder {
 public:
  void Note(const JunkArgs* args, JunkReply* reply) {
    util::MutexLock l(&mu);
    seen.push_back(args->X);
    reply->X = std::to_string(args->X);
  }
  std::vector<int64_t> Seen() {
    util::MutexLock l(&mu);
    return seen;
  }

  util::Mutex mu;
  std::vector<int64_t> seen GUARDED_BY(mu);

 private:
  BOOST_DESCRIBE_CLASS(Recorder, (), (Note), (), ())
};

// What MakeService refuses at compile time.
static_assert(labrpc::internal::EveryHandlerCallable<JunkServer>());
static_assert(labrpc::internal::EveryHandlerCallable<QualifiedServer>());
static_assert(!labrpc::internal::EveryHandlerCallable<RvalueServer>());

}  // namespace labrpc_test

namespace {

using namespace labrpc_test;
using Clock = std::chrono::steady_clock;

// A network with one server "server99" holding a JunkServer, and ends wired to it.
struct Fixture {
  std::shared_ptr<labrpc::Network> net;
  std::shared_ptr<JunkServer> junk = std::make_shared<JunkServer>();
  std::shared_ptr<labrpc::Server> srv = labrpc::MakeServer();

  explicit Fixture(std::shared_ptr<labrpc::CallObserver> observer = nullptr)
      : net(labrpc::MakeNetwork(std::move(observer))) {
    srv->AddService(labrpc::MakeService(junk));
    net->AddServer("server99", srv);
  }
  ~Fixture() {
    junk->release.Close();
    net->Cleanup();
  }
  std::shared_ptr<labrpc::ClientEnd> End(const std::string& name) {
    auto e = net->MakeEnd(name);
    net->Connect(name, "server99");
    net->Enable(name, true);
    return e;
  }
};

std::string EncodedSize(const auto& v) {
  std::string b;
  labgob::EncodeToString(v, &b);
  return b;
}

struct Outcome {
  bool ok = false;
  double ms = 0;
  JunkReply reply;
};

// Makes n calls of svcMeth at once, each on its own thread, and returns their outcomes.
std::vector<Outcome> CallConcurrently(labrpc::ClientEnd* end, const std::string& svcMeth, int n) {
  std::vector<Outcome> out(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto start = Clock::now();
      out[i].ok = end->Call(svcMeth, JunkArgs{i}, &out[i].reply);
      out[i].ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

TEST(Labrpc, CallDeliversAFreshArgumentAndReply) {
  Fixture f;
  auto end = f.End("end1-99");
  JunkArgs args{111, std::make_shared<std::string>("p"), 7};
  f.junk->last_caller_args = &args;
  f.junk->last_caller_p = args.P.get();
  JunkReply reply;
  ASSERT_TRUE(end->Call("JunkServer.Handler1", args, &reply));
  EXPECT_EQ(reply.X, "handler1-111");
  EXPECT_TRUE(reply.SawZeroReply);
  EXPECT_TRUE(reply.SawFreshArgs);
  EXPECT_EQ(f.net->GetCount("server99"), 1);
  EXPECT_EQ(f.srv->GetCount(), 1);

  // A reliable network adds no delay: many calls in a row take well under a millisecond each.
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    JunkReply r;
    ASSERT_TRUE(end->Call("JunkServer.Handler1", JunkArgs{i}, &r));
    ASSERT_EQ(r.X, "handler1-" + std::to_string(i));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Labrpc, ArgumentsThatDoNotDecodeStillRunTheHandler) {
  Fixture f;
  auto end = f.End("e");
  JunkReply reply;
  ASSERT_TRUE(end->Call("JunkServer.Handler1", MismatchedArgs{"abc"}, &reply));
  EXPECT_EQ(reply.X, "handler1-0");  // with what was decoded: nothing
  EXPECT_EQ(f.junk->runs.load(), 1);
}

TEST(Labrpc, CountsRequestsAndBytes) {
  Fixture f;
  auto end = f.End("e");
  auto off = f.net->MakeEnd("off");  // disabled and unconnected
  JunkArgs args{5, std::make_shared<std::string>(100, 'a')};
  const size_t arg_bytes = EncodedSize(args).size();

  JunkReply reply;
  ASSERT_TRUE(end->Call("JunkServer.Handler1", args, &reply));
  const size_t reply_bytes = EncodedSize(reply).size();
  EXPECT_EQ(f.net->GetTotalCount(), 1);
  EXPECT_EQ(f.net->GetTotalBytes(), static_cast<int64_t>(arg_bytes + reply_bytes));

  JunkReply untouched{"keep", true, false};
  EXPECT_FALSE(off->Call("JunkServer.Handler1", args, &untouched));
  EXPECT_EQ(untouched.X, "keep");  // a failed call leaves the reply record as it was
  EXPECT_TRUE(untouched.SawZeroReply);
  EXPECT_EQ(f.net->GetTotalCount(), 2);  // refused, still counted, with its argument bytes
  EXPECT_EQ(f.net->GetTotalBytes(), static_cast<int64_t>(2 * arg_bytes + reply_bytes));
  EXPECT_EQ(f.net->GetCount("server99"), 1);  // never reached the server

  // Unreliable: argument bytes of every request, reply bytes only of delivered replies.
  f.net->Reliable(false);
  auto out = CallConcurrently(end.get(), "JunkServer.Handler1", 50);
  int delivered = 0;
  int64_t replies = 0;
  for (const auto& o : out) {
    if (o.ok) {
      ++delivered;
      replies += static_cast<int64_t>(EncodedSize(o.reply).size());
    }
  }
  int64_t args_total = 0;
  for (int i = 0; i < 50; ++i) args_total += static_cast<int64_t>(EncodedSize(JunkArgs{i}).size());
  EXPECT_EQ(f.net->GetTotalCount(), 52);
  EXPECT_EQ(f.net->GetTotalBytes(), static_cast<int64_t>(2 * arg_bytes + reply_bytes) + args_total + replies);
  EXPECT_GT(delivered, 0);
}

TEST(Labrpc, UnusableEndsFailAfterAShortDelay) {
  const struct {
    const char* name;
    bool connect;
    const char* server;  // connected to this server name
    bool enable;
    bool remove_server;
  } cases[] = {
      {"disabled", true, "server99", false, false},
      {"never connected", false, "", true, false},
      {"no server under the name", true, "nobody", true, false},
      {"server removed", true, "server99", true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto end = f.net->MakeEnd("e");
    if (c.connect) f.net->Connect("e", c.server);
    f.net->Enable("e", c.enable);
    if (c.remove_server) f.net->DeleteServer("server99");
    auto out = CallConcurrently(end.get(), "JunkServer.Handler1", 40);
    double max_ms = 0;
    for (const auto& o : out) {
      EXPECT_FALSE(o.ok) << c.name;
      EXPECT_TRUE(util::IsZero(o.reply)) << c.name;
      max_ms = std::max(max_ms, o.ms);
    }
    EXPECT_LT(max_ms, 150) << c.name;  // 0..99 ms, plus scheduling slack
    EXPECT_GT(max_ms, 20) << c.name;   // 40 uniform delays do not all fall below 20 ms
    EXPECT_EQ(f.junk->runs.load(), 0) << c.name;
    EXPECT_EQ(f.net->GetTotalCount(), 40) << c.name;
    int64_t arg_bytes = 0;
    for (int i = 0; i < 40; ++i) arg_bytes += static_cast<int64_t>(EncodedSize(JunkArgs{i}).size());
    EXPECT_EQ(f.net->GetTotalBytes(), arg_bytes) << c.name;
  }
}

// A one-way cut: the requests on an end whose replies are cut still run on the server, but
// every call fails as if its reply were lost; enabling the end again (or lifting the cut)
// brings the replies back, and a disabled end carries nothing, cut or not.
TEST(Labrpc, ACutOfRepliesDeliversRequestsOnly) {
  Fixture f;
  auto end = f.End("e");
  using State = std::pair<bool, bool>;  // (requests, replies)
  auto states = [&f] {
    std::vector<State> out;
    for (const auto& s : f.net->GetEndStates({"e", "unknown"})) out.emplace_back(s.requests, s.replies);
    return out;
  };
  auto calls = [&end](int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      JunkReply reply;
      if (end->Call("JunkServer.Handler1", JunkArgs{i}, &reply)) {
        ++ok;
        EXPECT_EQ(reply.X, "handler1-" + std::to_string(i));
      } else {
        EXPECT_TRUE(util::IsZero(reply));
      }
    }
    return ok;
  };
  EXPECT_EQ(states(), (std::vector<State>{{true, true}, {false, false}}));

  f.net->CutReplies("e", true);
  EXPECT_EQ(states(), (std::vector<State>{{true, false}, {false, false}}));
  EXPECT_EQ(calls(20), 0);
  EXPECT_EQ(f.junk->runs.load(), 20);

  f.net->CutReplies("e", false);
  EXPECT_EQ(calls(5), 5);
  f.net->CutReplies("e", true);
  f.net->Enable("e", true);
  EXPECT_EQ(states(), (std::vector<State>{{true, true}, {false, false}}));
  EXPECT_EQ(calls(5), 5);

  f.net->Enable("e", false);
  f.net->CutReplies("e", true);
  EXPECT_EQ(states(), (std::vector<State>{{false, false}, {false, false}}));
  EXPECT_EQ(calls(5), 0);
  EXPECT_EQ(f.junk->runs.load(), 30);
}

TEST(Labrpc, LongDelaysStretchTheFailureDelay) {
  Fixture f;
  auto end = f.net->MakeEnd("e");
  f.net->LongDelays(true);
  EXPECT_TRUE(f.net->IsLongDelays());
  auto out = CallConcurrently(end.get(), "JunkServer.Handler1", 10);
  double max_ms = 0;
  for (const auto& o : out) {
    EXPECT_FALSE(o.ok);
    max_ms = std::max(max_ms, o.ms);
  }
  EXPECT_LT(max_ms, 7100);
  EXPECT_GT(max_ms, 150);  // ten draws below 150 ms of 7000 are practically impossible
}

TEST(Labrpc, UnreliableNetworkLosesRequestsAndReplies) {
  Fixture f;
  auto end = f.End("e");
  f.net->Reliable(false);
  EXPECT_FALSE(f.net->IsReliable());
  const int n = 600;
  auto out = CallConcurrently(end.get(), "JunkServer.Handler1", n);
  int delivered = 0;
  double total_ms = 0;
  for (const auto& o : out) {
    if (o.ok) {
      ++delivered;
      total_ms += o.ms;
      EXPECT_EQ(o.reply.X.substr(0, 9), "handler1-");
    } else {
      EXPECT_TRUE(util::IsZero(o.reply));
    }
  }
  const int executed = f.junk->runs.load();
  // About 10% never reach the server and about 10% of the executed lose their reply; the
  // bounds are more than four standard deviations wide.
  EXPECT_GT(executed, n * 0.85);
  EXPECT_LT(executed, n * 0.95);
  EXPECT_GT(delivered, executed * 0.85);
  EXPECT_LT(delivered, executed * 0.95);
  // Delivered calls were delayed by 0..26 ms, 13 ms on average.
  EXPECT_GT(total_ms / delivered, 6);
  EXPECT_LT(total_ms / delivered, 40);
}

TEST(Labrpc, LongReorderingHoldsBackMostReplies) {
  Fixture f;
  auto end = f.End("e");
  f.net->LongReordering(true);
  const int n = 300;
  auto out = CallConcurrently(end.get(), "JunkServer.Handler1", n);
  std::vector<double> late;
  for (const auto& o : out) {
    ASSERT_TRUE(o.ok);  // held back, never lost
    if (o.ms >= 200) late.push_back(o.ms - 200);
    EXPECT_LT(o.ms, 2300);
  }
  // About two thirds arrive 200..2199 ms late; short extra delays are more likely than long
  // ones (the median of the extra delay is near 300 ms, not near 1000 ms).
  EXPECT_GT(late.size(), n * 0.55);
  EXPECT_LT(late.size(), n * 0.78);
  std::sort(late.begin(), late.end());
  EXPECT_LT(late[late.size() / 2], 600);
}

// The ways a server dies under a caller waiting in one of its handlers.
const struct {
  const char* name;
  std::function<void(Fixture&)> kill;
} kServerDeaths[] = {
    {"end disabled", [](Fixture& f) { f.net->Enable("e", false); }},
    {"server removed", [](Fixture& f) { f.net->DeleteServer("server99"); }},
    {"server replaced", [](Fixture& f) { f.net->AddServer("server99", labrpc::MakeServer()); }},
};

TEST(Labrpc, RepliesOfDeadServersAreDropped) {
  for (const auto& c : kServerDeaths) {
    Fixture f;
    auto end = f.End("e");
    std::atomic<int> result{-1};
    util::ScopedThread caller(
        [&] {
          JunkReply r;
          result = end->Call("JunkServer.Blocking", JunkArgs{1}, &r) ? 1 : 0;
        },
        [&] { f.junk->release.Close(); });
    ASSERT_TRUE(f.junk->started.Recv().has_value());
    c.kill(f);
    caller.Join();  // the handler returns after its server died
    EXPECT_EQ(result.load(), 0) << c.name;
    EXPECT_EQ(f.junk->runs.load(), 1) << c.name;  // its effects stand
  }
}

// The caller of a handler that never returns learns of its server's death from the poll
// alone: it gets false within about one poll period, while the handler is still running.
TEST(Labrpc, ACallToAServerKilledMidHandlerFailsWithinAPoll) {
  for (const auto& c : kServerDeaths) {
    Fixture f;
    auto end = f.End("e");
    util::Chan<bool> result(1);
    util::ScopedThread caller(
        [&] {
          JunkReply r;
          result.Send(end->Call("JunkServer.Blocking", JunkArgs{1}, &r));
        },
        [&] { f.junk->release.Close(); });
    ASSERT_TRUE(f.junk->started.Recv().has_value());
    c.kill(f);
    auto killed = Clock::now();
    bool ok = true;
    util::RecvStatus status = result.RecvFor(&ok, util::seconds(2));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
    caller.Join();
    ASSERT_EQ(status, util::RecvStatus::kValue) << c.name << ": the caller waited for the handler";
    EXPECT_FALSE(ok) << c.name;
    EXPECT_LT(ms, 300) << c.name;  // one 100 ms poll, plus scheduling slack
  }
}

TEST(Labrpc, AHeldBackReplyIsDeliveredAfterTheEndIsDisabled) {
  Fixture f;
  auto end = f.End("e");
  f.net->LongReordering(true);
  // Most replies are held back; find one that is (it has not arrived after 100 ms), then
  // disable the end while it waits.
  bool held_back_seen = false;
  for (int attempt = 0; attempt < 20 && !held_back_seen; ++attempt) {
    f.net->Enable("e", true);
    util::Chan<bool> done(1);
    util::ScopedThread caller([&] {
      JunkReply r;
      done.Send(end->Call("JunkServer.Handler1", JunkArgs{1}, &r));
    });
    bool ok = false;
    if (done.RecvFor(&ok, util::milliseconds(100)) == util::RecvStatus::kTimeout) {
      held_back_seen = true;
      f.net->Enable("e", false);
      ASSERT_TRUE(done.Recv().value_or(false));
    }
    caller.Join();
  }
  EXPECT_TRUE(held_back_seen);
}

TEST(Labrpc, HandlersOfOneServerRunConcurrently) {
  Fixture f;
  auto end = f.End("e");
  f.junk->together = 8;
  auto out = CallConcurrently(end.get(), "JunkServer.Rendezvous", 8);
  for (const auto& o : out) {
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.reply.X, "together");
  }
}

// With replay on, a server now and then receives again one of the few requests it received
// before, after newer ones, while every caller still gets the reply to its own request; with
// it off (the default) every request arrives once, in order.
TEST(Labrpc, ReplayDeliversEarlierRequestsAgainOnlyWhenOn) {
  constexpr int kCalls = 300;
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "default");
    auto net = labrpc::MakeNetwork();
    auto rec = std::make_shared<Recorder>();
    auto srv = labrpc::MakeServer();
    srv->AddService(labrpc::MakeService(rec));
    net->AddServer("s", srv);
    auto end = net->MakeEnd("e");
    net->Connect("e", "s");
    net->Enable("e", true);
    if (replay) net->Replay(true);
    for (int x = 0; x < kCalls; ++x) {
      JunkReply reply;
      ASSERT_TRUE(end->Call("Recorder.Note", JunkArgs{x}, &reply));
      ASSERT_EQ(reply.X, std::to_string(x));
    }
    // Duplicates run on threads of their own; the last ones may still be on their way.
    util::SleepFor(util::milliseconds(100));
    std::vector<int64_t> seen = rec->Seen();
    std::vector<int64_t> late;  // what arrived after a newer request
    int64_t newest = -1;
    for (int64_t x : seen) {
      if (x > newest) {
        EXPECT_EQ(x, newest + 1) << "a request arrived before the one sent ahead of it";
        newest = x;
      } else {
        late.push_back(x);
      }
    }
    EXPECT_EQ(newest, kCalls - 1);
    EXPECT_EQ(static_cast<int>(late.size()), net->GetReplayCount());
    EXPECT_EQ(srv->GetCount(), kCalls + net->GetReplayCount());
    if (replay) {
      // About one request in ten is followed by a duplicate.
      EXPECT_GT(late.size(), 5u);
      EXPECT_LT(late.size(), 90u);
    } else {
      EXPECT_TRUE(late.empty()) << late.size() << " requests delivered twice";
    }
    net->Cleanup();
  }
}

TEST(Labrpc, ServiceCollectsOnlyHandlerShapedOperations) {
  auto svc = labrpc::MakeService(std::make_shared<JunkServer>());
  EXPECT_EQ(svc->name(), "JunkServer");
  EXPECT_EQ(svc->MethodNames(), (std::vector<std::string>{"Blocking", "Handler1", "Rendezvous"}));
}

TEST(Labrpc, QualifiedHandlersAreCollectedAndCalled) {
  auto svc = labrpc::MakeService(std::make_shared<QualifiedServer>());
  ASSERT_EQ(svc->MethodNames(), (std::vector<std::string>{"Both", "Const", "Lvalue", "Noexcept"}));
  auto net = labrpc::MakeNetwork();
  auto srv = labrpc::MakeServer();
  srv->AddService(svc);
  net->AddServer("q", srv);
  auto end = net->MakeEnd("e");
  net->Connect("e", "q");
  net->Enable("e", true);
  for (const char* name : {"Both", "Const", "Lvalue", "Noexcept"}) {
    JunkReply reply;
    ASSERT_TRUE(end->Call(std::string("QualifiedServer.") + name, JunkArgs{7}, &reply)) << name;
    EXPECT_EQ(reply.X, std::string(name) + "-7");
  }
  net->Cleanup();
}

TEST(Labrpc, CleanupStopsNewCalls) {
  Fixture f;
  auto end = f.End("e");
  JunkReply r;
  ASSERT_TRUE(end->Call("JunkServer.Handler1", JunkArgs{1}, &r));
  f.net->Cleanup();
  JunkReply r2;
  EXPECT_FALSE(end->Call("JunkServer.Handler1", JunkArgs{1}, &r2));
  EXPECT_TRUE(util::IsZero(r2));
  EXPECT_EQ(f.junk->runs.load(), 1);
  EXPECT_EQ(f.net->GetTotalCount(), 1);
}

// Keeps what it is told of every call on ends whose name does not start with "quiet".
class Observer final : public labrpc::CallObserver {
 public:
  struct Call {
    std::string end, server, svcMeth, args;
    bool ended = false;
    labrpc::Fate fate = labrpc::Fate::kReplied;
    std::string reply;
    bool hasReply = false;
    util::Duration delayed{0}, heldBack{0};
  };
  uint64_t Sent(const std::shared_ptr<const labrpc::ReqMsg>& req, const std::string& servername) override {
    if (req->endname.starts_with("quiet")) return 0;
    util::MutexLock l(&mu);
    calls.push_back(Call{req->endname, servername, req->svcMeth, req->args});
    return calls.size();
  }
  void Ended(uint64_t token, const labrpc::CallEnd& end) override {
    util::MutexLock l(&mu);
    Call& c = calls.at(token - 1);
    EXPECT_FALSE(c.ended) << "a call ended twice";
    c.ended = true;
    c.fate = end.fate;
    c.hasReply = end.reply != nullptr;
    if (c.hasReply) c.reply = *end.reply;
    c.delayed = end.delayed;
    c.heldBack = end.heldBack;
  }
  std::vector<Call> Calls() {
    util::MutexLock l(&mu);
    return calls;
  }
  std::map<labrpc::Fate, int> Fates() {
    std::map<labrpc::Fate, int> n;
    for (const Call& c : Calls()) n[c.fate]++;
    return n;
  }

  util::Mutex mu;
  std::vector<Call> calls GUARDED_BY(mu);
};

TEST(LabrpcObserver, ToldOfEachCallItsEndsItsBytesAndItsFate) {
  auto obs = std::make_shared<Observer>();
  Fixture f(obs);
  auto e = f.End("e");
  auto quiet = f.End("quiet");
  auto nowhere = f.net->MakeEnd("nowhere");  // wired to no server, disabled
  auto gone = f.net->MakeEnd("gone");
  f.net->Connect("gone", "server98");  // enabled, but no server has that name
  f.net->Enable("gone", true);
  JunkReply r1, r2, r3, r4;
  ASSERT_TRUE(e->Call("JunkServer.Handler1", JunkArgs{5}, &r1));
  ASSERT_TRUE(quiet->Call("JunkServer.Handler1", JunkArgs{6}, &r2));
  EXPECT_FALSE(nowhere->Call("JunkServer.Handler1", JunkArgs{7}, &r3));
  EXPECT_FALSE(gone->Call("JunkServer.Handler1", JunkArgs{8}, &r4));

  std::vector<Observer::Call> calls = obs->Calls();
  ASSERT_EQ(calls.size(), 3u);  // the quiet end's call was not kept
  EXPECT_EQ(calls[0].end, "e");
  EXPECT_EQ(calls[0].server, "server99");
  EXPECT_EQ(calls[0].svcMeth, "JunkServer.Handler1");
  EXPECT_EQ(calls[0].args, EncodedSize(JunkArgs{5}));
  EXPECT_EQ(calls[0].fate, labrpc::Fate::kReplied);
  ASSERT_TRUE(calls[0].hasReply);
  JunkReply decoded;
  labgob::LabDecoder dec(calls[0].reply);
  ASSERT_FALSE(dec.Decode(&decoded));
  EXPECT_EQ(decoded.X, "handler1-5");
  EXPECT_EQ(calls[1].server, "");
  EXPECT_EQ(calls[1].fate, labrpc::Fate::kCut);
  EXPECT_EQ(calls[2].server, "server98");
  EXPECT_EQ(calls[2].fate, labrpc::Fate::kDown);
  for (size_t k = 1; k < calls.size(); k++) {
    EXPECT_TRUE(calls[k].ended);
    EXPECT_FALSE(calls[k].hasReply);
    EXPECT_LT(calls[k].delayed, util::milliseconds(100));  // the wait before the failure
  }
}

// What the observer hears agrees with what the callers and the handlers saw: a request lost
// never ran, a reply lost did, a held-back reply was delivered late.
TEST(LabrpcObserver, FatesAgreeWithWhatCallersAndHandlersSaw) {
  auto obs = std::make_shared<Observer>();
  Fixture f(obs);
  auto end = f.End("e");
  f.net->Reliable(false);
  f.net->LongReordering(true);
  const int n = 300;
  auto out = CallConcurrently(end.get(), "JunkServer.Handler1", n);
  const int delivered =
      static_cast<int>(std::count_if(out.begin(), out.end(), [](const Outcome& o) { return o.ok; }));
  std::map<labrpc::Fate, int> fates = obs->Fates();
  EXPECT_EQ(fates[labrpc::Fate::kReplied], delivered);
  EXPECT_EQ(fates[labrpc::Fate::kRequestLost], n - f.junk->runs.load());
  EXPECT_EQ(fates[labrpc::Fate::kReplyLost], f.junk->runs.load() - delivered);
  EXPECT_GT(fates[labrpc::Fate::kRequestLost], 0);
  EXPECT_GT(fates[labrpc::Fate::kReplyLost], 0);
  int held = 0;
  for (const Observer::Call& c : obs->Calls()) {
    EXPECT_TRUE(c.ended);
    EXPECT_LT(c.delayed, util::milliseconds(27));  // the unreliable network's delay
    if (c.heldBack > util::Duration(0)) {
      EXPECT_EQ(c.fate, labrpc::Fate::kReplied);
      EXPECT_GE(c.heldBack, util::milliseconds(200));
      held++;
    }
  }
  EXPECT_GT(held, delivered / 3);  // about two thirds
}

TEST(LabrpcObserver, ToldOfServerDeathsAndOfDuplicates) {
  for (const auto& c : kServerDeaths) {
    auto obs = std::make_shared<Observer>();
    Fixture f(obs);
    auto end = f.End("e");
    std::thread caller([&] {
      JunkReply r;
      EXPECT_FALSE(end->Call("JunkServer.Blocking", JunkArgs{1}, &r));
    });
    ASSERT_TRUE(f.junk->started.Recv().has_value());
    c.kill(f);
    f.junk->release.Close();
    caller.join();
    EXPECT_EQ(obs->Fates(), (std::map<labrpc::Fate, int>{{labrpc::Fate::kServerDied, 1}})) << c.name;
  }
  auto obs = std::make_shared<Observer>();
  Fixture f(obs);
  auto end = f.End("e");
  f.net->Replay(true);
  for (int x = 0; x < 200; ++x) {
    JunkReply r;
    ASSERT_TRUE(end->Call("JunkServer.Handler1", JunkArgs{x}, &r));
  }
  std::map<labrpc::Fate, int> fates = obs->Fates();
  EXPECT_EQ(fates[labrpc::Fate::kReplied], 200);
  EXPECT_EQ(fates[labrpc::Fate::kReplayed], f.net->GetReplayCount());
  EXPECT_GT(f.net->GetReplayCount(), 0);
}

TEST(LabrpcDeathTest, FatalLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string stamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
  const struct {
    const char* name;
    std::function<void(Fixture&)> fn;
    std::string line;  // a regular expression for all of standard error
  } cases[] = {
      {"unknown service",
       [](Fixture& f) {
         JunkReply r;
         f.End("e")->Call("Nope.Handler1", JunkArgs{}, &r);
       },
       R"(labrpc\.Server\.dispatch\(\): unknown service Nope in Nope\.Handler1; expecting one of \[JunkServer\])"},
      {"unknown method",
       [](Fixture& f) {
         JunkReply r;
         f.End("e")->Call("JunkServer.NotAHandler", JunkArgs{}, &r);
       },
       R"(labrpc\.Service\.dispatch\(\): unknown method NotAHandler in JunkServer\.NotAHandler; )"
       R"(expecting one of \[Blocking Handler1 Rendezvous\])"},
      {"duplicate end",
       [](Fixture& f) {
         f.net->MakeEnd("twice");
         f.net->MakeEnd("twice");
       },
       R"(MakeEnd: twice already exists)"},
      {"deleting an end that does not exist", [](Fixture& f) { f.net->DeleteEnd("ghost"); },
       R"(DeleteEnd: ghost doesn't exist)"},
      {"reply that does not decode",
       [](Fixture& f) {
         MismatchedReply r;
         f.End("e")->Call("JunkServer.Handler1", JunkArgs{}, &r);
       },
       R"(ClientEnd\.Call\(\): decode reply: labgob: expected an integer, found byte 0x[0-9a-f]{2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          Fixture f;
          c.fn(f);
        },
        testing::ExitedWithCode(1), stamp + c.line + "\n$")
        << c.name;
  }
}

}  // namespace
