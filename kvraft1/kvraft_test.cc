// kv-suite: the scenarios of the replicated key/value service, in their fixed order, then the
// randomized one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kvraft1/rsm/test.h"
#include "kvraft1/test.h"
#include "kvtest1/kvtest.h"
#include "tester1/failure.h"
#include "tester1/fault_schedule.h"
#include "tester1/group.h"
#include "tester1/scenario_checks.h"
#include "tester1/scenario_draw.h"
#include "util/chan.h"
#include "util/flags.h"
#include "util/rand.h"
#include "util/threads.h"

namespace kvraft {
namespace {

using kvtest::Tversion;

// One scenario's record: its label, clients and servers, the network, and the faults and
// snapshots of the generic body. A row names only what it sets: no crashes, no partitions, no
// snapshots (maxraftstate -1) and one key unless it says otherwise.
struct Params {
  const char* part;
  int nclients;
  int nservers;
  bool reliable;
  bool crash = false;
  bool partitions = false;
  int maxraftstate = -1;
  bool randomkeys = false;
};

std::shared_ptr<Test> Make(const Params& p) {
  return Test::MakeTest(p.part, p.nclients, p.nservers, p.reliable, p.crash, p.partitions, p.maxraftstate,
                        p.randomkeys);
}

void Generic(const Params& p) {
  tester::RunScenario([&] { Make(p)->GenericTest(); });
}

void Speed(const Params& p) {
  tester::RunScenario([&] { Make(p)->GenericTestSpeed(); });
}

TEST(KvRaft, TestBasic4B) { Generic({.part = "4B basic", .nclients = 1, .nservers = 5, .reliable = true}); }

TEST(KvRaft, TestSpeed4B) { Speed({.part = "4B speed", .nclients = 1, .nservers = 3, .reliable = true}); }

TEST(KvRaft, TestConcurrent4B) {
  Generic({.part = "4B many clients", .nclients = 5, .nservers = 5, .reliable = true});
}

TEST(KvRaft, TestUnreliable4B) {
  Generic({.part = "4B unreliable net, many clients", .nclients = 5, .nservers = 5, .reliable = false});
}

// A majority partition makes progress; a minority one does not, until the partition heals.
TEST(KvRaft, TestOnePartition4B) {
  tester::RunScenario([] {
    auto ts = Make({.part = "4B progress in majority", .nclients = 0, .nservers = 5, .reliable = false});
    ts->RunWithCleanup([&] {
      kvtest::Test& lt = ts->ts();
      std::shared_ptr<kvtest::IKVClerk> ck = ts->MakeClerk();

      Tversion ver0 = lt.PutAtLeastOnce(*ck, "1", "13", 0, -1);

      [[maybe_unused]] auto [found, l] = rsm::Leader(ts->cfg(), 0);  // server 0 if there is none
      std::shared_ptr<tester::ServerGrp> grp = ts->cfg().Group(0);
      auto [p1, p2] = grp->MakePartition(l);
      grp->Partition(p1, p2);

      std::shared_ptr<kvtest::TestClerk> ckp1 = ts->MakeClerkTo(p1);   // connect ckp1 to p1
      std::shared_ptr<kvtest::TestClerk> ckp2a = ts->MakeClerkTo(p2);  // connect ckp2a to p2
      std::shared_ptr<kvtest::TestClerk> ckp2b = ts->MakeClerkTo(p2);  // connect ckp2b to p2

      Tversion ver1 = lt.PutAtLeastOnce(*ckp1, "1", "14", ver0 + 1, -1);
      lt.CheckGet(*ckp1, "1", "14", ver1);

      lt.End();
      auto done0 = std::make_shared<util::Chan<Tversion>>();
      auto done1 = std::make_shared<util::Chan<Tversion>>();
      lt.Begin("Test: no progress in minority (4B)");

      std::shared_ptr<kvtest::Test> tsp = lt.shared_from_this();
      util::Go([tsp, ckp2a, done0, ver1] {
        Tversion v = tsp->PutAtLeastOnce(*ckp2a, "1", "15", ver1 + 1, -1);
        tester::SendOrStop(*done0, v);
      });
      util::Go([tsp, ckp2b, done1] {
        auto [value, ver, err] = tsp->Get(*ckp2b, "1", -1);
        tester::SendOrStop(*done1, ver);
      });

      Tversion v0 = 0;
      Tversion v1 = 0;
      switch (util::Select(util::Now() + util::seconds(1),
                           {util::RecvCase(*done0, &v0), util::RecvCase(*done1, &v1)})) {
        case 0:
          tester::Failf("Put in minority completed {}", v0);
        case 1:
          tester::Failf("Get in minority completed {}", v1);
        default:
          break;
      }

      lt.CheckGet(*ckp1, "1", "14", ver1);
      Tversion ver2 = lt.PutAtLeastOnce(*ckp1, "1", "16", ver1 + 1, -1);
      lt.CheckGet(*ckp1, "1", "16", ver2);

      lt.End();
      lt.Begin("Test: completion after heal (4B)");

      grp->ConnectAll();
      ckp2a->Clnt->ConnectAll();
      ckp2b->Clnt->ConnectAll();
      tester::SleepOrStop(util::seconds(1));

      if (done0->RecvFor(&v0, util::seconds(3)) != util::RecvStatus::kValue) {
        tester::Failf("Put did not complete");
      }
      if (done1->RecvFor(&v1, util::seconds(3)) != util::RecvStatus::kValue) {
        tester::Failf("Get did not complete");
      }

      lt.CheckGet(*ck, "1", "15", ver2 + 1);
    });
  });
}

TEST(KvRaft, TestManyPartitionsOneClient4B) {
  Generic({.part = "4B partitions, one client",
           .nclients = 1,
           .nservers = 5,
           .reliable = false,
           .partitions = true});
}

TEST(KvRaft, TestManyPartitionsManyClients4B) {
  Generic({.part = "4B partitions, many clients (4B)",
           .nclients = 5,
           .nservers = 5,
           .reliable = false,
           .partitions = true});
}

TEST(KvRaft, TestPersistOneClient4B) {
  Generic({.part = "4B restarts, one client 4B ",
           .nclients = 1,
           .nservers = 5,
           .reliable = false,
           .crash = true});
}

TEST(KvRaft, TestPersistConcurrent4B) {
  Generic(
      {.part = "4B restarts, many clients", .nclients = 5, .nservers = 5, .reliable = false, .crash = true});
}

TEST(KvRaft, TestPersistConcurrentUnreliable4B) {
  Generic({.part = "4B unreliable net, restarts, many clients ",
           .nclients = 5,
           .nservers = 5,
           .reliable = true,
           .crash = true});
}

TEST(KvRaft, TestPersistPartition4B) {
  Generic({.part = "4B restarts, partitions, many clients",
           .nclients = 5,
           .nservers = 5,
           .reliable = false,
           .crash = true,
           .partitions = true});
}

TEST(KvRaft, TestPersistPartitionUnreliable4B) {
  Generic({.part = "4B unreliable net, restarts, partitions, many clients",
           .nclients = 5,
           .nservers = 5,
           .reliable = true,
           .crash = true,
           .partitions = true});
}

TEST(KvRaft, TestPersistPartitionUnreliableLinearizable4B) {
  Generic({.part = "4B unreliable net, restarts, partitions, random keys, many clients",
           .nclients = 15,
           .nservers = 7,
           .reliable = true,
           .crash = true,
           .partitions = true,
           .randomkeys = true});
}

// A server cut off while the others trim their logs is brought up to date by a snapshot.
TEST(KvRaft, TestSnapshotRPC4C) {
  tester::RunScenario([] {
    auto ts = Make(
        {.part = "4C SnapshotsRPC", .nclients = 0, .nservers = 3, .reliable = false, .maxraftstate = 1000});
    ts->RunWithCleanup([&] {
      kvtest::Test& lt = ts->ts();
      std::shared_ptr<kvtest::IKVClerk> ck = ts->MakeClerk();
      lt.Begin("Test: InstallSnapshot RPC (4C)");

      Tversion vera = lt.PutAtLeastOnce(*ck, "a", "A", 0, -1);
      lt.CheckGet(*ck, "a", "A", vera);

      std::shared_ptr<tester::ServerGrp> grp = ts->cfg().Group(0);
      // a bunch of puts into the majority partition.
      grp->Partition({0, 1}, {2});
      {
        std::shared_ptr<kvtest::TestClerk> ck1 = ts->MakeClerkTo({0, 1});
        for (int i = 0; i < 50; ++i) {
          std::string s = std::to_string(i);
          lt.PutAtLeastOnce(*ck1, s, s, 0, -1);
        }
        tester::SleepOrStop(util::seconds(1));
        Tversion verb = lt.PutAtLeastOnce(*ck1, "b", "B", 0, -1);

        // check that the majority partition has thrown away most of its log entries.
        int sz = grp->LogSize();
        if (sz > 8 * ts->maxraftstate()) {
          tester::Failf("logs were not trimmed ({} > 8*{})", sz, ts->maxraftstate());
        }

        // now make group that requires participation of lagging server, so that it has to
        // catch up.
        grp->Partition({0, 2}, {1});
        ck1 = ts->MakeClerkTo({0, 2});
        lt.PutAtLeastOnce(*ck1, "c", "C", 0, -1);
        lt.PutAtLeastOnce(*ck1, "d", "D", 0, -1);
        lt.CheckGet(*ck1, "a", "A", vera);
        lt.CheckGet(*ck1, "b", "B", verb);
        lt.CheckGet(*ck1, "1", "1", 1);
        lt.CheckGet(*ck1, "49", "49", 1);
      }

      // now everybody.
      grp->Partition({0, 1, 2}, {});
      Tversion vere = lt.PutAtLeastOnce(*ck, "e", "E", 0, -1);
      lt.CheckGet(*ck, "c", "C", 1);
      lt.CheckGet(*ck, "e", "E", vere);
      lt.CheckGet(*ck, "1", "1", 1);
    });
  });
}

// Logs and snapshots stay small under many writes to one key.
TEST(KvRaft, TestSnapshotSize4C) {
  tester::RunScenario([] {
    auto ts = Make({.part = "4C snapshot size is reasonable",
                    .nclients = 0,
                    .nservers = 3,
                    .reliable = false,
                    .maxraftstate = 1000});
    ts->RunWithCleanup([&] {
      constexpr int kMaxSnapshotState = 500;
      kvtest::Test& lt = ts->ts();
      std::shared_ptr<kvtest::IKVClerk> ck = ts->MakeClerk();
      Tversion ver = 0;
      for (int i = 0; i < 200; ++i) {
        Tversion v = lt.PutAtLeastOnce(*ck, "x", "0", ver, -1);
        lt.CheckGet(*ck, "x", "0", v);
        ver = lt.PutAtLeastOnce(*ck, "x", "1", v + 1, -1);
        lt.CheckGet(*ck, "x", "1", ver);
        ver += 1;
      }

      // check that servers have thrown away most of their log entries.
      std::shared_ptr<tester::ServerGrp> grp = ts->cfg().Group(0);
      int sz = grp->LogSize();
      if (sz > 8 * ts->maxraftstate()) {
        tester::Failf("logs were not trimmed ({} > 8*{})", sz, ts->maxraftstate());
      }

      // check that the snapshots are not unreasonably large.
      int ssz = grp->SnapshotSize();
      if (ssz > kMaxSnapshotState) tester::Failf("snapshot too large ({} > {})", ssz, kMaxSnapshotState);
    });
  });
}

TEST(KvRaft, TestSpeed4C) {
  Speed({.part = "4C speed", .nclients = 1, .nservers = 3, .reliable = true, .maxraftstate = 1000});
}

TEST(KvRaft, TestSnapshotRecover4C) {
  Generic({.part = "4C restarts, snapshots, one client",
           .nclients = 1,
           .nservers = 5,
           .reliable = true,
           .crash = true,
           .maxraftstate = 1000});
}

TEST(KvRaft, TestSnapshotRecoverManyClients4C) {
  Generic({.part = "4C restarts, snapshots, many clients ",
           .nclients = 20,
           .nservers = 5,
           .reliable = true,
           .crash = true,
           .maxraftstate = 1000});
}

TEST(KvRaft, TestSnapshotUnreliable4C) {
  Generic({.part = "4C unreliable net, snapshots, many clients",
           .nclients = 5,
           .nservers = 5,
           .reliable = false,
           .maxraftstate = 1000});
}

TEST(KvRaft, TestSnapshotUnreliableRecover4C) {
  Generic({.part = "4C unreliable net, restarts, snapshots, many clients",
           .nclients = 5,
           .nservers = 5,
           .reliable = false,
           .crash = true,
           .maxraftstate = 1000});
}

TEST(KvRaft, TestSnapshotUnreliableRecoverConcurrentPartition4C) {
  Generic({.part = "4C unreliable net, restarts, partitions, snapshots, many clients",
           .nclients = 5,
           .nservers = 5,
           .reliable = false,
           .crash = true,
           .partitions = true,
           .maxraftstate = 1000});
}

TEST(KvRaft, TestSnapshotUnreliableRecoverConcurrentPartitionLinearizable4C) {
  Generic({.part = "4C unreliable net, restarts, partitions, snapshots, random keys, many clients",
           .nclients = 15,
           .nservers = 7,
           .reliable = false,
           .crash = true,
           .partitions = true,
           .maxraftstate = 1000,
           .randomkeys = true});
}

// One client of the randomized scenario: gets and puts on the drawn keys until told to stop.
// A put names the version this client last saw of its key (now and then an older one, which
// must fail), never one the key has not reached yet: so no late copy of the request can still
// apply once the put has returned. After a put that failed or may have, the next request on
// that key reads it.
kvtest::ClntRes RandomClient(kvtest::Test& ts, const tester::RandomScenario& d, int cli, kvtest::IKVClerk& ck,
                             const kvtest::DoneCh& done) {
  const std::vector<std::string> keys = kvtest::MakeKeys(d.nkeys);
  std::vector<Tversion> seen(keys.size(), 0);
  std::vector<bool> reread(keys.size(), false);
  kvtest::ClntRes res;
  tester::RequestPacer pacer(d);
  for (int seq = 0;; ++seq) {
    kvtest::Empty e;
    if (done->RecvUntil(&e, pacer.Next()) == util::RecvStatus::kValue) return res;
    const int k = d.PickKey(util::RandIntn(100 * static_cast<int64_t>(keys.size())));
    if (reread[k] || util::RandIntn(100) < d.readPercent) {
      auto [value, ver, err] = ts.Get(ck, keys[k], cli);
      if (err == rpc::OK || err == rpc::ErrNoKey) {
        seen[k] = ver;
        reread[k] = false;
      }
      continue;
    }
    Tversion ver = seen[k];
    if (ver > 0 && util::RandIntn(10) == 0)
      ver = static_cast<Tversion>(util::RandIntn(static_cast<int64_t>(ver)));
    kvtest::Err err = ts.Put(ck, keys[k], fmt::format("{}.{}", cli, seq), ver, cli);
    if (err == rpc::OK) {
      seen[k] = ver + 1;
      res.Nok++;
    } else {
      reread[k] = true;
      if (err == rpc::ErrMaybe) res.Nmaybe++;
    }
  }
}

// Everything drawn from one seed (printed first): a group of 3 to 7 servers, clients with a
// mix of gets and puts over a few keys (contended or not), the network's modes, the snapshot
// threshold down to tiny ones, and a schedule of partitions, crashes, lost leaders, network
// changes and replayed requests played while the clients run. Then the whole history must
// be linearizable, and the saved state must be as small as the threshold asks.
TEST(KvRaft, TestRandomFaults) {
  tester::RunScenario([] {
    const tester::RandomScenario d = tester::DrawAndPrintScenario(tester::RandomScenario::Service::kKeyValue);
    bool crashes = false;
    bool partitions = false;
    for (const tester::Fault& f : d.faults) {
      crashes |= f.kind == tester::Fault::Kind::kCrash || f.kind == tester::Fault::Kind::kCrashSome ||
                 (f.kind == tester::Fault::Kind::kLeader && f.crash);
      partitions |= f.kind == tester::Fault::Kind::kPartition || f.kind == tester::Fault::Kind::kIsolate ||
                    (f.kind == tester::Fault::Kind::kLeader && !f.crash);
    }
    for (const tester::LivenessPhase::Outsider& o : d.phase.outsiders) {
      const bool down = o.fate == tester::LivenessPhase::Fate::kCrashed ||
                        (o.fate == tester::LivenessPhase::Fate::kRejoins && o.crash);
      crashes |= down;
      partitions |= !down;
    }
    auto ts = Make({.part = "random faults",
                    .nclients = d.nclients,
                    .nservers = d.nservers,
                    .reliable = d.net.reliable,
                    .crash = crashes,
                    .partitions = partitions,
                    .maxraftstate = d.maxraftstate,
                    .randomkeys = d.nkeys > 1});
    ts->RunWithCleanup([&] {
      std::shared_ptr<kvtest::Test> lt = ts->ts().shared_from_this();
      tester::FaultSchedule schedule(ts->cfg(), d, rsm::PeerStateOf(ts->cfg(), 0));
      auto spawned = std::make_shared<util::Chan<kvtest::Empty>>();
      util::Go([lt, d, spawned] {
        lt->SpawnClientsAndWait(
            d.nclients, d.ClientTime(),
            [lt, d](int cli, const std::shared_ptr<kvtest::IKVClerk>& ck, const kvtest::DoneCh& done) {
              return RandomClient(*lt, d, cli, *ck, done);
            });
        tester::SendOrStop(*spawned, kvtest::Empty{});
      });
      schedule.Run();
      schedule.Restore();
      std::fputs(schedule.Summary().c_str(), stdout);
      if (!tester::RecvOrStop(*spawned)) throw util::ScenarioStop{};
      lt->CheckLinearizable();
      tester::CheckSavedSizes(ts->cfg(), d, 8);
    });
  });
}

}  // namespace
}  // namespace kvraft
