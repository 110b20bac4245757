// The checking library on hand-made inputs: the totals checks, OnePut's check of its own
// write, the JSON forms, the client spawner when a client fails, and the linearizability
// check's verdicts and files.
#include "kvtest1/kvtest.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvtest1/history_check.h"
#include "tester1/config.h"
#include "tester1/failure.h"
#include "util/threads.h"

namespace kvtest {
namespace {

// A clerk over an in-memory versioned map; put_hook and get_hook, when set, answer instead.
class FakeClerk : public IKVClerk {
 public:
  std::tuple<std::string, Tversion, Err> Get(const std::string& key) override {
    if (get_hook) return get_hook(key);
    auto it = kv.find(key);
    if (it == kv.end()) return {"", 0, rpc::ErrNoKey};
    return {it->second.first, it->second.second, rpc::OK};
  }
  Err Put(const std::string& key, const std::string& value, Tversion version) override {
    if (put_hook) return put_hook(key, value, version);
    return Store(key, value, version);
  }
  // The store's own answer to a put, whatever the hooks say.
  Err Store(const std::string& key, const std::string& value, Tversion version) {
    auto it = kv.find(key);
    if (it == kv.end()) {
      if (version != 0) return rpc::ErrNoKey;
      kv[key] = {value, 1};
      return rpc::OK;
    }
    if (it->second.second != version) return rpc::ErrVersion;
    it->second = {value, version + 1};
    return rpc::OK;
  }

  std::map<std::string, std::pair<std::string, Tversion>> kv;
  std::function<std::tuple<std::string, Tversion, Err>(const std::string&)> get_hook;
  std::function<Err(const std::string&, const std::string&, Tversion)> put_hook;
};

class FakeMaker : public IClerkMaker {
 public:
  std::shared_ptr<IKVClerk> MakeClerk() override { return std::make_shared<FakeClerk>(); }
  void DeleteClerk(const std::shared_ptr<IKVClerk>&) override {}
};

// One scenario's worth of configuration (a group of one server without services) and the
// library's record on it.
class Scenario {
 public:
  explicit Scenario(bool reliable = true)
      : cfg_(tester::Config::MakeConfig(
            1, reliable,
            [](const tester::EndList&, tester::Tgid, int, std::shared_ptr<tester::Persister>) {
              return tester::ServiceList{};
            })),
        maker_(std::make_shared<FakeMaker>()),
        ts_(Test::MakeTest(cfg_, false, maker_)) {}
  ~Scenario() { cfg_->Cleanup(); }

  Test& ts() { return *ts_; }
  tester::Config& cfg() { return *cfg_; }

  // Runs fn; returns the message of the first failure it recorded ("" if none). A failure
  // stops fn; it must not reach the enclosing test.
  std::string FailureOf(const std::function<void()>& fn) {
    testing::TestPartResultArray results;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      try {
        fn();
      } catch (const util::ScenarioStop&) {
      }
    }
    if (results.size() == 0) return "";
    std::string m = results.GetTestPartResult(0).message();
    const std::string kPrefix = "Failed\n";  // how GoogleTest prefixes an unconditional failure
    return m.rfind(kPrefix, 0) == 0 ? m.substr(kPrefix.size()) : m;
  }

