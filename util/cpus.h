// Choosing the CPUs a process runs on, and binding it to them, so that processes started at
// the same time (several suites under CTest -j, shells, a user's own loop) spread over the
// machine instead of all taking the same few CPUs.
#ifndef UTIL_CPUS_H_
#define UTIL_CPUS_H_

#include <chrono>
#include <string>
#include <vector>

namespace util {

// Restricts every thread of the process to at most max_cpus of the CPUs the process was
// allowed when first asked (threads made later inherit the mask). The CPUs are chosen once per
// process, through the user's CPU claims file (ClaimCpus on DefaultCpuClaimsPath), so that
// processes started together spread over the allowed CPUs. Returns the number of CPUs kept.
int BoundCpus(int max_cpus = 4);

// How many CPUs the process was allowed before its first BoundCpus.
int AllowedCpuCount();

// How long ClaimCpus waits for the claims file's lock before it chooses without the file.
inline constexpr std::chrono::milliseconds kClaimsLockWait{2000};

// Chooses at most max_cpus of `allowed` (CPU numbers) for this process and records the claim
// in the claims file at `path` (created if absent), replacing any earlier claim of this
// process; the claim lasts until the process ends. Among CPUs claimed equally often, lower
// numbers win. If the file cannot be used (it cannot be opened or read, it is not a regular
// file of this user, or its lock stays held for kClaimsLockWait), one line on standard error
// says so and the choice is a window of max_cpus allowed CPUs starting at an offset drawn
// from the pid (still spread, though without coordination); the file is left as it was.
// Returns the chosen CPUs in increasing order; all of `allowed` if it has at most max_cpus.
//
// Choices are made under an exclusive lock on a small claims file that lists, for every live
// process that chose, its CPUs. A process takes the CPUs of its allowed set that the fewest
// live processes claim, so six processes starting at the same instant still choose one after
// another and each sees the claims of those before it. Claims of processes that have ended
// are ignored and dropped; a process is recognised by its pid and its start time, so a reused
// pid does not inherit a claim.
std::vector<int> ClaimCpus(const std::string& path, const std::vector<int>& allowed, int max_cpus);

// The claims file shared by the processes of this user: /tmp/raftkv-cpus.UID.
std::string DefaultCpuClaimsPath();

// The start time of a live process (field 22 of /proc/PID/stat), or -1 if there is no such
// process.
long long ProcessStartTime(int pid);

}  // namespace util

#endif  // UTIL_CPUS_H_
