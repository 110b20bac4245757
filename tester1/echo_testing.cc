/*
 * Slow and, when told to block, Kill count their entry before waiting on a gate, so a test can see
 * that a call has arrived while it is still held.
 */
#include "tester1/echo_testing.h"

namespace tester::test {

void Echo::Slow(const EchoArgs* args, EchoReply* reply) {
  slow_started.fetch_add(1);
  slow_gate_.Recv();
  reply->X = args->X;
  reply->Me = me_;
}

// Me defaults to 0, so for j == 0 only ok tells a failed call from a real answer.
bool Echo::CallPeer(int j) {
  EchoReply reply;
  bool ok = ends_[j]->Call("Echo.Echo1", EchoArgs{"peer"}, &reply);
  return ok && reply.Me == j;
}

void Echo::Kill() {
  kills_.fetch_add(1);
  if (block_kill) kill_gate_.Recv();
}

FstartServer EchoStart(bool block_kill) {
  return [block_kill](const EndList& ends, Tgid gid, int me, std::shared_ptr<Persister> persister) {
    auto e = std::make_shared<Echo>(ends, gid, me, std::move(persister));
    e->block_kill = block_kill;
    return ServiceList{e};
  };
}

// Also null when the slot's first service is not an Echo.
std::shared_ptr<Echo> EchoOf(ServerGrp& grp, int i) {
  ServiceList svcs = grp.Services()[i];
  if (svcs.empty()) return nullptr;
  return std::dynamic_pointer_cast<Echo>(svcs[0]);
}

void FailFromHelper(Config& cfg, const std::string& msg) {
  cfg.Fatalf("{}", msg);  // this line must not be listed
}

}  // namespace tester::test
