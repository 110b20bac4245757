#!/usr/bin/env bash
# The stress runner on a real Slurm cluster: tools/slurm-local.sh starts munged, slurmctld and
# two slurmd nodes on this machine for the test, and every process it started is stopped when
# the test ends, however it ends (the trap below; the cluster's own watchdog if this shell is
# killed outright; `timeout` around every run, so that a wedged daemon cannot hang the test).
# Every bound is a backstop far above the time a run takes, even four at once on two busy
# processors: the test waits for conditions, not for times.
#
#  1. A --sim seed range of rsm-suite on the cluster: both nodes run tasks, and the outcome of
#     every run (verdict, pass lines) and the summary's counts equal those of a local run of
#     the same range.
#  2. An output folder the nodes do not see is refused before anything is submitted.
#  3. Ctrl-C cancels the jobs (scancel), and runs that never finished are not counted.
#  4. Nodes lost in the middle of a run: a task whose node's slurmd dies has its unfinished runs
#     submitted again; runs whose task is lost twice are reported lost. Neither counts as
#     passed, nor does anything the lost tasks' programs, still running out of Slurm's sight,
#     write later.
#  5. Stopping the cluster leaves no namespace, bridge or process of it, and a recorded process
#     id that no longer names one of the cluster's processes is never signalled.
#
# Usage: slurm_test.sh STRESS FAKE_SUITE RSM_SUITE SLURM_LOCAL
set -uo pipefail
stress=$1 fake=$2 rsm=$3 cluster_script=$4

fail() {
  echo "FAILED: $*"
  exit 1
}
if [[ $(id -u) -ne 0 ]]; then
  fail "needs root: the cluster's nodes live in network namespaces of their own"
fi