 private:
  std::shared_ptr<tester::Config> cfg_;
  std::shared_ptr<FakeMaker> maker_;
  std::shared_ptr<Test> ts_;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A failure message without the source locations Fatalf appends (lines indented by eight
// blanks).
std::string WithoutLocations(const std::string& failure) {
  size_t at = failure.find("\n        ");
  return at == std::string::npos ? failure : failure.substr(0, at);
}

TEST(CheckGetTest, ComparesValuesOnly) {
  const struct {
    const char* name;
    std::tuple<std::string, Tversion, Err> read;
    std::string failure;  // "" to pass
  } cases[] = {
      {"value and version match", {"v", 1, rpc::OK}, ""},
      {"value matches, version differs", {"v", 4, rpc::OK}, ""},
      {"value differs", {"w", 2, rpc::OK}, "Get(k): expected:\nv 1\nreceived:\nw 2"},
      {"empty value read", {"", 1, rpc::OK}, "Get(k): expected:\nv 1\nreceived:\n 1"},
      {"error", {"", 0, rpc::ErrNoKey}, "CheckGet err ErrNoKey"},
  };
  for (const auto& c : cases) {
    Scenario s;
    FakeClerk ck;
    ck.get_hook = [&](const std::string&) { return c.read; };
    EXPECT_EQ(WithoutLocations(s.FailureOf([&] { s.ts().CheckGet(ck, "k", "v", 1); })), c.failure) << c.name;
    // The read is recorded under client 0, whatever its outcome.
    std::vector<models::KvOperation> ops = s.ts().oplog().Read();
    ASSERT_EQ(ops.size(), 1u) << c.name;
    EXPECT_EQ(ops[0].ClientId, 0) << c.name;
    EXPECT_EQ(ops[0].Input.Key, "k") << c.name;
    EXPECT_EQ(ops[0].Output.Err, std::get<2>(c.read)) << c.name;
  }
}

// One answer of a scripted put: kApply does the put on the store and returns its answer;
// kApplyLost does it and answers ErrMaybe (the reply was lost); anything else is answered
// without touching the store.
constexpr char kApply[] = "apply";
constexpr char kApplyLost[] = "apply, reply lost";

TEST(PutAtLeastOnceTest, RetriesUntilOk) {
  const struct {
    const char* name;
    Tversion stored;  // the key's version before (0: absent)
    Tversion ver;
    std::vector<std::string> answers;
    std::vector<Tversion> tried;  // the version of each attempt
    Tversion result;
    std::string failure;  // "" to succeed
  } cases[] = {
      {"new key", 0, 0, {kApply}, {0}, 0, ""},
      {"lost reply of an applied put", 4, 4, {kApplyLost, kApply}, {4, 5}, 5, ""},
      {"others wrote first", 6, 4, {kApply, kApply, kApply}, {4, 5, 6}, 6, ""},
      {"ErrMaybe not applied, next version taken", 0, 2, {rpc::ErrMaybe, rpc::OK}, {2, 3}, 3, ""},
      {"other error at version 0 retries the same version",
       0,
       0,
       {rpc::ErrWrongLeader, kApply},
       {0, 0},
       0,
       ""},
      {"other error at a later version", 3, 3, {rpc::ErrNoKey}, {3}, 0, "Put k ver 3 err ErrNoKey"},
  };
  for (const auto& c : cases) {
    Scenario s;
    FakeClerk ck;
    if (c.stored > 0) ck.kv["k"] = {"old", c.stored};
    std::vector<Tversion> tried;
    ck.put_hook = [&](const std::string& key, const std::string& value, Tversion v) -> Err {
      tried.push_back(v);
      if (tried.size() > c.answers.size()) return "ErrScriptEnded";
      const std::string& a = c.answers[tried.size() - 1];
      if (a != kApply && a != kApplyLost) return a;
      Err err = ck.Store(key, value, v);
      return a == kApplyLost ? rpc::ErrMaybe : err;
    };
    Tversion got = 0;
    std::string failure = s.FailureOf([&] { got = s.ts().PutAtLeastOnce(ck, "k", "x", c.ver, 7); });
    EXPECT_EQ(WithoutLocations(failure), c.failure) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(got, c.result) << c.name;
      if (c.answers.back() == kApply) {
        EXPECT_EQ(ck.kv["k"], std::make_pair(std::string("x"), c.result + 1)) << c.name;
      }
    }
    // Every attempt is recorded under the caller's id.
    std::vector<models::KvOperation> ops = s.ts().oplog().Read();
    ASSERT_EQ(ops.size(), c.tried.size()) << c.name;
    for (size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(ops[i].ClientId, 7) << c.name;
      EXPECT_EQ(ops[i].Input.Version, c.tried[i]) << c.name;
    }
  }
}

TEST(CheckAppendsTest, Cases) {
  const struct {
    const char* name;
    std::vector<EntryN> es;
    std::vector<ClntRes> rs;
    Tversion ver;
    std::string failure;  // prefix of the expected failure; "" to pass
  } cases[] = {
      {"one skipped entry covered by a maybe", {{0, 0}, {0, 1}, {0, 3}}, {{3, 1}}, 4, ""},
      {"skipped entry without a maybe",
       {{0, 0}, {0, 1}, {0, 3}},
       {{4, 0}},
       4,
       "0: skipped puts 1 on server > 0 maybe"},
      {"more entries than puts", {{0, 0}, {0, 1}, {0, 3}}, {{2, 1}}, 4, "0: 4 puts on server > ok+maybe 3"},
      {"entries go backwards", {{0, 1}, {0, 0}}, {{2, 0}}, 3, "0: wrong expecting 2 but got 0"},
      {"length and version disagree", {{0, 0}}, {{1, 0}}, 3, "1 appends in val != puts on server 3"},
      {"two clients interleaved", {{1, 0}, {0, 0}, {1, 1}, {0, 1}}, {{2, 0}, {2, 0}}, 5, ""},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string got =
        s.FailureOf([&] { s.ts().CheckAppends(c.es, static_cast<int>(c.rs.size()), c.rs, c.ver); });
    if (c.failure.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(StartsWith(got, c.failure)) << c.name << ": " << got;
    }
  }
}

// The totals are 3 puts answered OK and 1 "ErrMaybe". On a reliable network the version counts
// every OK put and at most the maybe ones: a put its client saw answered ErrMaybe may have been
// applied, even with no message lost (a leader that answers ErrWrongLeader for an entry the next
// leader commits, then the retry's ErrVersion). On an unreliable one only the upper bound holds.
TEST(CheckPutConcurrentTest, VersionAgainstTotals) {
  const struct {
    bool reliable;
    Tversion version;
    bool ok;
  } cases[] = {
      {true, 3, true},  {true, 4, true},  {true, 2, false},  {true, 5, false},
      {false, 2, true}, {false, 4, true}, {false, 5, false},
  };
  for (const auto& c : cases) {
    Scenario s(c.reliable);
    FakeClerk ck;
    ck.kv["k"] = {R"({"Id":0,"V":0})", c.version};
    ClntRes res;
    std::string got = s.FailureOf([&] { s.ts().CheckPutConcurrent(ck, "k", {{2, 1}, {1, 0}}, &res); });
    EXPECT_EQ(res.Nok, 3);
    EXPECT_EQ(res.Nmaybe, 1);
    if (c.ok) {
      EXPECT_EQ(got, "") << c.reliable << " " << c.version;
    } else {
      EXPECT_TRUE(StartsWith(got, fmt::format("Wrong number of puts: server {} clnts &{{3 1}}", c.version)))
          << got;
    }
  }
}

TEST(OnePutTest, OwnWriteMustBeReadBack) {
  const struct {
    EntryV read;
    std::string failure;
  } cases[] = {
      {{9, 9}, "Wrong value {9 9}"},
      {{3, 9}, ""},  // own Id: passes whatever V
      {{9, 5}, ""},  // own V: passes whatever Id
  };
  for (const auto& c : cases) {
    Scenario s;
    FakeClerk ck;
    ck.put_hook = [](const std::string&, const std::string&, Tversion) { return rpc::OK; };
    ck.get_hook = [&](const std::string&) -> std::tuple<std::string, Tversion, Err> {
      return {fmt::format(R"({{"Id":{},"V":{}}})", c.read.Id, c.read.V), 6, rpc::OK};
    };
    std::pair<Tversion, bool> r;
    std::string got = s.FailureOf([&] { r = s.ts().OnePut(3, ck, "k", 5); });
    EXPECT_TRUE(StartsWith(got, c.failure)) << got;
    if (c.failure.empty()) {
      EXPECT_EQ(r, std::make_pair(Tversion{6}, true));
    }
  }
}

TEST(OnePutTest, RetriesAfterErrVersionAndReportsMaybe) {
  Scenario s;
  FakeClerk ck;
  ck.kv["k"] = {R"({"Id":9,"V":1})", 2};  // someone else wrote first
  std::pair<Tversion, bool> r;
  EXPECT_EQ(s.FailureOf([&] { r = s.ts().OnePut(1, ck, "k", 0); }), "");
  EXPECT_EQ(r, std::make_pair(Tversion{3}, true));
  EXPECT_EQ(ck.kv["k"].first, R"({"Id":1,"V":2})");

  ck.put_hook = [](const std::string&, const std::string&, Tversion) { return rpc::ErrMaybe; };
  EXPECT_EQ(s.FailureOf([&] { r = s.ts().OnePut(1, ck, "k", 3); }), "");
  EXPECT_EQ(r, std::make_pair(Tversion{3}, false));
  // Every call was recorded: put, get (version), put, get (ok), put, get (maybe).
  EXPECT_EQ(s.ts().oplog().Len(), 6);
}

TEST(JsonTest, FormsAndErrors) {
  Scenario s;
  FakeClerk ck;
  EXPECT_EQ(s.ts().PutJson(ck, "v", EntryV{3, 7}, 0, 1), rpc::OK);
  EXPECT_EQ(ck.kv["v"].first, R"({"Id":3,"V":7})");
  EXPECT_EQ(s.ts().PutJson(ck, "l", std::vector<EntryN>{{0, 1}, {2, 3}}, 0, 1), rpc::OK);
  EXPECT_EQ(ck.kv["l"].first, R"([{"Id":0,"N":1},{"Id":2,"N":3}])");

  std::vector<EntryN> es;
  EXPECT_EQ(s.ts().GetJson(ck, "l", 1, &es), 1u);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1].Id, 2);
  EXPECT_EQ(es[1].N, 3);

