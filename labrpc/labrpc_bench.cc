// One Call round trip on a reliable network with a trivial handler.
#include <benchmark/benchmark.h>

#include "labrpc/labrpc.h"

namespace {

// Times back-to-back calls from one thread through a single end, covering encoding, routing, the
// handler and reply decoding.
struct PingArgs {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(PingArgs, (), (X))
struct PingReply {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(PingReply, (), (X))

class Pinger {
 public:
  void Ping(const PingArgs* args, PingReply* reply) { reply->X = args->X + 1; }

 private:
  // MakeService finds Ping only through this description; "Pinger.Ping" joins the class name and
  // the method name.
  BOOST_DESCRIBE_CLASS(Pinger, (), (Ping), (), ())
};

void BM_CallRoundTrip(benchmark::State& state) {
  auto net = labrpc::MakeNetwork();
  auto end = net->MakeEnd("e");
  auto srv = labrpc::MakeServer();
  srv->AddService(labrpc::MakeService(std::make_shared<Pinger>()));
  net->AddServer("s", srv);
  net->Connect("e", "s");
  // Ends start disabled, so without this every Call would return false.
  net->Enable("e", true);
  int64_t i = 0;
  for (auto _ : state) {
    PingReply reply;
    if (!end->Call("Pinger.Ping", PingArgs{i++}, &reply)) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(reply.X);
  }
  net->Cleanup();
}
// Wall time, because the handler runs on a pool thread whose work the caller's CPU time would
// miss.
BENCHMARK(BM_CallRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
