// The key/value checking library: what a key/value scenario uses to drive clerks and judge
// their answers. Operations are recorded (timed, counted, appended to the scenario's history
// for the linearizability check); checks of single results, retrying writers, JSON-valued
// reads and writes, concurrent client loops with the checks of their totals, and a
// partitioner that keeps splitting a replica group.
#ifndef KVTEST1_KVTEST_H_
#define KVTEST1_KVTEST_H_

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kvsrv1/rpc/rpc.h"
#include "models1/kv.h"
#include "tester1/clnts.h"
#include "tester1/config.h"
#include "tester1/failure.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/stop.h"

namespace kvtest {

using rpc::Err;
using rpc::Tversion;

// A clerk as the library sees it. One thread uses a clerk at a time.
class IKVClerk {
 public:
  virtual ~IKVClerk() = default;
  // (value, version, err).
  virtual std::tuple<std::string, Tversion, Err> Get(const std::string& key) = 0;
  virtual Err Put(const std::string& key, const std::string& value, Tversion version) = 0;
};

// Hands out clerks, each with a test client of its own. Safe to call from many threads.
class IClerkMaker {
 public:
  virtual ~IClerkMaker() = default;
  virtual std::shared_ptr<IKVClerk> MakeClerk() = 0;
  virtual void DeleteClerk(const std::shared_ptr<IKVClerk>& ck) = 0;
};

// A clerk together with the test client it calls through, so that its maker can delete the
// client later and a scenario can reconnect it.
class TestClerk : public IKVClerk {
 public:
  TestClerk(std::shared_ptr<IKVClerk> ck, std::shared_ptr<tester::Clnt> clnt)
      : IKVClerk_(std::move(ck)), Clnt(std::move(clnt)) {}

  std::tuple<std::string, Tversion, Err> Get(const std::string& key) override { return IKVClerk_->Get(key); }
  Err Put(const std::string& key, const std::string& value, Tversion version) override {
    return IKVClerk_->Put(key, value, version);
  }

  const std::shared_ptr<IKVClerk> IKVClerk_;
  const std::shared_ptr<tester::Clnt> Clnt;
};

// The puts of one client loop that returned OK and ErrMaybe.
struct ClntRes {
  int Nok = 0;
  int Nmaybe = 0;
};
BOOST_DESCRIBE_STRUCT(ClntRes, (), (Nok, Nmaybe))

// The value OnePut writes: the writer and the version it expected.
struct EntryV {
  int Id = 0;
  Tversion V = 0;
};
BOOST_DESCRIBE_STRUCT(EntryV, (), (Id, V))

// One element of the list OneClientAppend builds: the writer and its sequence number.
struct EntryN {
  int Id = 0;
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(EntryN, (), (Id, N))

struct Empty {};
using DoneCh = std::shared_ptr<util::Chan<Empty>>;

// The body of one client: (client index, its own clerk, the stop channel) -> its totals.
using Fclnt = std::function<ClntRes(int cli, const std::shared_ptr<IKVClerk>& ck, const DoneCh& done)>;

// The history of a scenario, in order of completion. Thread-safe.
class OpLog {
 public:
  void Append(models::KvOperation op) EXCLUDES(mu_);
  int Len() EXCLUDES(mu_);
  // A copy of every entry.
  std::vector<models::KvOperation> Read() EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::vector<models::KvOperation> operations_ GUARDED_BY(mu_);
};

// Recorded operations: time the call (nanoseconds since the Unix epoch), count it on cfg, and
// append it to log when there is one. The results are returned unchanged.
std::tuple<std::string, Tversion, Err> Get(tester::Config& cfg, IKVClerk& ck, const std::string& key,
                                           OpLog* log, int cli);
Err Put(tester::Config& cfg, IKVClerk& ck, const std::string& key, const std::string& value, Tversion version,
        OpLog* log, int cli);

// "k0", "k1", ... "k<n-1>".
std::vector<std::string> MakeKeys(int n);

// The library's scenario record. Owned through std::shared_ptr: the threads it starts hold it.
//
// A check that fails goes through the configuration's Fatalf, which records the failure and
// stops the calling thread (util::ScenarioStop). Threads started here end on their own once
// the scenario has failed: every wait of theirs gives up when the configuration reports a
// failure, so nobody waits for ever on a thread that has stopped.
class Test : public std::enable_shared_from_this<Test> {
 public:
  // mck: the suite's clerk maker, which outlives every clerk it made; held weakly because it
  // owns this record.
  static std::shared_ptr<Test> MakeTest(std::shared_ptr<tester::Config> cfg, bool randomkeys,
                                        std::weak_ptr<IClerkMaker> mck);

  const std::shared_ptr<tester::Config>& cfg() const { return cfg_; }
  OpLog& oplog() { return *oplog_; }

  // The configuration's operations most scenarios use.
  void Begin(const std::string& description) { cfg_->Begin(description); }
  void End() { cfg_->End(); }
  bool IsReliable() { return cfg_->IsReliable(); }
  std::shared_ptr<tester::ServerGrp> Group(tester::Tgid gid) { return cfg_->Group(gid); }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    cfg_->Fatalf(format, std::forward<Args>(args)...);
  }