  ck.kv["bad"] = {"{not json", 1};
  EntryV e;
  EXPECT_TRUE(StartsWith(s.FailureOf([&] { s.ts().GetJson(ck, "bad", 1, &e); }), "Unmarshal err ")) << "bad";
}

TEST(JsonTest, GetOfMissingKeyFails) {
  Scenario s;
  FakeClerk ck;
  EntryV e;
  EXPECT_TRUE(
      StartsWith(s.FailureOf([&] { s.ts().GetJson(ck, "k", -1, &e); }), R"(-1: Get "k" err ErrNoKey)"));
}

TEST(PutAtLeastOnceJsonTest, CountsMaybes) {
  Scenario s;
  FakeClerk ck;
  int calls = 0;
  ck.put_hook = [&](const std::string&, const std::string&, Tversion v) {
    EXPECT_EQ(v, 0u);
    return ++calls < 3 ? rpc::ErrMaybe : rpc::ErrVersion;
  };
  EXPECT_EQ(s.ts().PutAtLeastOnceJson(ck, "k", EntryV{1, 0}, 5, 1), 7u);
  EXPECT_EQ(calls, 3);
}

TEST(SpawnClientsAndWaitTest, FailingClientDoesNotHangTheSpawner) {
  Scenario s;
  util::TimePoint start = util::Now();
  std::string got = s.FailureOf([&] {
    s.ts().SpawnClientsAndWait(3, util::milliseconds(100),
                               [&](int cli, const std::shared_ptr<IKVClerk>& ck, const DoneCh& done) {
                                 if (cli == 1) s.ts().Fatalf("client {} gives up", cli);
                                 return s.ts().OneClientPut(cli, *ck, {"k"}, done);
                               });
  });
  EXPECT_TRUE(StartsWith(got, "client 1 gives up")) << got;
  EXPECT_LT(util::Now() - start, util::seconds(5));
  // The phase's note is closed by the spawner's unwinding, not left for the retrieval.
  const int64_t before = util::WallNanos();
  std::vector<linearizability::Annotation> notes = s.cfg().RetrieveAnnotations();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Description, "3 clients for 100 ms");
  EXPECT_LT(notes[0].End, before);
}