tmp=$(mktemp -d /tmp/stress_slurm_test.XXXXXX) || fail "cannot make a folder under /tmp"
cleanup() {
  local st=$?
  "$cluster_script" stop "$tmp/cluster" >/dev/null 2>&1
  if [[ $st -ne 0 ]]; then
    local f
    for f in "$tmp"/*.log "$tmp/cluster/log/slurmctld.log"; do
      [[ -f "$f" ]] && { echo "--- $f (last lines)"; tail -n 30 "$f"; }
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$cluster_script" start --dir "$tmp/cluster" --cpus-per-node 2 --owner $$ --lifetime 2600 >"$tmp/env" ||
  fail "the cluster did not start"
# shellcheck disable=SC1091
. "$tmp/env"

# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local limit=$1 i
  shift
  for i in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The counts of the summary's table: "scenario passed failed [lost]" per line.
counts() {
  sed -n '/^scenario /,/^total /p' "$1" | awk '{ print $1, $2, $3, ($6 == "" ? "" : $4) }'
}

echo "== 1. rsm-suite --sim, seeds 1-40: on the cluster and here"
timeout 1800 "$stress" --slurm --sim --seeds=1-40 -o "$tmp/on-slurm" "$rsm" >"$tmp/on-slurm.log" 2>&1
st_slurm=$?
timeout 1800 "$stress" --sim --seeds=1-40 -o "$tmp/here" "$rsm" >"$tmp/here.log" 2>&1
st_here=$?
[[ $st_slurm -eq $st_here ]] || fail "exit status $st_slurm on the cluster, $st_here here"
# Every scenario the suite lists, forty seeds each: the count follows the suite as it grows.
scenarios=$("$rsm" --gtest_list_tests | grep -c '^  ')
runs=$((scenarios * 40))
[[ $scenarios -gt 0 ]] || fail "the suite lists no scenario"
grep -Eq "^progress: +$runs/$runs done" "$tmp/on-slurm/summary.txt" || fail "the cluster run did not finish every run ($runs)"
grep -Eq "^progress: +$runs/$runs done" "$tmp/here/summary.txt" || fail "the local run did not finish every run ($runs)"
[[ $(wc -l <"$tmp/here/outcomes.txt") -eq $runs ]] || fail "outcomes.txt does not list every run ($runs)"
diff "$tmp/here/outcomes.txt" "$tmp/on-slurm/outcomes.txt" || fail "the runs' outcomes differ"
diff <(counts "$tmp/here/summary.txt") <(counts "$tmp/on-slurm/summary.txt") || fail "the summaries differ"
grep -Eq '^nodes: .*node1 [1-9][0-9]* runs.*node2 [1-9][0-9]* runs' "$tmp/on-slurm/summary.txt" ||
  fail "not both nodes ran work: $(grep '^nodes:' "$tmp/on-slurm/summary.txt")"
grep '^nodes:' "$tmp/on-slurm/summary.txt"

echo "== 2. an output folder the nodes do not see"
mkdir -p "$tmp/private"
timeout 600 unshare --mount --propagation private bash -c 'mount -t tmpfs none "$0" && exec "$@"' \
  "$tmp/private" "$stress" --slurm --probe-timeout=5 -f Fake.Passes -o "$tmp/private/out" "$fake" \
  >"$tmp/private.log" 2>&1
st=$?
[[ $st -eq 2 ]] || fail "exit status $st for a folder the nodes do not see (want 2)"
grep -q 'the nodes do not see the output folder' "$tmp/private.log" || fail "no clear refusal"
if grep -q '^stress: job ' "$tmp/private.log"; then fail "runs were submitted"; fi

running_on() {  # running_on NODE COUNT: COUNT tasks run on NODE
  [[ $(squeue -h -t R -o %N | grep -cx "$1") -eq $2 ]]
}
# Waits as wait_until does, giving up at once if the front end (process $front) has ended.
wait_front() {
  local limit=$1 i
  shift
  for i in $(seq $((limit * 10))); do
    "$@" && return 0
    kill -0 "$front" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
nothing_queued() {
  [[ -z "$(squeue -h -t PD,CF,R,CG -o %i)" ]]
}

echo "== 3. Ctrl-C cancels the jobs and reports what finished"
export FAKE_RELEASE=$tmp/never
timeout 600 "$stress" --slurm -f Fake.WaitsForRelease -n 4 --runs-per-task=2 --cpus=1 --timeout=2000 -o "$tmp/stopped" "$fake" \
  >"$tmp/stopped.log" 2>&1 &
front=$!
wait_front 300 running_on node1 1 || fail "no task running on node1"
wait_front 300 running_on node2 1 || fail "no task running on node2"
kill -INT "$(pgrep -P "$front")"
wait "$front"
st=$?
[[ $st -eq 130 ]] || fail "exit status $st after Ctrl-C (want 130)"
grep -q '^stress summary: interrupted' "$tmp/stopped/summary.txt" || fail "the summary does not say interrupted"
grep -q '^progress:  0/4 done, 0 failed$' "$tmp/stopped/summary.txt" || fail "runs counted that never finished"
wait_until 300 nothing_queued || fail "tasks still queued or running after Ctrl-C: $(squeue -h -o '%i %T')"

echo "== 4. nodes lost in the middle of a run"
export FAKE_RELEASE=$tmp/release
timeout 900 "$stress" --slurm -f Fake.WaitsForRelease -n 8 --runs-per-task=4 --cpus=1 --timeout=2000 -o "$tmp/lost" "$fake" \
  >"$tmp/lost.log" 2>&1 &
front=$!
# Task 0 on node1, task 1 on node2 (the partition fills the least loaded node first); each
# waits in its first run.
wait_front 300 running_on node1 1 || fail "no task running on node1"
wait_front 300 running_on node2 1 || fail "no task running on node2"
"$cluster_script" kill-node "$tmp/cluster" node2
wait_front 300 grep -q 'again: job [0-9]*_1 NODE_FAIL on node2' "$tmp/lost.log" ||
  fail "task 1's runs were not submitted again after node2 was lost"
wait_front 300 running_on node1 2 || fail "task 1's runs are not running again on node1"
"$cluster_script" kill-node "$tmp/cluster" node1
wait_front 300 grep -q 'LOST Fake.WaitsForRelease' "$tmp/lost.log" ||
  fail "the runs lost twice were not reported lost"
wait_front 300 grep -q 'again: job [0-9]*_0 NODE_FAIL on node1' "$tmp/lost.log" ||
  fail "task 0's runs were not submitted again after node1 was lost"
"$cluster_script" start-node "$tmp/cluster" node2
wait_front 300 running_on node2 1 || fail "task 0's runs are not running again on node2"
touch "$FAKE_RELEASE"
wait "$front"
st=$?
[[ $st -eq 1 ]] || fail "exit status $st with lost runs (want 1)"
summary=$tmp/lost/summary.txt
grep -q '^progress:  4/8 done, 0 failed, 4 lost' "$summary" || fail "not 4 passed and 4 lost: $(grep progress: "$summary")"
grep -Eq '^Fake.WaitsForRelease +4 +0 +4 ' "$summary" || fail "the table does not show 4 lost"
# Every pass came from the second attempt on node2; the lost tasks' programs, released too,
# wrote results that must not have been read.
grep -qx 'nodes:     node2 4 runs' "$summary" || fail "passes credited elsewhere: $(grep '^nodes:' "$summary")"
[[ $(grep -c '): lost: its task ended twice' "$tmp/lost/failures.txt") -eq 4 ]] ||
  fail "failures.txt does not list the 4 lost runs"
echo "== 5. stopping leaves nothing behind, and touches only the cluster's own processes"
# A recorded id whose process is no longer the cluster's is never signalled.
sleep 600 &
decoy=$!
echo "$decoy" >"$tmp/cluster/pids/node2"
if "$cluster_script" kill-node "$tmp/cluster" node2 >/dev/null 2>&1; then fail "kill-node signalled a process not of the cluster"; fi
kill -0 "$decoy" || fail "kill-node killed a process not of the cluster"
kill "$decoy"
n=$(cat "$tmp/cluster/net")
"$cluster_script" stop "$tmp/cluster" >/dev/null || fail "stop failed"
if ip netns list | grep -q "^rkv$n-"; then fail "namespaces left: $(ip netns list | grep "^rkv$n-")"; fi
if ip link show "rkvbr$n" >/dev/null 2>&1; then fail "the bridge rkvbr$n is left"; fi
# Every daemon's command line, and the watchdog's, names the cluster's folder. (The pattern is
# read from a file, so that grep's own command line does not hold it.)
echo "$tmp/cluster" >"$tmp/pattern"
left=$(grep -laFf "$tmp/pattern" /proc/[0-9]*/cmdline 2>/dev/null)
[[ -z "$left" ]] || fail "processes of the cluster are left: $(for f in $left; do tr '\0' ' ' <"$f"; echo; done)"
echo "PASSED"
