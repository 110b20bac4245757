#include "kvtest1/kvtest.h"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>

#include "models1/kv.h"
#include "tester1/annotation.h"
#include "tester1/clnts.h"
#include "tester1/simulation.h"
#include "util/fatal.h"
#include "util/rand.h"
#include "util/sim/sim.h"
#include "util/textform.h"
#include "util/threads.h"

namespace kvtest {

namespace {

// The element OneClientAppend writes. Its JSON form equals that of EntryN, so a list it
// wrote reads back as a list of EntryN.
struct entry {
  int Id = 0;
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(entry, (), (Id, N))

// Background colours of the phases noted on the visualization's time line.
constexpr char kClientPhaseColor[] = "#C5CAE9";
constexpr char kPartitionerColor[] = "#D7CCC8";

// Number the phases of the process, so that phases running at the same time (or one that
// begins while the note of the previous one is still being closed) never share a tag.
std::atomic<int> client_phases{0};
std::atomic<int> partitioners{0};

// A continuous note on the harness's annotation store, closed on every way out of its scope
// (a failing client stops the spawner by unwinding it), or earlier by End.
class PhaseNote {
 public:
  PhaseNote(std::string tag, const std::string& desp, const std::string& details, const std::string& bgcolor)
      : tag_(std::move(tag)) {
    tester::TheAnnotation().annotateContinuousStart(tag_, desp, details, bgcolor);
  }
  PhaseNote(const PhaseNote&) = delete;
  PhaseNote& operator=(const PhaseNote&) = delete;
  ~PhaseNote() { End(); }

  void End() {
    if (open_) tester::TheAnnotation().annotateContinuousEnd(tag_);
    open_ = false;
  }