// A client phase is one note, from the spawn until the last client's result is in.
TEST(SpawnClientsAndWaitTest, PhaseLeavesANoteFromTheSpawnToTheLastResult) {
  Scenario s;
  const int64_t spawn = util::WallNanos();
  std::atomic<int64_t> last_result{0};
  s.ts().SpawnClientsAndWait(2, util::milliseconds(50),
                             [&](int cli, const std::shared_ptr<IKVClerk>&, const DoneCh& done) {
                               done->Recv();
                               if (cli == 0) util::SleepFor(util::milliseconds(30));  // the last result
                               last_result = util::WallNanos();
                               return ClntRes{};
                             });
  const int64_t returned = util::WallNanos();
  s.ts().SpawnClientsAndWait(0, util::milliseconds(1), nullptr);
  std::vector<linearizability::Annotation> notes = s.cfg().RetrieveAnnotations();
  ASSERT_EQ(notes.size(), 2u);
  const linearizability::Annotation& n = notes[0];
  EXPECT_TRUE(StartsWith(n.Tag, "client phase ")) << n.Tag;
  EXPECT_NE(notes[1].Tag, n.Tag);  // each phase its own note
  EXPECT_EQ(n.Description, "2 clients for 50 ms");
  EXPECT_NE(n.Details.find("2 client threads"), std::string::npos) << n.Details;
  EXPECT_FALSE(n.BackgroundColor.empty());
  EXPECT_GE(n.Start, spawn);
  EXPECT_GE(n.End, last_result.load());
  EXPECT_LE(n.End, returned);
  EXPECT_GE(n.End - n.Start, 80'000'000);  // 50 ms of running, then 30 ms for the last result
}

