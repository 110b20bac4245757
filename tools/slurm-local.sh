#!/usr/bin/env bash
# A real Slurm cluster on this machine, for trying `stress --slurm` and for its test: munged,
# slurmctld and two slurmd nodes, each daemon in a network namespace of its own with its own
# host name (ctl, node1, node2), all talking over a bridge that only this machine sees. The
# configuration, keys, spool folders, logs and process ids live in one folder; nothing is
# written under /etc. Processes are tracked by Linux process tracking; no cgroups, no task
# plugin. Needs root and Debian's slurm-wlm and munge (tools/setup.sh --for-tests installs them).
#
# Usage:
#   tools/slurm-local.sh start [--dir DIR] [--cpus-per-node N] [--owner PID] [--lifetime SECONDS]
#       Starts the cluster in DIR (default: a new folder under /tmp), waits until both nodes are
#       idle, and prints the two lines that point Slurm's commands at it (the partition
#       "local", the default, has no time limit; "short", on the same nodes, allows 1 minute):
#         export SLURM_CONF=DIR/slurm.conf
#         export SLURM_LOCAL_DIR=DIR
#       (also in DIR/env). With --owner, a watchdog stops the cluster as soon as that process has
#       ended; with --lifetime, at the latest that many seconds after the start.
#   tools/slurm-local.sh stop [DIR]      (default: $SLURM_LOCAL_DIR)
#       Stops every process the cluster started (the daemons and whatever runs in its
#       namespaces: job steps and their programs), removes the namespaces and the bridge. The
#       folder and its logs stay.
#   tools/slurm-local.sh kill-node DIR NODE
#       Kills the slurmd of NODE (node1 or node2) and nothing else: to the controller the node
#       is lost, while its jobs' programs go on running, out of Slurm's sight.
#   tools/slurm-local.sh start-node DIR NODE [--hide PATH]
#       Starts the slurmd of NODE again (refused while it runs); the controller takes the node
#       back. With --hide, the node's jobs see an empty folder at PATH (a filesystem of their
#       own over it), as a node that does not mount a shared filesystem sees none.
set -uo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
prog=slurm-local

die() {
  echo "$prog: $*" >&2
  exit 1
}