 private:
  const std::string tag_;
  bool open_ = true;
};

}  // namespace

void OpLog::Append(models::KvOperation op) {
  if (util::SimOn()) {
    tester::NoteRecord(fmt::format("{} {} {} {} {} {} {} {} {}", op.ClientId, op.Input.Op, op.Input.Key,
                                   op.Input.Value, op.Input.Version, op.Output.Value, op.Output.Version,
                                   op.Output.Err, op.Call) +
                       fmt::format(" {}", op.Return));
  }
  util::MutexLock l(&mu_);
  operations_.push_back(std::move(op));
}

int OpLog::Len() {
  util::MutexLock l(&mu_);
  return static_cast<int>(operations_.size());
}

std::vector<models::KvOperation> OpLog::Read() {
  util::MutexLock l(&mu_);
  return operations_;
}

std::tuple<std::string, Tversion, Err> Get(tester::Config& cfg, IKVClerk& ck, const std::string& key,
                                           OpLog* log, int cli) {
  int64_t start = util::WallNanos();
  auto [value, version, err] = ck.Get(key);
  int64_t end = util::WallNanos();
  cfg.Op();
  if (log != nullptr) {
    models::KvOperation op;
    op.ClientId = cli;
    op.Input = models::KvInput{models::kOpGet, key, "", 0};
    op.Call = start;
    op.Output = models::KvOutput{value, version, err};
    op.Return = end;
    log->Append(std::move(op));
  }
  return {std::move(value), version, std::move(err)};
}

Err Put(tester::Config& cfg, IKVClerk& ck, const std::string& key, const std::string& value, Tversion version,
        OpLog* log, int cli) {
  int64_t start = util::WallNanos();
  Err err = ck.Put(key, value, version);
  int64_t end = util::WallNanos();
  cfg.Op();
  if (log != nullptr) {
    models::KvOperation op;
    op.ClientId = cli;
    op.Input = models::KvInput{models::kOpPut, key, value, version};
    op.Call = start;
    op.Output = models::KvOutput{"", 0, err};
    op.Return = end;
    log->Append(std::move(op));
  }
  return err;
}

std::vector<std::string> MakeKeys(int n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

std::shared_ptr<Test> Test::MakeTest(std::shared_ptr<tester::Config> cfg, bool randomkeys,
                                     std::weak_ptr<IClerkMaker> mck) {
  std::shared_ptr<Test> t(new Test(std::move(cfg), randomkeys, std::move(mck)));
  // A page written after a failure of another kind still shows the operations done until then.
  tester::TheAnnotation().setHistory([log = std::weak_ptr<OpLog>(t->oplog_)] {
    std::shared_ptr<OpLog> l = log.lock();
    return l == nullptr ? linearizability::LinearizationInfo()
                        : linearizability::DescribeUnchecked(models::GetKvModel(), l->Read());
  });
  return t;
}

void Test::Cleanup() {
  // A failed End (the time limit) must not keep the tear-down from running.
  try {
    cfg_->End();
  } catch (const util::ScenarioStop&) {
    cfg_->Cleanup();
    throw;
  }
  cfg_->Cleanup();
}

void Test::ConnectClnts(const std::vector<std::shared_ptr<tester::Clnt>>& clnts) {
  for (const auto& c : clnts) c->ConnectAll();
}

std::shared_ptr<IKVClerk> Test::MakeClerk() {
  std::shared_ptr<IClerkMaker> mck = mck_.lock();
  if (mck == nullptr) throw util::ScenarioStop{};  // the scenario is being torn down
  return mck->MakeClerk();
}

std::tuple<std::string, Tversion, Err> Test::Get(IKVClerk& ck, const std::string& key, int cli) {
  return kvtest::Get(*cfg_, ck, key, oplog_.get(), cli);
}

Err Test::Put(IKVClerk& ck, const std::string& key, const std::string& value, Tversion version, int cli) {
  return kvtest::Put(*cfg_, ck, key, value, version, oplog_.get(), cli);
}

void Test::CheckGet(IKVClerk& ck, const std::string& key, const std::string& value, Tversion version) {
  auto [val, ver, err] = Get(ck, key, 0);
  if (err != rpc::OK) cfg_->Fatalf("CheckGet err {}", err);
  if (val != value) {
    cfg_->Fatalf("Get({}): expected:\n{} {}\nreceived:\n{} {}", key, value, version, val, ver);
  }
}

Tversion Test::PutAtLeastOnce(IKVClerk& ck, const std::string& key, const std::string& value, Tversion ver,
                              int me) {
  for (;;) {
    Err err = Put(ck, key, value, ver, me);
    if (err == rpc::OK) return ver;
    if (err == rpc::ErrMaybe || err == rpc::ErrVersion) {
      ++ver;
    } else if (ver != 0) {
      cfg_->Fatalf("Put {} ver {} err {}", key, ver, err);
    }
  }
}

std::pair<Tversion, bool> Test::OnePut(int me, IKVClerk& ck, const std::string& key, Tversion ver) {
  for (;;) {
    Err err = PutJson(ck, key, EntryV{me, ver}, ver, me);
    if (!(err == rpc::OK || err == rpc::ErrVersion || err == rpc::ErrMaybe)) {
      cfg_->Fatalf("Wrong error {}", err);
    }
    EntryV e;
    Tversion ver0 = GetJson(ck, key, me, &e);
    if (err == rpc::OK && ver0 == ver + 1) {  // my put, and no other write in between
      if (e.Id != me && e.V != ver) cfg_->Fatalf("Wrong value {}", e);
    }
    if (err == rpc::OK) return {ver0, true};
    if (err == rpc::ErrMaybe) return {ver0, false};
    ver = ver0;  // ErrVersion: another client wrote first
  }
}

ClntRes Test::OneClientPut(int cli, IKVClerk& ck, const std::vector<std::string>& ka, const DoneCh& done) {
  ClntRes res;
  std::map<std::string, Tversion> verm;
  for (const auto& k : ka) verm[k] = 0;
  for (;;) {
    Empty e;
    if (done->TryRecv(&e) == util::RecvStatus::kValue) return res;
    tester::StopIfFailed();
    const std::string& k = randomkeys_ ? ka[util::Rand63() % ka.size()] : ka[0];
    auto [ver, ok] = OnePut(cli, ck, k, verm[k]);
    verm[k] = ver;
    if (ok) {
      ++res.Nok;
    } else {
      ++res.Nmaybe;
    }
  }
}

ClntRes Test::OneClientAppend(int me, IKVClerk& ck, const DoneCh& done) {
  int nok = 0;
  int nmay = 0;
  for (int i = 0;; ++i) {
    Empty e;
    if (done->TryRecv(&e) == util::RecvStatus::kValue) return ClntRes{nok, nmay};
    tester::StopIfFailed();
    for (;;) {
      std::vector<entry> es;
      Tversion ver = GetJson(ck, "k", me, &es);
      es.push_back(entry{me, i});
      Err err = PutJson(ck, "k", es, ver, me);
      if (err == rpc::OK) {
        ++nok;
        break;
      }
      if (err == rpc::ErrMaybe) {
        ++nmay;
        break;
      }
    }
  }
}

void Test::runClient(int me, const std::shared_ptr<util::Chan<ClntRes>>& ca, const DoneCh& done,
                     const Fclnt& fn) {
  std::shared_ptr<IClerkMaker> mkc = mck_.lock();
  if (mkc == nullptr) return;
  std::shared_ptr<IKVClerk> ck = mkc->MakeClerk();
  ClntRes r = fn(me, ck, done);
  tester::SendOrStop(*ca, r);
  mkc->DeleteClerk(ck);
}

std::vector<ClntRes> Test::SpawnClientsAndWait(int nclnt, util::Duration t, Fclnt fn) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  PhaseNote note(
      fmt::format("client phase {}", ++client_phases), fmt::format("{} clients for {} ms", nclnt, ms),
      fmt::format("{} client threads, each with a clerk of its own, run for {} ms and are then told to "
                  "stop; the phase ends when the last client's result is in",
                  nclnt, ms),
      kClientPhaseColor);
  auto done = std::make_shared<util::Chan<Empty>>();
  std::vector<std::shared_ptr<util::Chan<ClntRes>>> ca;
  for (int i = 0; i < nclnt; ++i) ca.push_back(std::make_shared<util::Chan<ClntRes>>());
  auto self = shared_from_this();
  auto body = std::make_shared<const Fclnt>(std::move(fn));
  for (int i = 0; i < nclnt; ++i) {
    util::Go([self, i, c = ca[i], done, body] { self->runClient(i, c, done, *body); });
  }
  tester::SleepOrStop(t);
  for (int i = 0; i < nclnt; ++i) tester::SendOrStop(*done, Empty{});
  std::vector<ClntRes> rs;
  for (int i = 0; i < nclnt; ++i) {
    std::optional<ClntRes> r = tester::RecvOrStop(*ca[i]);
    if (!r) throw util::ScenarioStop{};  // channels are never closed; defensive
    rs.push_back(*r);
  }
  return rs;
}

void Test::CheckPutConcurrent(IKVClerk& ck, const std::string& key, const std::vector<ClntRes>& rs,
                              ClntRes* res) {
  EntryV e;
  Tversion ver0 = GetJson(ck, key, -1, &e);
  for (const auto& r : rs) {
    res->Nok += r.Nok;
    res->Nmaybe += r.Nmaybe;
  }
  // Every put answered OK was applied once; a put answered ErrMaybe may or may not have been,
  // also on a reliable network: its first attempt can be refused with ErrWrongLeader by a leader
  // whose entry the next leader still commits, and the retry then meets ErrVersion. So on a
  // reliable network the version lies between the OK count and the OK and maybe count (exactly
  // the OK count when no put was a maybe); on an unreliable one only the upper bound holds.
  const auto most = static_cast<Tversion>(res->Nok + res->Nmaybe);
  bool bad = IsReliable() ? ver0 < static_cast<Tversion>(res->Nok) || ver0 > most : ver0 > most;
  if (bad) cfg_->Fatalf("Wrong number of puts: server {} clnts &{}", ver0, *res);
}

void Test::CheckAppends(const std::vector<EntryN>& es, int nclnt, const std::vector<ClntRes>& rs,
                        Tversion ver) {
  std::map<int, int> expect;
  std::map<int, int> skipped;
  for (int i = 0; i < nclnt; ++i) {
    expect[i] = 0;
    skipped[i] = 0;
  }
  for (const auto& e : es) {
    int x = expect[e.Id];
    if (x > e.N) cfg_->Fatalf("{}: wrong expecting {} but got {}", e.Id, x, e.N);
    if (x == e.N) {
      expect[e.Id] = x + 1;
    } else {
      skipped[e.Id] += e.N - x;
      expect[e.Id] = e.N + 1;
    }
  }
  if (ver != es.size() + 1) cfg_->Fatalf("{} appends in val != puts on server {}", es.size(), ver);
  for (const auto& [c, n] : expect) {
    if (c < 0 || static_cast<size_t>(c) >= rs.size()) {
      util::Fatal("CheckAppends: entry of client {} without a result", c);
    }
    const ClntRes& r = rs[c];
    if (skipped[c] > r.Nmaybe) {
      cfg_->Fatalf("{}: skipped puts {} on server > {} maybe", c, skipped[c], r.Nmaybe);
    }
    if (n > r.Nok + r.Nmaybe) cfg_->Fatalf("{}: {} puts on server > ok+maybe {}", c, n, r.Nok + r.Nmaybe);
  }
}

void Test::Partitioner(tester::Tgid gid, const std::shared_ptr<util::Chan<bool>>& ch) {
  PhaseNote note(
      fmt::format("partitioner {}", ++partitioners), fmt::format("partitioner on group {}", gid),
      fmt::format("splits group {} into two random sides every 1 to 1.2 s until told to stop", gid),
      kPartitionerColor);
  for (;;) {
    bool stop = false;
    if (ch->TryRecv(&stop) == util::RecvStatus::kValue && stop) {
      note.End();  // before the answer, after which the caller heals the network
      tester::SendOrStop(*ch, true);
      return;
    }
    tester::StopIfFailed();
    std::shared_ptr<tester::ServerGrp> grp = cfg_->Group(gid);
    int n = grp->N();
    std::vector<int> p1;
    std::vector<int> p2;
    for (int i = 0; i < n; ++i) {
      if (util::Rand63() % 2 == 0) {
        p1.push_back(i);
      } else {
        p2.push_back(i);
      }
    }
    grp->Partition(p1, p2);
    tester::SleepOrStop(util::seconds(1) + util::milliseconds(util::Rand63() % 200));
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> Test::SpreadPuts(IKVClerk& ck, int n) {
  std::vector<std::string> keys = MakeKeys(n);
  std::vector<std::string> values;
  for (const auto& k : keys) {
    values.push_back(tester::Randstring(20));
    ck.Put(k, values.back(), 0);
  }
  for (size_t i = 0; i < keys.size(); ++i) CheckGet(ck, keys[i], values[i], 1);
  return {keys, values};
}

}  // namespace kvtest