// The partitioner's note spans its life and ends before it answers the stop request; each
// layout it makes is a note of the group.
TEST(PartitionerTest, NotesItsLifetimeAndItsLayouts) {
  Scenario s;
  std::shared_ptr<tester::ServerGrp> grp = s.cfg().Group(0);
  grp->DisconnectAll(0);  // the first layout connects the server again
  auto ch = std::make_shared<util::Chan<bool>>();
  util::Go([&s, ch] { s.ts().Partitioner(0, ch); });
  while (!grp->IsConnected(0)) util::SleepFor(util::milliseconds(1));
  ch->Send(true);  // taken at the start of the next pass
  ASSERT_EQ(ch->Recv(), std::optional<bool>(true));
  const int64_t answered = util::WallNanos();
  std::vector<linearizability::Annotation> notes = s.cfg().RetrieveAnnotations();
  std::vector<linearizability::Annotation> layouts;
  const linearizability::Annotation* life = nullptr;
  for (const auto& n : notes) {
    if (n.Tag == "partition") layouts.push_back(n);
    if (StartsWith(n.Tag, "partitioner ")) life = &n;
  }
  ASSERT_NE(life, nullptr);
  EXPECT_EQ(life->Description, "partitioner on group 0");
  EXPECT_LT(life->End, answered);
  ASSERT_GE(layouts.size(), 1u);  // a pass partitions before it sleeps
  for (const auto& l : layouts) {
    EXPECT_TRUE(l.Description == "partition [0] | []" || l.Description == "partition [] | [0]")
        << l.Description;
    EXPECT_GE(l.Start, life->Start);
    EXPECT_LE(l.Start, life->End);
  }
}

TEST(SpawnClientsAndWaitTest, ResultsInIndexOrder) {
  Scenario s;
  std::vector<ClntRes> rs = s.ts().SpawnClientsAndWait(
      3, util::milliseconds(50), [](int cli, const std::shared_ptr<IKVClerk>&, const DoneCh& done) {
        done->Recv();
        return ClntRes{cli, 10 * cli};
      });
  ASSERT_EQ(rs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rs[i].Nmaybe, 10 * i);
  EXPECT_TRUE(s.ts().SpawnClientsAndWait(0, util::milliseconds(1), nullptr).empty());
}

TEST(MakeKeysTest, Names) {
  EXPECT_EQ(MakeKeys(3), (std::vector<std::string>{"k0", "k1", "k2"}));
  EXPECT_TRUE(MakeKeys(0).empty());
}

// ---- the linearizability check ----

models::KvOperation PutOp(const std::string& value, Tversion ver, const std::string& err, int64_t call,
                          int64_t ret) {
  return {0, {models::kOpPut, "k", value, ver}, call, {"", 0, err}, ret};
}
models::KvOperation GetOp(const std::string& value, Tversion ver, int64_t call, int64_t ret) {
  return {1, {models::kOpGet, "k", "", 0}, call, {value, ver, rpc::OK}, ret};
}

