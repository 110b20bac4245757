#!/usr/bin/env bash
# The stress runner on a real Slurm cluster: tools/slurm-local.sh starts munged, slurmctld and
# two slurmd nodes on this machine for the test, and every process it started is stopped when
# the test ends, however it ends (the trap below; the cluster's own watchdog if this shell is
# killed outright; `timeout` around every run, so that a wedged daemon cannot hang the test).
# Every bound is a backstop far above the time a run takes, even four at once on two busy
# processors: the test waits for conditions, not for times. (The front end's decisions, with
# stand-ins for Slurm's commands, are tested by slurm_front_test.)
#
#  0. The subnets that routes of this machine cover, which the cluster does not take; a node's
#     slurmd is not started twice.
#  1. A --sim seed range of rsm-suite on the cluster: both nodes run tasks, and the outcome of
#     every run (verdict, pass lines) and the summary's counts equal those of a local run of
#     the same range.
#  2. An output folder the nodes do not see is refused before anything is submitted; so is a
#     submission sbatch would refuse (a typo, more processors than a node has), before the
#     probe job.
#  3. A hang-up (the terminal gone) cancels the jobs (scancel), and runs that never finished
#     are not counted.
#  4. A front end killed outright is replaced by --attach, which ends with the outcomes of an
#     uninterrupted run.
#  5. A task the user cancels (scancel) is reported cancelled and not run again.
#  6. A node that cannot see the output folder: its task's runs go out again, leaving it out.
#  7. A held job is said to be held and goes on when released; a time limit above the
#     partition's ends the run with that reason.
#  8. Nodes lost in the middle of a run: a task whose node's slurmd dies has its unfinished runs
#     submitted again; runs whose task is lost twice are reported lost. Neither counts as
#     passed, nor does anything the lost tasks' programs, still running out of Slurm's sight,
#     write later.
#  9. Stopping the cluster leaves no namespace, bridge or process of it, and a recorded process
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
front=""
cleanup() {
  local st=$?
  # A front end still running (the test failed while it waited for one) goes first.
  [[ -n "$front" ]] && kill -KILL "$front" $(pgrep -P "$front") 2>/dev/null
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

echo "== 0. the cluster's subnet and nodes"
# The subnets that routes cover, as the cluster's script reads them (its functions, with `ip`
# answering from a table).
in_use() {
  ( ip() { printf '%s\n' "${routes[@]}"; }
    source "$cluster_script"
    subnets_in_use ) | tr ' ' '\n' | sort -n | tr '\n' ' '
}
routes=("default via 192.0.2.1 dev eth0" "10.213.3.0/24 dev rkvbr3 proto kernel" "local 10.213.7.1 dev x table local"
  "10.213.16.0/22 dev vpn0" "10.214.0.0/16 dev y")
[[ "$(in_use)" == "3 7 16 17 18 19 " ]] || fail "subnets in use: '$(in_use)' (want 3 7 16 17 18 19)"
routes=("10.0.0.0/8 via 10.1.1.1 dev vpn0")
[[ "$(in_use)" == "all " ]] || fail "a route covering 10.0.0.0/8 leaves subnets free: '$(in_use)'"
"$cluster_script" start --dir "$tmp/cluster" --cpus-per-node 2 --owner $$ --lifetime 2600 >"$tmp/env" ||
  fail "the cluster did not start"
# shellcheck disable=SC1091
. "$tmp/env"
slurmd2=$(cat "$tmp/cluster/pids/node2")
if "$cluster_script" start-node "$tmp/cluster" node2 >"$tmp/start-node.log" 2>&1; then
  fail "start-node started a second slurmd for a running node"
fi
grep -q 'is running; kill-node first' "$tmp/start-node.log" || fail "start-node did not say why: $(cat "$tmp/start-node.log")"
[[ $(cat "$tmp/cluster/pids/node2") == "$slurmd2" ]] || fail "start-node replaced the running slurmd"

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

# The counts of the summary's table: its lines without the two columns of times.
counts() {
  sed -n '/^scenario /,/^total /p' "$1" | awk '$1 != "total" { NF -= 2 } { print }'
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
  "$tmp/private" "$stress" --slurm --probe-timeout=5 --cpus=1 -f Fake.Passes -o "$tmp/private/out" "$fake" \
  >"$tmp/private.log" 2>&1
st=$?
[[ $st -eq 2 ]] || fail "exit status $st for a folder the nodes do not see (want 2)"
grep -q 'the nodes do not see the output folder' "$tmp/private.log" || fail "no clear refusal"
if grep -q '^stress: job ' "$tmp/private.log"; then fail "runs were submitted"; fi
# What sbatch would refuse is refused before the probe job, which may wait in a queue.
i=0
for bad in "--task-time=abc|Invalid --time" "--cpus=4|Requested node configuration is not available"; do
  i=$((i + 1))
  timeout 600 "$stress" --slurm "${bad%%|*}" -f Fake.Passes -o "$tmp/refused-$i" "$fake" >"$tmp/refused-$i.log" 2>&1
  st=$?
  [[ $st -eq 2 ]] || fail "exit status $st for ${bad%%|*} (want 2)"
  grep -q "sbatch would not take the tasks' job.*${bad#*|}" "$tmp/refused-$i.log" || fail "no clear refusal of ${bad%%|*}"
  if grep -q 'probe job' "$tmp/refused-$i.log"; then fail "a probe job ran for ${bad%%|*}"; fi
done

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
both_idle() {
  [[ "$(sinfo -h -N -p local -o '%N %t' | sort -u)" == $'node1 idle\nnode2 idle' ]]
}

echo "== 3. a hang-up cancels the jobs and reports what finished"
# The front end writes to a pipe whose reader goes away first, as a terminal does when the
# ssh session drops.
export FAKE_RELEASE=$tmp/never
mkfifo "$tmp/terminal"
cat "$tmp/terminal" >"$tmp/stopped.log" &
reader=$!
timeout 600 "$stress" --slurm -f Fake.WaitsForRelease -n 4 --runs-per-task=2 --cpus=1 --timeout=2000 -o "$tmp/stopped" "$fake" \
  >"$tmp/terminal" 2>&1 &
front=$!
wait_front 300 running_on node1 1 || fail "no task running on node1"
wait_front 300 running_on node2 1 || fail "no task running on node2"
kill "$reader"
wait "$reader" 2>/dev/null
kill -HUP "$(pgrep -P "$front")"
wait "$front"
st=$?
[[ $st -eq 130 ]] || fail "exit status $st after a hang-up (want 130)"
grep -q '^stress summary: interrupted' "$tmp/stopped/summary.txt" || fail "the summary does not say interrupted"
grep -q '^progress:  0/4 done, 0 failed$' "$tmp/stopped/summary.txt" || fail "runs counted that never finished"
wait_until 300 nothing_queued || fail "tasks still queued or running after the hang-up: $(squeue -h -o '%i %T')"

echo "== 4. a front end killed outright, replaced by --attach"
# Each task makes a run that passes and one that fails, then waits in its third until
# released; the front end is killed while they wait.
export FAKE_RELEASE=$tmp/attach-release
filter=Fake.Passes:Fake.Fails:Fake.WaitsForRelease
timeout 600 "$stress" --slurm -f "$filter" -n 4 --runs-per-task=3 --cpus=1 --timeout=2000 -o "$tmp/attached" "$fake" \
  >"$tmp/attached-1.log" 2>&1 &
front=$!
wait_front 300 grep -qs '^progress:  8/12 done' "$tmp/attached/summary.txt" || fail "the tasks did not make their first runs"
kill -KILL "$(pgrep -P "$front")"
wait "$front"
timeout 600 "$stress" --attach "$tmp/attached" >"$tmp/attached-2.log" 2>&1 &
front=$!
wait_front 300 grep -q 'attached to the run' "$tmp/attached-2.log" || fail "--attach did not take over"
touch "$FAKE_RELEASE"
wait "$front"
st=$?
timeout 600 "$stress" -f "$filter" -n 4 --cpus=1 -o "$tmp/uninterrupted" "$fake" >"$tmp/uninterrupted.log" 2>&1
st_here=$?
[[ $st -eq 1 && $st_here -eq 1 ]] || fail "exit status $st after --attach, $st_here uninterrupted (want 1: runs failed)"
diff "$tmp/uninterrupted/outcomes.txt" "$tmp/attached/outcomes.txt" || fail "the outcomes after --attach differ"
diff <(counts "$tmp/uninterrupted/summary.txt") <(counts "$tmp/attached/summary.txt") || fail "the summaries differ"
[[ $(grep -c '^  rerun: ' "$tmp/attached/failures.txt") -eq 4 ]] || fail "failures.txt does not list the 4 failed runs once each"
grep -q '^stress summary: finished$' "$tmp/attached/summary.txt" || fail "the summary does not say finished"

echo "== 5. a user's scancel"
export FAKE_RELEASE=$tmp/scancel-release
timeout 600 "$stress" --slurm -f Fake.WaitsForRelease -n 4 --runs-per-task=2 --cpus=1 --timeout=2000 -o "$tmp/scancelled" "$fake" \
  >"$tmp/scancelled.log" 2>&1 &
front=$!
wait_front 300 running_on node1 1 || fail "no task running on node1"
wait_front 300 running_on node2 1 || fail "no task running on node2"
job=$(sed -n 's/^stress: job \([0-9]*\): .*/\1/p' "$tmp/scancelled.log" | head -1)
scancel "${job}_1"
wait_front 300 grep -q "job ${job}_1 CANCELLED.*not run again" "$tmp/scancelled.log" || fail "the cancel was not reported"
touch "$FAKE_RELEASE"
wait "$front"
st=$?
[[ $st -eq 3 ]] || fail "exit status $st with cancelled runs (want 3)"
grep -q '^progress:  2/4 done, 0 failed, 2 cancelled$' "$tmp/scancelled/summary.txt" ||
  fail "not 2 passed and 2 cancelled: $(grep progress: "$tmp/scancelled/summary.txt")"
if grep -q 'again:' "$tmp/scancelled.log"; then fail "the cancelled task's runs were submitted again"; fi

echo "== 6. a node that cannot see the output folder"
mkdir -p "$tmp/hidden"
"$cluster_script" kill-node "$tmp/cluster" node2 >/dev/null
"$cluster_script" start-node "$tmp/cluster" node2 --hide "$tmp/hidden" >/dev/null
wait_until 300 both_idle || fail "node2 did not come back: $(sinfo -h -N -o '%N %t')"
export FAKE_RELEASE=$tmp/hidden-release
# Task 0 waits on node1; task 1 goes to node2 (the least loaded), fails there, and goes again
# to node1.
timeout 600 "$stress" --slurm -f Fake.WaitsForRelease -n 2 --runs-per-task=1 --cpus=1 --timeout=2000 -o "$tmp/hidden/out" "$fake" \
  >"$tmp/hidden.log" 2>&1 &
front=$!
wait_front 300 grep -q 'on node2 before writing any result: node2 could not read the output folder' "$tmp/hidden.log" ||
  fail "the node without the folder was not named"
wait_front 300 running_on node1 2 || fail "the retry does not run on node1"
touch "$FAKE_RELEASE"
wait "$front"
st=$?
[[ $st -eq 0 ]] || fail "exit status $st (want 0: every run passed on node1)"
grep -q '^left out:  node2 (could not read the output folder)$' "$tmp/hidden/out/summary.txt" || fail "the summary does not say node2 was left out"
grep -qx 'nodes:     node1 2 runs' "$tmp/hidden/out/summary.txt" || fail "not every run on node1: $(grep '^nodes:' "$tmp/hidden/out/summary.txt")"
"$cluster_script" kill-node "$tmp/cluster" node2 >/dev/null
"$cluster_script" start-node "$tmp/cluster" node2 >/dev/null
wait_until 300 both_idle || fail "node2 did not come back: $(sinfo -h -N -o '%N %t')"

echo "== 7. a held job, and a time limit above the partition's"
timeout 600 "$stress" --slurm -f Fake.Passes -n 2 --cpus=1 --sbatch-arg=--hold -o "$tmp/held" "$fake" >"$tmp/held.log" 2>&1 &
front=$!
wait_front 300 grep -q 'task held until released (JobHeldUser)' "$tmp/held.log" || fail "the hold was not told"
job=$(sed -n 's/^stress: job \([0-9]*\): .*/\1/p' "$tmp/held.log" | head -1)
scontrol release "$job"
wait "$front"
st=$?
[[ $st -eq 0 ]] || fail "exit status $st after the release (want 0)"
timeout 600 "$stress" --slurm -f Fake.Passes -n 2 --cpus=1 --partition=short --task-time=5 -o "$tmp/never" "$fake" \
  >"$tmp/never.log" 2>&1
st=$?
[[ $st -eq 2 ]] || fail "exit status $st for a time limit above the partition's (want 2)"
grep -q "Slurm will never start job [0-9]*_0: its time limit (--task-time) is above the partition's (PartitionTimeLimit)" \
  "$tmp/never.log" || fail "the reason was not told"
wait_until 300 nothing_queued || fail "tasks still queued: $(squeue -h -o '%i %T')"

echo "== 8. nodes lost in the middle of a run"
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
[[ $(grep -c ': lost: its task ended twice' "$tmp/lost/failures.txt") -eq 4 ]] ||
  fail "failures.txt does not list the 4 lost runs"
# Lost runs never ended here: no time of theirs, and the closing lines speak of lost runs.
if grep -q 'LOST .* after ' "$tmp/lost.log"; then fail "a lost run is given a time: $(grep 'LOST' "$tmp/lost.log" | head -1)"; fi
grep -q '^stress: what was lost and why: ' "$tmp/lost.log" || fail "the closing lines do not speak of lost runs"
if grep -q "failed runs' output" "$tmp/lost.log"; then fail "the closing lines speak of failed runs"; fi
echo "== 9. stopping leaves nothing behind, and touches only the cluster's own processes"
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