usage() {
  sed -n '/^# Usage:/,/^set -uo/p' "$self" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

# The names of one cluster's network objects, from the subnet number kept in DIR/net.
names() {
  local n
  n=$(cat "$dir/net")
  bridge=rkvbr$n
  subnet=10.213.$n
  ns_ctl=rkv$n-ctl
  ns_node1=rkv$n-node1
  ns_node2=rkv$n-node2
}

# Process ids are reused (quickly, on a busy machine), so a recorded id is only trusted while
# the process behind it is still the cluster's: ours PID says whether one of its arguments is
# the cluster's folder or holds a path inside it (every daemon's and the watchdog's does; a
# folder whose name merely begins with this one's is another cluster's).
ours() {
  { tr '\0' '\n' <"/proc/$1/cmdline"; } 2>/dev/null | awk -v d="$dir" '$0 == d || index($0, d "/") { found = 1 }
    END { exit !found }'
}

# The start time of process $1 (field 22 of /proc/PID/stat), or false if there is none.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

# Stops the recorded process $1 (a file under pids/) if it is still ours: TERM, then KILL if it
# is still there, and still ours, 5 s later.
stop_recorded() {
  local f=$dir/pids/$1 p i
  [[ -f "$f" ]] || return 0
  p=$(cat "$f")
  rm -f "$f"
  ours "$p" || return 0
  kill -TERM "$p" 2>/dev/null
  for i in $(seq 50); do
    ours "$p" || return 0
    sleep 0.1
  done
  ours "$p" && kill -KILL "$p" 2>/dev/null
}

# Stops every process in network namespace $1 (its daemon, job steps and their programs):
# membership is read afresh before each signal, so no id outlives what it named.
stop_namespace() {
  local ns=$1 i
  local -a pids
  mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null)
  [[ ${#pids[@]} -gt 0 ]] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  for i in $(seq 50); do
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null)
    [[ ${#pids[@]} -eq 0 ]] && return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null
  for i in $(seq 50); do
    [[ -z "$(ip netns pids "$ns" 2>/dev/null)" ]] && return 0
    sleep 0.1
  done
}

stop() {
  dir=$1
  [[ -f "$dir/net" ]] || die "$dir holds no cluster started by this script"
  exec 9>>"$dir/lock"
  flock 9
  names
  # The watchdog, unless it is the one stopping the cluster.
  if [[ -f "$dir/pids/watchdog" && "$(cat "$dir/pids/watchdog")" == "${SLURM_LOCAL_WATCHDOG:-}" ]]; then
    rm -f "$dir/pids/watchdog"
  fi
  stop_recorded watchdog
  # Nodes first (so nothing asks the controller for more work), then the controller; every
  # process of theirs stays in their namespaces. Then munged.
  local ns
  for ns in "$ns_node1" "$ns_node2" "$ns_ctl"; do
    stop_namespace "$ns"
  done
  rm -f "$dir/pids/node1" "$dir/pids/node2" "$dir/pids/ctl"
  stop_recorded munged
  for ns in "$ns_node1" "$ns_node2" "$ns_ctl"; do
    ip netns del "$ns" 2>/dev/null
  done
  local v
  for v in 2 3 4; do
    ip link del "rkv$(cat "$dir/net")v$v" 2>/dev/null
  done
  ip link del "$bridge" 2>/dev/null
  # The subnet's number is free for another cluster now: a second stop must not reach it.
  rm -f "$dir/net"
  echo "$prog: stopped the cluster in $dir"
}

# The numbers N of the subnets 10.213.N.0/24 that a route of this machine (any table, local
# addresses included) overlaps, blank-separated; "all" when one covers 10.213.0.0/16 whole.
subnets_in_use() {
  ip -4 route show table all 2>/dev/null | awk '
    function num(ip,   o) { split(ip, o, "."); return ((o[1] * 256 + o[2]) * 256 + o[3]) * 256 + o[4] }
    {
      p = $1
      if (p ~ /^(local|broadcast|unicast|anycast|multicast|blackhole|unreachable|prohibit|throw|nat)$/) p = $2
      if (p !~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+(\/[0-9]+)?$/) next  # "default" and the like
      len = 32
      if (index(p, "/")) { len = substr(p, index(p, "/") + 1) + 0; p = substr(p, 1, index(p, "/") - 1) }
      ip = num(p); base = num("10.213.0.0")
      if (len <= 16) {
        if (int(ip / 2 ^ (32 - len)) == int(base / 2 ^ (32 - len))) all = 1
        next
      }
      if (int(ip / 65536) != int(base / 65536)) next
      third = int(ip / 256) % 256
      if (len >= 24) { used[third] = 1; next }
      size = 2 ^ (24 - len); first = third - third % size
      for (i = first; i < first + size; i++) used[i] = 1
    }
    END {
      if (all) { print "all"; exit }
      for (i in used) printf "%s ", i
    }'
}

# Waits up to $1 seconds for the command after it to succeed; false if it never did.
wait_for() {
  local limit=$1 i
  shift
  for i in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Prints the last lines of each log of the cluster, for a start that failed.
show_logs() {
  local f
  for f in "$dir"/log/*; do
    [[ -f "$f" ]] || continue
    echo "--- $f (last lines)" >&2
    tail -n 15 "$f" >&2
  done
}

start_failed() {
  echo "$prog: $*" >&2
  show_logs
  stop "$dir" >&2
  exit 1
}

both_nodes_idle() {
  local states
  states=$(sinfo -h -N -o '%N %t' 2>/dev/null | sort -u)
  [[ "$states" == $'node1 idle\nnode2 idle' ]]
}

# Runs the rest of the command line in namespace $1 with host name $2, in the background, its
# output in log/$2.out; records its process id as pids/$2.
run_in_ns() {
  local ns=$1 host=$2
  shift 2
  # nsenter, not "ip netns exec": that one mounts a /sys of its own, without the cgroup
  # filesystem that slurmd looks at on start (it tracks nothing there).
  setsid nsenter --net="/run/netns/$ns" unshare --uts -- sh -c 'hostname "$0" && exec "$@"' "$host" "$@" \
    </dev/null >>"$dir/log/$host.out" 2>&1 &
  echo $! >"$dir/pids/$host"
}

start() {
  dir="" cpus="" owner="" lifetime=""
  while [[ $# -gt 0 ]]; do
    case $1 in
      --dir) dir=$2; shift 2 ;;
      --cpus-per-node) cpus=$2; shift 2 ;;
      --owner) owner=$2; shift 2 ;;
      --lifetime) lifetime=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ $(id -u) -eq 0 ]] || die "needs root (network namespaces, and the daemons run as root)"
  local tool
  for tool in munged slurmctld slurmd sbatch sinfo ip nsenter unshare flock setsid; do
    command -v "$tool" >/dev/null || die "$tool is missing (tools/setup.sh --for-tests installs slurm-wlm, munge, iproute2, util-linux)"
  done
  if [[ -z "$cpus" ]]; then
    cpus=$(( $(nproc) / 2 ))
    [[ $cpus -ge 1 ]] || cpus=1
  fi
  if [[ -z "$dir" ]]; then
    dir=$(mktemp -d /tmp/raftkv-slurm.XXXXXX) || die "cannot make a folder under /tmp"
  else
    mkdir -p "$dir" || die "cannot make $dir"
    dir=$(cd "$dir" && pwd)
    [[ ! -f "$dir/net" ]] || die "$dir already holds a cluster (stop it first)"
  fi
  mkdir -p "$dir"/{log,pids,munge,ctld,spool/node1,spool/node2,tmp}
  chmod 755 "$dir/munge"

  # A subnet and bridge no other cluster of this machine has: the bridge's creation is the claim.
  # A subnet that a route or address of this machine already covers is never taken.
  local n used
  used=" $(subnets_in_use) "
  [[ "$used" != " all " ]] || die "the routes of this machine cover all of 10.213.0.0/16"
  for n in $(seq 1 250); do
    [[ "$used" == *" $n "* ]] && continue
    if ip link add "rkvbr$n" type bridge 2>/dev/null; then
      echo "$n" >"$dir/net"
      break
    fi
  done
  [[ -f "$dir/net" ]] || die "no free bridge name rkvbr1..250 whose subnet 10.213.N.0/24 no route covers"
  names
  ip addr add "$subnet.1/24" dev "$bridge" && ip link set "$bridge" up ||
    start_failed "cannot set up the bridge $bridge"
  local i=2 ns peer
  for ns in "$ns_ctl" "$ns_node1" "$ns_node2"; do
    ip netns add "$ns" || start_failed "cannot make the network namespace $ns"
    peer=rkv${n}v$i
    ip link add "$peer" type veth peer name eth0 netns "$ns" &&
      ip link set "$peer" master "$bridge" && ip link set "$peer" up &&
      ip -n "$ns" addr add "$subnet.$i/24" dev eth0 && ip -n "$ns" link set eth0 up &&
      ip -n "$ns" link set lo up || start_failed "cannot connect $ns to $bridge"
    i=$((i + 1))
  done

  # munge: one daemon for the whole cluster, its socket in the folder (reachable from every
  # namespace, since they share the filesystem), its key made here.
  head -c 1024 /dev/urandom >"$dir/munge/munge.key" && chmod 400 "$dir/munge/munge.key"
  setsid munged --foreground --force --key-file="$dir/munge/munge.key" \
    --socket="$dir/munge/munge.socket" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed" \
    </dev/null >"$dir/log/munged.out" 2>&1 &
  echo $! >"$dir/pids/munged"
  wait_for 20 test -S "$dir/munge/munge.socket" || start_failed "munged did not start"

  cat >"$dir/slurm.conf" <<EOF
# A two-node cluster on one machine, written by tools/slurm-local.sh.
ClusterName=raftkv$n
SlurmctldHost=ctl($subnet.2)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=6817
SlurmdPort=6818
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/ctld/slurmctld.pid
SlurmdPidFile=$dir/spool/%n/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
TmpFS=$dir/tmp
ReturnToService=2
# A node whose slurmd stops answering is declared down after 10 s (the default is 300): long
# enough for a slurmd starved of processor time on a busy machine, short enough for a test.
SlurmdTimeout=10
MessageTimeout=10
KillWait=5
MinJobAge=3600
MaxArraySize=10001
InactiveLimit=0
NodeName=node1 NodeAddr=$subnet.3 CPUs=$cpus State=UNKNOWN
NodeName=node2 NodeAddr=$subnet.4 CPUs=$cpus State=UNKNOWN
PartitionName=local Nodes=node1,node2 Default=YES MaxTime=INFINITE State=UP LLN=YES
PartitionName=short Nodes=node1,node2 MaxTime=1 State=UP LLN=YES
EOF
  export SLURM_CONF=$dir/slurm.conf
  printf 'export SLURM_CONF=%s\nexport SLURM_LOCAL_DIR=%s\n' "$SLURM_CONF" "$dir" >"$dir/env"

  run_in_ns "$ns_ctl" ctl slurmctld -D -i -f "$SLURM_CONF"
  wait_for 30 scontrol ping || start_failed "slurmctld does not answer"
  run_in_ns "$ns_node1" node1 slurmd -D -f "$SLURM_CONF"
  run_in_ns "$ns_node2" node2 slurmd -D -f "$SLURM_CONF"
  wait_for 60 both_nodes_idle || start_failed "the nodes did not both become idle: $(sinfo -h -N -o '%N %t' 2>&1 | tr '\n' ' ')"

  if [[ -n "$owner" || -n "$lifetime" ]]; then
    local deadline=$(( $(date +%s) + ${lifetime:-1000000000} ))
    # The watchdog holds no descriptor of its caller's, so a caller waiting for its output
    # (a test harness, a pipe) is not kept waiting by it.
    # The owner is known by its id and start time, since an id alone may be reused.
    local owner_start=""
    [[ -n "$owner" ]] && { owner_start=$(start_time "$owner") || die "no process $owner"; }
    SLURM_LOCAL_OWNER=$owner SLURM_LOCAL_OWNER_START=$owner_start SLURM_LOCAL_DEADLINE=$deadline \
      setsid bash -c '
      export SLURM_LOCAL_WATCHDOG=$$
      '"$(declare -f start_time)"'
      while { [[ -z "$SLURM_LOCAL_OWNER" ]] ||
              [[ "$(start_time "$SLURM_LOCAL_OWNER")" == "$SLURM_LOCAL_OWNER_START" ]]; } &&
            [[ $(date +%s) -lt $SLURM_LOCAL_DEADLINE ]]; do
        sleep 1
      done
      echo "watchdog: stopping the cluster (owner gone or lifetime over)"
      "$0" stop "$1"' "$self" "$dir" </dev/null >>"$dir/log/watchdog.out" 2>&1 &
    echo $! >"$dir/pids/watchdog"
  fi
  cat "$dir/env"
}

kill_node() {
  dir=$1
  names
  local node=$2 pid
  [[ "$node" == node1 || "$node" == node2 ]] || die "no node $node (node1 or node2)"
  pid=$(cat "$dir/pids/$node") || die "no slurmd recorded for $node"
  ours "$pid" || die "the slurmd of $node ($pid) is not running"
  kill -KILL "$pid" || die "the slurmd of $node ($pid) is not running"
  rm -f "$dir/pids/$node"
  echo "$prog: killed the slurmd of $node ($pid)"
}

start_node() {
  dir=$1
  names
  local node=$2 ns hide=""
  shift 2
  while [[ $# -gt 0 ]]; do
    case $1 in
      --hide) hide=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  case $node in
    node1) ns=$ns_node1 ;;
    node2) ns=$ns_node2 ;;
    *) die "no node $node (node1 or node2)" ;;
  esac
  if [[ -f "$dir/pids/$node" ]] && ours "$(cat "$dir/pids/$node")"; then
    die "the slurmd of $node ($(cat "$dir/pids/$node")) is running; kill-node first"
  fi
  export SLURM_CONF=$dir/slurm.conf
  if [[ -n "$hide" ]]; then
    [[ -d "$hide" ]] || die "--hide $hide: no such folder"
    run_in_ns "$ns" "$node" unshare --mount --propagation private -- sh -c 'mount -t tmpfs none "$0" && exec "$@"' \
      "$hide" slurmd -D -f "$SLURM_CONF"
  else
    run_in_ns "$ns" "$node" slurmd -D -f "$SLURM_CONF"
  fi
  echo "$prog: started the slurmd of $node ($(cat "$dir/pids/$node"))${hide:+, its jobs not seeing $hide}"
}

# Sourced (by its test), the script only defines its functions.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0

case ${1:-} in
  start)
    shift
    start "$@"
    ;;
  stop)
    target=${2:-${SLURM_LOCAL_DIR:-}}
    [[ -n "$target" ]] || die "stop needs the cluster's folder (or SLURM_LOCAL_DIR)"
    stop "$target"
    ;;
  kill-node)
    [[ $# -eq 3 ]] || usage
    kill_node "$2" "$3"
    ;;
  start-node)
    [[ $# -eq 3 || ($# -eq 5 && $4 == --hide) ]] || usage
    shift
    start_node "$@"
    ;;
  *) usage ;;
esac