class VisEnv {
 public:
  VisEnv(const char* enable, const std::string& file) {
    if (enable) {
      setenv("VIS_ENABLE", enable, 1);
    } else {
      unsetenv("VIS_ENABLE");
    }
    setenv("VIS_FILE", file.c_str(), 1);
  }
  ~VisEnv() {
    unsetenv("VIS_ENABLE");
    unsetenv("VIS_FILE");
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "kvtest_test_" + std::to_string(getpid()) + "_" + name;
}

TEST(CheckLinearizableTest, VerdictsAndFiles) {
  const std::vector<models::KvOperation> legal = {PutOp("a", 0, rpc::OK, 0, 10), GetOp("a", 1, 20, 30)};
  const std::vector<models::KvOperation> illegal = {PutOp("a", 0, rpc::OK, 0, 10), GetOp("", 0, 20, 30)};
  const struct {
    const char* name;
    const char* enable;
    bool legal;
    bool html_written;
    bool jsonl_written;
  } cases[] = {
      {"legal, default", nullptr, true, false, false},
      {"legal, always", "always", true, true, false},
      {"illegal, default", nullptr, false, true, true},
      {"illegal, never", "never", false, false, false},
  };
  for (const auto& c : cases) {
    std::string html =
        TempPath(std::string("vis") + (c.legal ? "L" : "I") + (c.enable ? c.enable : "") + ".html");
    std::string jsonl = html.substr(0, html.size() - 5) + ".jsonl";
    std::remove(html.c_str());
    std::remove(jsonl.c_str());
    Scenario s;
    for (const auto& op : c.legal ? legal : illegal) s.ts().oplog().Append(op);
    VisEnv env(c.enable, html);
    testing::internal::CaptureStdout();
    std::string failure = s.FailureOf([&] { s.ts().CheckLinearizable(); });
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(failure, c.legal ? "" : "history is not linearizable") << c.name;
    bool wrote_html = out.find("info: wrote history visualization to " + html + "\n") != std::string::npos;
    bool wrote_jsonl = out.find("info: wrote history to " + jsonl + "\n") != std::string::npos;
    EXPECT_EQ(wrote_html, c.html_written) << c.name << ": " << out;
    EXPECT_EQ(wrote_jsonl, c.jsonl_written) << c.name << ": " << out;
    if (c.html_written) {
      EXPECT_NE(ReadFile(html).find("<html"), std::string::npos) << c.name;
    }
    if (c.jsonl_written) {
      std::string j = ReadFile(jsonl);
      EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 2) << j;
      EXPECT_LT(out.find("info: wrote history visualization"), out.find("info: wrote history to")) << out;
    }
    // With "never" the file is opened (created empty) but nothing is drawn.
    if (!c.legal && c.enable != nullptr) {
      EXPECT_EQ(ReadFile(html), "") << c.name;
    }
    std::remove(html.c_str());
    std::remove(jsonl.c_str());
  }
}

