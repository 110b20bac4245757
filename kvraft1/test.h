// The key/value suite's scenario record: sets up one replica group of replicated key/value
// servers (group 0), hands out clerks to the checking library, prints the scenario's title,
// and runs the generic and speed bodies of the scenarios.
#ifndef KVRAFT1_TEST_H_
#define KVRAFT1_TEST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvraft1/rsm/test.h"
#include "kvtest1/kvtest.h"
#include "tester1/config.h"

namespace kvraft {

// The record. Owned through std::shared_ptr by the scenario; the threads it starts hold it too.
// The record's fields are written only by MakeTest; MakeClerk, MakeClerkTo and DeleteClerk may
// be called from any thread.
class Test : public kvtest::IClerkMaker, public std::enable_shared_from_this<Test> {
 public:
  // Makes the configuration with group 0 of nservers servers watched by the safety monitors
  // (unless the process runs without them), the library's record, and prints the title
  // through Begin.
  static std::shared_ptr<Test> MakeTest(const std::string& part, int nclients, int nservers, bool reliable,
                                        bool crash, bool partitions, int maxraftstate, bool randomkeys);

  // "Test: " + "restarts, " + "partitions, " + "snapshots, " + "random keys, " (each when it
  // applies) + "many clients" or "one client" + " (" + part + ")".
  static std::string makeTitle(const std::string& part, int nclients, bool crash, bool partitions,
                               int maxraftstate, bool randomkeys);

  // A clerk whose client reaches every server of the group.
  std::shared_ptr<kvtest::IKVClerk> MakeClerk() override;
  // Removes the clerk's client from the network. ck must come from this record.
  void DeleteClerk(const std::shared_ptr<kvtest::IKVClerk>& ck) override;
  // As MakeClerk, typed, so that a scenario can reach the clerk's client.
  std::shared_ptr<kvtest::TestClerk> MakeTestClerk();
  // A clerk whose client reaches only the servers listed in to; it still knows every server.
  std::shared_ptr<kvtest::TestClerk> MakeClerkTo(const std::vector<int>& to);

  // Runs body, then Cleanup, on every way out of body; a failure stops only what remains.
  void RunWithCleanup(const std::function<void()>& body);
  // Stops the monitors' poll, then the library's Cleanup: the pass line unless failed, then
  // the tear-down.
  void Cleanup();

  // Three phases of concurrent clients, each ended by the checks of the puts' totals and of
  // linearizability, optionally under partitions, with crashes and with snapshots.
  void GenericTest();
  // 1000 sequential puts of one clerk, within 33.333333 ms each on average.
  void GenericTestSpeed();

  kvtest::Test& ts() { return *ts_; }
  tester::Config& cfg() { return *ts_->cfg(); }
  int maxraftstate() const { return maxraftstate_; }

 private:
  Test(std::string part, int nclients, int nservers, bool crash, bool partitions, int maxraftstate,
       bool randomkeys)
      : part_(std::move(part)),
        nclients_(nclients),
        nservers_(nservers),
        crash_(crash),
        partitions_(partitions),
        maxraftstate_(maxraftstate),
        randomkeys_(randomkeys) {}

  // A clerk of the replicated service calling through clnt. Its clerk stops retrying once the
  // scenario has failed or its tear-down has begun.
  std::shared_ptr<kvtest::TestClerk> clerkOn(std::shared_ptr<tester::Clnt> clnt);

  std::shared_ptr<kvtest::Test> ts_;  // set by MakeTest
  const std::string part_;
  const int nclients_;
  const int nservers_;
  const bool crash_;
  const bool partitions_;
  const int maxraftstate_;
  const bool randomkeys_;
  std::vector<std::string> servers_;  // the group's server names, set by MakeTest
  rsm::ScenarioMonitors monitors_;    // set by MakeTest; null without monitors
  // Set when the tear-down begins; with a failure of the scenario, it makes this record's
  // clerks stop retrying.
  const std::shared_ptr<std::atomic<bool>> cleaning_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kvraft

#endif  // KVRAFT1_TEST_H_
