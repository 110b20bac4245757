// The Raft side of the scenarios' timeline (tester1/timeline.h): the words of every Raft call
// (RequestVote, AppendEntries, InstallSnapshot and their replies), decoded from the bytes the
// network carried, and the safety monitors' looks at each server (role, term, vote, log end,
// applied index). Any registered Raft gets both without its help: they read only the
// contract's records and what the monitors see from outside.
#ifndef RAFTBENCH_RAFT_TIMELINE_H_
#define RAFTBENCH_RAFT_TIMELINE_H_

#include <string>
#include <string_view>

#include "raftbench/safety_monitor.h"
#include "tester1/timeline.h"

namespace raftbench {

// The words of one Raft call; a method of another name, or bytes that do not decode, are
// said so.
tester::CallWords DescribeRaftCall(std::string_view method, std::string_view args, const std::string* reply);

// Registers DescribeRaftCall for the "Raft" service (once per process) and, when the scenario
// has a timeline and monitor is not null, tells the timeline what the monitor's poll sees of
// the servers of group gid. Call it after the scenario's configuration is made and before the
// monitor polls.
void ShowOnTimeline(SafetyMonitor* monitor, tester::Tgid gid = 0);

}  // namespace raftbench

#endif  // RAFTBENCH_RAFT_TIMELINE_H_
