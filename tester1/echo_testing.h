// A trivial service for the harness's own tests: answers echo calls, can call its peers
// through the ends the harness gave it, writes to its persister, and counts Kill calls. The
// file's name does not end in "test", so its frames are not scenario frames in failure
// reports.
#ifndef TESTER1_ECHO_TESTING_H_
#define TESTER1_ECHO_TESTING_H_

#include <atomic>
#include <boost/describe.hpp>
#include <memory>
#include <string>

#include "tester1/config.h"
#include "tester1/srv.h"
#include "util/chan.h"

namespace tester::test {

struct EchoArgs {
  std::string X;
};
BOOST_DESCRIBE_STRUCT(EchoArgs, (), (X))

struct EchoReply {
  std::string X;
  int64_t Me = 0;
};
BOOST_DESCRIBE_STRUCT(EchoReply, (), (X, Me))

// One echo server instance. Shared by the harness (as an IService) and the tests.
class Echo : public IService, public std::enable_shared_from_this<Echo> {
 public:
  Echo(EndList ends, Tgid gid, int me, std::shared_ptr<Persister> persister)
      : ends_(std::move(ends)), gid_(gid), me_(me), persister_(std::move(persister)) {}

  // Handler: echoes X and names the server that answered.
  void Echo1(const EchoArgs* args, EchoReply* reply) {
    calls.fetch_add(1);
    reply->X = args->X;
    reply->Me = me_;
  }
  // Handler: blocks until Release, then echoes.
  void Slow(const EchoArgs* args, EchoReply* reply);

  // Calls server j of the group through this instance's end j; whether the call succeeded.
  bool CallPeer(int j);
  // Writes state to this instance's persister.
  void Save(const std::string& state) { persister_->Save(state, ""); }
  const EndList& ends() const { return ends_; }
  const std::shared_ptr<Persister>& persister() const { return persister_; }
  int me() const { return me_; }
  Tgid gid() const { return gid_; }

  // Blocks until ReleaseKill when the instance was made with a blocking Kill.
  void Kill() override;
  std::shared_ptr<labrpc::Service> MakeRpcService() override {
    return labrpc::MakeService(shared_from_this());
  }

  int kills() const { return kills_.load(); }
  // Lets a blocked Kill (or Slow handler) finish.
  void ReleaseKill() { kill_gate_.Close(); }
  void Release() { slow_gate_.Close(); }

  bool block_kill = false;  // set by the start function before the harness sees the instance
  std::atomic<int> slow_started{0};
  std::atomic<int> calls{0};  // Echo1 calls answered by this instance

 private:
  BOOST_DESCRIBE_CLASS(Echo, (), (Echo1, Slow), (), ())

  const EndList ends_;
  const Tgid gid_;
  const int me_;
  const std::shared_ptr<Persister> persister_;
  std::atomic<int> kills_{0};
  util::Chan<int> kill_gate_;
  util::Chan<int> slow_gate_;
};

// A start function making Echo instances; block_kill makes their Kill wait for ReleaseKill.
FstartServer EchoStart(bool block_kill = false);

// The Echo instance running in slot i of a group (null when it is not running).
std::shared_ptr<Echo> EchoOf(ServerGrp& grp, int i);

// Fails the scenario from a function whose file is not a test file.
[[noreturn]] void FailFromHelper(Config& cfg, const std::string& msg);

}  // namespace tester::test

#endif  // TESTER1_ECHO_TESTING_H_