  // The configuration's End (the pass line unless failed), then its Cleanup.
  void Cleanup();
  void ConnectClnts(const std::vector<std::shared_ptr<tester::Clnt>>& clnts);
  std::shared_ptr<IKVClerk> MakeClerk();

  std::tuple<std::string, Tversion, Err> Get(IKVClerk& ck, const std::string& key, int cli);
  Err Put(IKVClerk& ck, const std::string& key, const std::string& value, Tversion version, int cli);

  // Fails unless a recorded Get (client 0) answers OK with value; version is only reported.
  void CheckGet(IKVClerk& ck, const std::string& key, const std::string& value, Tversion version);
  // Puts until OK, moving to the next version after ErrMaybe or ErrVersion. Returns the
  // version the successful put named.
  Tversion PutAtLeastOnce(IKVClerk& ck, const std::string& key, const std::string& value, Tversion ver,
                          int me);

  // JSON-valued operations: a value is stored as the text of its JSON encoding.
  template <class T>
  Tversion GetJson(IKVClerk& ck, const std::string& key, int me, T* v);
  template <class T>
  Err PutJson(IKVClerk& ck, const std::string& key, const T& v, Tversion ver, int me);
  template <class T>
  Tversion PutAtLeastOnceJson(IKVClerk& ck, const std::string& key, const T& value, Tversion ver, int me);

  // Writes EntryV{me, ver} until the write is final: (version read back, true) after OK,
  // (version read back, false) after ErrMaybe.
  std::pair<Tversion, bool> OnePut(int me, IKVClerk& ck, const std::string& key, Tversion ver);
  // Client loops; each ends at the first message on done.
  ClntRes OneClientPut(int cli, IKVClerk& ck, const std::vector<std::string>& ka, const DoneCh& done);
  ClntRes OneClientAppend(int me, IKVClerk& ck, const DoneCh& done);
  // Runs nclnt clients with clerks of their own for t, then stops them; their results in
  // index order.
  std::vector<ClntRes> SpawnClientsAndWait(int nclnt, util::Duration t, Fclnt fn);
  // Adds rs into res and checks the key's version against the totals.
  void CheckPutConcurrent(IKVClerk& ck, const std::string& key, const std::vector<ClntRes>& rs, ClntRes* res);
  void CheckAppends(const std::vector<EntryN>& es, int nclnt, const std::vector<ClntRes>& rs, Tversion ver);

  // Repartitions group gid in two random halves every second or so until it receives true on
  // ch; then answers true on ch and returns. Run it on a thread of its own.
  void Partitioner(tester::Tgid gid, const std::shared_ptr<util::Chan<bool>>& ch);
  // Puts n keys with random values directly through ck, then checks each.
  std::pair<std::vector<std::string>, std::vector<std::string>> SpreadPuts(IKVClerk& ck, int n);

  // The whole history so far must be linearizable (within one second of checking, else it
  // is assumed to be).
  void CheckLinearizable();
  void CheckLinearizableT(util::Duration nsec);

 private:
  Test(std::shared_ptr<tester::Config> cfg, bool randomkeys, std::weak_ptr<IClerkMaker> mck)
      : cfg_(std::move(cfg)),
        oplog_(std::make_shared<OpLog>()),
        mck_(std::move(mck)),
        randomkeys_(randomkeys) {}

  void runClient(int me, const std::shared_ptr<util::Chan<ClntRes>>& ca, const DoneCh& done, const Fclnt& fn);

  // Constant after construction.
  const std::shared_ptr<tester::Config> cfg_;
  const std::shared_ptr<OpLog> oplog_;
  const std::weak_ptr<IClerkMaker> mck_;
  const bool randomkeys_;
};

// ---- JSON operations ----

template <class T>
Tversion Test::GetJson(IKVClerk& ck, const std::string& key, int me, T* v) {
  auto [val, ver, err] = Get(ck, key, me);
  if (err != rpc::OK) {
    cfg_->Fatalf("{}: Get {} err {}", me, util::Quote(key), err);
  }
  boost::system::error_code ec;
  boost::json::value jv = boost::json::parse(val, ec);
  if (!ec) {
    auto r = boost::json::try_value_to<T>(jv);
    if (r) {
      *v = std::move(*r);
      return ver;
    }
    ec = r.error();
  }
  cfg_->Fatalf("Unmarshal err {}", ec.message());
}

template <class T>
Err Test::PutJson(IKVClerk& ck, const std::string& key, const T& v, Tversion ver, int me) {
  // Conversion of the library's records and lists of them to JSON cannot fail.
  std::string text = boost::json::serialize(boost::json::value_from(v));
  return Put(ck, key, text, ver, me);
}

template <class T>
Tversion Test::PutAtLeastOnceJson(IKVClerk& ck, const std::string& key, const T& value, Tversion ver,
                                  int me) {
  for (;;) {
    Err err = PutJson(ck, key, value, 0, me);
    if (err != rpc::ErrMaybe) return ver;
    ++ver;
  }
}

}  // namespace kvtest

#endif  // KVTEST1_KVTEST_H_