// A check that runs out of its time limit says so and lets the scenario go on.
TEST(CheckLinearizableTest, TimeLimitIsReportedAndNotAFailure) {
  Scenario s;
  // Forty concurrent "ErrMaybe" puts, each of which may or may not have applied, then a read
  // of the second one's value and a read of the first one's: the search has to try a great
  // many orders of the puts before it can give up, far more than fit in a microsecond.
  for (int i = 0; i < 40; ++i) {
    models::KvOperation op = PutOp("v" + std::to_string(i), i / 2, rpc::ErrMaybe, 0, 100);
    op.ClientId = i;
    s.ts().oplog().Append(op);
  }
  s.ts().oplog().Append(GetOp("v1", 1, 200, 210));
  s.ts().oplog().Append(GetOp("v0", 1, 220, 230));
  std::string html = TempPath("timeout.html");
  std::remove(html.c_str());
  VisEnv env(nullptr, html);
  testing::internal::CaptureStdout();
  bool went_on = false;
  std::string failure = s.FailureOf([&] {
    s.ts().CheckLinearizableT(util::microseconds(1));
    went_on = true;
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(went_on);
  EXPECT_EQ(out, "info: linearizability check timed out, assuming history is ok\n");
  EXPECT_FALSE(std::ifstream(html).good()) << "no page for a history assumed ok";
  std::remove(html.c_str());
}

TEST(CheckLinearizableTest, UnopenableFileIsReported) {
  Scenario s;
  s.ts().oplog().Append(PutOp("a", 0, rpc::OK, 0, 10));
  s.ts().oplog().Append(GetOp("", 0, 20, 30));
  std::string path = "/nonexistent-dir-for-kvtest/h.html";
  VisEnv env(nullptr, path);
  testing::internal::CaptureStdout();
  std::string failure = s.FailureOf([&] { s.ts().CheckLinearizable(); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "history is not linearizable");
  // After the rule and the timeline.
  EXPECT_TRUE(StartsWith(out, "Fatal: history is not linearizable")) << out;
  EXPECT_NE(out.find("\ninfo: failed to open visualization file " + path + " ("), std::string::npos) << out;
}

// A page written by a check is the page the user opens after the scenario: the notes the
// harness makes after the check (here a network change and the scenario's end) are added to
// it at cleanup, and its history stays. Named file or temporary file alike, cleanup writes
// no page of its own beside it.
TEST(CheckLinearizableTest, CleanupAddsLaterNotesToTheCheckedPage) {
  const std::vector<models::KvOperation> legal = {PutOp("a", 0, rpc::OK, 0, 10), GetOp("a", 1, 20, 30)};
  const std::vector<models::KvOperation> illegal = {PutOp("a", 0, rpc::OK, 0, 10), GetOp("", 0, 20, 30)};
  const struct {
    const char* name;
    const char* enable;
    bool legal;
    bool named_file;
  } cases[] = {
      {"illegal, failed scenario, VIS_FILE", nullptr, false, true},
      {"illegal, failed scenario, temporary file", nullptr, false, false},
      {"legal, always, VIS_FILE", "always", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/kvtest_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string named = dir + "/vis.html";
    std::string out;
    {
      VisEnv env(c.enable, c.named_file ? named : "");
      Scenario s;
      for (const auto& op : c.legal ? legal : illegal) s.ts().oplog().Append(op);
      s.cfg().SetLongDelays(true);                                    // a note before the check
      s.ts().SpawnClientsAndWait(0, util::milliseconds(1), nullptr);  // and a client phase
      testing::internal::CaptureStdout();
      s.FailureOf([&] {
        if (!c.legal) tester::RecordFailure("the scenario failed");
        s.ts().CheckLinearizable();
      });
      s.cfg().SetReliable(false);  // a note after the check
      s.cfg().Cleanup();
      out = testing::internal::GetCapturedStdout();
    }
    unsetenv("TMPDIR");
    std::vector<std::string> pages;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".html") pages.push_back(e.path().string());
    }
    ASSERT_EQ(pages.size(), 1u) << out;
    const std::string page = ReadFile(pages[0]);
    EXPECT_NE(out.find("info: wrote history visualization to " + pages[0] + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("info: wrote visualization to " + pages[0] + "\n"), std::string::npos) << out;
    EXPECT_NE(page.find("\"result\":\"" + std::string(c.legal ? "Ok" : "Illegal") + "\""), std::string::npos);
    EXPECT_NE(page.find("get('k')"), std::string::npos) << "the history is gone";
    EXPECT_NE(page.find("\"desc\":\"long delays on\""), std::string::npos) << "the earlier note is gone";
    EXPECT_NE(page.find("\"desc\":\"network unreliable\""), std::string::npos) << "the later note is missing";
    EXPECT_NE(page.find(std::string("\"desc\":\"") + (c.legal ? "test passed" : "test failed") + "\""),
              std::string::npos);
    // The phase in the lane of client phases, named as such.
    EXPECT_NE(page.find("[3,\"client phases\"]"), std::string::npos);
    EXPECT_NE(page.find("\"client\":3,\"tag\":\"client phase "), std::string::npos);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace kvtest
