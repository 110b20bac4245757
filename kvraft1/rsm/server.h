// The counter service: the smallest service a replicated state machine can drive, used by the
// scenarios of this package. Its state is one counter; Inc adds one and answers the new value,
// Null changes nothing, and Dec must never execute (a scenario proposes it only where it must
// not commit).
#ifndef KVRAFT1_RSM_SERVER_H_
#define KVRAFT1_RSM_SERVER_H_

#include <boost/describe.hpp>
#include <memory>
#include <string>

#include "kvraft1/rsm/rsm.h"
#include "raftapi/raftapi.h"
#include "tester1/persister.h"
#include "tester1/srv.h"
#include "util/mutex.h"

namespace rsm {

struct Inc {};
BOOST_DESCRIBE_STRUCT(Inc, (), ())
struct Dec {};
BOOST_DESCRIBE_STRUCT(Dec, (), ())
struct Null {};
BOOST_DESCRIBE_STRUCT(Null, (), ())

struct IncRep {
  int N = 0;  // the counter after the increment
};
BOOST_DESCRIBE_STRUCT(IncRep, (), (N))
struct NullRep {};
BOOST_DESCRIBE_STRUCT(NullRep, (), ())

// The counter service of one server, owned by the scenario record; its RSM holds it as the
// StateMachine until the RSM's peer is killed. The scenario threads read the counter and the
// RSM at any time; DoOp, Snapshot and Restore run on the RSM's reader thread.
class rsmSrv : public StateMachine {
 public:
  explicit rsmSrv(int me) : me_(me) {}
  rsmSrv(const rsmSrv&) = delete;
  rsmSrv& operator=(const rsmSrv&) = delete;

  // Inc: the counter grows by one; returns an IncRep with the new value. Null: a NullRep.
  // Anything else ends the process.
  labgob::Any DoOp(const labgob::Any& req) override EXCLUDES(mu_);
  // The counter alone, encoded with a fresh encoder.
  std::string Snapshot() override EXCLUDES(mu_);
  // Reads the counter back; bytes that do not decode end the process.
  void Restore(const std::string& data) override EXCLUDES(mu_);

  // Forgets the RSM (the harness never calls it: the service is not exposed to it).
  void Kill() EXCLUDES(mu_);
  // The RSM's peer; null after Kill.
  std::shared_ptr<raftapi::Raft> Raft() EXCLUDES(mu_);
  // The RSM; null after Kill.
  std::shared_ptr<RSM> rsm() EXCLUDES(mu_);
  int counter() EXCLUDES(mu_);

 private:
  friend std::shared_ptr<rsmSrv> makeRsmSrv(int, const tester::EndList&, std::shared_ptr<tester::Persister>,
                                            int, bool, Watch, const MakePeer&);

  // Constant after construction.
  const int me_;

  util::Mutex mu_;
  std::shared_ptr<RSM> rsm_ GUARDED_BY(mu_);
  int counter_ GUARDED_BY(mu_) = 0;
};

// Registers Op and the counter's records with the encoder, makes the service of server srv
// and its RSM (which restores the saved snapshot into it first). snapshot is not used. watch:
// what the harness watches the RSM through; make: the peer to build (null: the one the
// process's flag selects).
std::shared_ptr<rsmSrv> makeRsmSrv(int srv, const tester::EndList& ends,
                                   std::shared_ptr<tester::Persister> persister, int maxraftstate,
                                   bool snapshot, Watch watch = {}, const MakePeer& make = nullptr);

}  // namespace rsm

#endif  // KVRAFT1_RSM_SERVER_H_
