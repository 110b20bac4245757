// The contract between the harness and a service stack: a started service (IService), the
// start function that builds a server's stack (FstartServer), and server naming.
#ifndef TESTER1_SRV_H_
#define TESTER1_SRV_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "labrpc/labrpc.h"
#include "tester1/persister.h"

namespace tester {

using Tgid = int;

// A started service. The harness registers it as an RPC service named after its type and
// calls Kill when its server is shut down.
class IService {
 public:
  virtual ~IService() = default;
  // Tells the service to stop. Called on a thread of its own at shutdown.
  virtual void Kill() = 0;
  // The RPC service exposing this object's handlers; implementations return
  // labrpc::MakeService(shared_from_this()) on their concrete type.
  virtual std::shared_ptr<labrpc::Service> MakeRpcService() = 0;
};

using ServiceList = std::vector<std::shared_ptr<IService>>;
using EndList = std::vector<std::shared_ptr<labrpc::ClientEnd>>;

// Builds one server's service stack: ends[j] leads to server j of the group (its own index
// included), me is its index, persister its stable storage. Returns the services to expose.
using FstartServer =
    std::function<ServiceList(const EndList& ends, Tgid gid, int me, std::shared_ptr<Persister> persister)>;

// "server-" + gid + "-" + i.
std::string ServerName(Tgid gid, int i);

}  // namespace tester

#endif  // TESTER1_SRV_H_
