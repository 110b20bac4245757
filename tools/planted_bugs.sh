#!/usr/bin/env bash
# How fast the tests find each planted bug (planted/: test-only broken variants of the two
# peers). For each variant and each column it runs the stress runner until the first failed
# run or the time limit, and prints one table row: the time to the first failure, the run that
# failed (scenario and seed) and the first line of its failure, which names the broken rule.
#
# Columns: rules (the conformance suite's rules of each role on one peer whose group the test
# plays, its timers' included) and conformance (the rest of the suite, on groups of peers);
# kv and rsm (kv-suite's and rsm-suite's fixed scenarios); kv-random and rsm-random (the
# randomized scenario alone). Every column runs in --sim over --seeds (--real-time: the rules
# and conformance columns in real time, --runs runs of each test, where the timer rules are
# skipped). The variants "lock-based" and "event-driven" are the real peers, for comparison:
# they must show no failure. A variant of a broken clerk runs the kv columns only.
#
# Usage: tools/planted_bugs.sh [options] [-- suite arguments for every simulated run...]
#   --build DIR      the tree with the programs (build/gcc)
#   --seeds A-B      seeds of the simulated columns (1-1000)
#   --runs N         runs of each conformance test with --real-time (1)
#   --real-time      the rules and conformance columns in real time
#   --jobs J         runs at once (7)
#   --cpus LIST      processors for the runs, as taskset takes them (8-14)
#   --limit S        seconds a simulated column may take before the variant counts as not
#                    caught (60)
#   --conformance-limit S   the same for the rules and conformance columns (60)
#   --variants RE    extended regular expression over the variants' names (every variant)
#   --columns LIST   comma-separated columns (rules,kv,rsm,kv-random,rsm-random; conformance
#                    too on request)
#   --out DIR        where the stress runs keep their folders (a fresh one under /tmp)
#
#   tools/planted_bugs.sh --variants 'keeps-stale-tail' --columns kv-random -- --sim-scheduler=pct
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/gcc
seeds=1-1000
runs=1
real_time=
jobs=7
cpus=8-14
limit=60
climit=60
variants=.
columns=rules,kv,rsm,kv-random,rsm-random
out=
suite_args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --real-time) real_time=1; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --conformance-limit) climit=$2; shift 2 ;;
    --variants) variants=$2; shift 2 ;;
    --columns) columns=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --) shift; suite_args=("$@"); break ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "planted_bugs: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
stress=$build/tools/stress/stress
conformance=$build/planted/planted-conformance
kv=$build/planted/kv-suite-planted
rsm=$build/planted/rsm-suite-planted
for p in "$stress" "$conformance" "$kv" "$rsm"; do
  [[ -x $p ]] || { echo "planted_bugs: $p is not built (tools/build.sh $build -- planted-conformance kv-suite-planted rsm-suite-planted stress)" >&2; exit 2; }
done
[[ -n $out ]] || out=$(mktemp -d /tmp/planted-bugs.XXXXXX)
mkdir -p "$out"

# The registered variants, from the list an unknown name is refused with.
mapfile -t names < <("$rsm" --raft=no-such-peer --gtest_list_tests 2>&1 | grep -o 'planted-[a-z0-9-]*' | sort -u)
names=(lock-based event-driven "${names[@]}")

# The name GoogleTest gives a variant's instantiation: camel case of its name.
camel() { echo "$1" | sed -E 's/(^|-)([a-z0-9])/\U\2/g'; }

# The filter of the one-peer rules (raftbench/one_peer_rules.cc, timer_rules.cc) of the
# variant whose instantiation is named $1 ("*" for every one).
rule_tests() {
  local t f=
  for t in $("$conformance" --gtest_list_tests --gtest_filter='*/LockBased' |
             sed -n 's/^  \([A-Za-z]*\)\/.*/\1/p'); do
    grep -q "TEST_P(RaftConformance, $t)" "$top/raftbench/one_peer_rules.cc" "$top/raftbench/timer_rules.cc" &&
      f+="Planted/RaftConformance.$t/$1:"
  done
  echo "${f%:}"
}

# Whether column $2 shows variant $1: a broken clerk's only the kv columns.
applies() {
  [[ $1 != *-clerk-* || $2 == kv || $2 == kv-random ]]
}

# Runs one column for one variant; prints "seconds|scenario seed|first failure line" or
# "-|runs|" when nothing failed within the limit.
column() {
  local variant=$1 col=$2 dir=$out/$1/$2 args
  rm -rf "$dir"
  mkdir -p "$out/$variant"
  local once=(-n "$runs")
  [[ -n $real_time ]] || once=(--sim --seeds="$seeds")
  case $col in
    rules) args=("${once[@]}" -f "$(rule_tests "$(camel "$variant")")" "$conformance") ;;
    conformance) args=("${once[@]}" -f "Planted/RaftConformance.*/$(camel "$variant")-$(rule_tests "*")" "$conformance") ;;
    kv) args=(--sim --seeds="$seeds" --raft="$variant" -f '-*Random*' "$kv") ;;
    rsm) args=(--sim --seeds="$seeds" --raft="$variant" -f '-*Random*' "$rsm") ;;
    kv-random) args=(--sim --seeds="$seeds" --raft="$variant" -f '*TestRandomFaults' "$kv") ;;
    rsm-random) args=(--sim --seeds="$seeds" --raft="$variant" -f '*TestRandomFaults' "$rsm") ;;
    *) echo "planted_bugs: unknown column $col" >&2; exit 2 ;;
  esac
  local extra=()
  [[ -n $real_time && ($col == conformance || $col == rules) ]] || extra=(-- "${suite_args[@]}")
  local start=$SECONDS t0 lim=$limit
  [[ $col != conformance && $col != rules ]] || lim=$climit
  t0=$(date +%s.%N)
  taskset -c "$cpus" "$stress" --cpus=1 -j "$jobs" -o "$dir" "${args[@]}" "${extra[@]}" >"$dir.log" 2>&1 &
  local pid=$!
  local found=
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -s $dir/failures.txt ]]; then found=1; break; fi
    if (( SECONDS - start >= lim )); then break; fi
    sleep 0.2
  done
  local t1
  t1=$(date +%s.%N)
  if kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  [[ -s $dir/failures.txt ]] && found=1
  if [[ -n $found ]]; then
    local head
    head=$(head -1 "$dir/failures.txt" | sed -E 's/ run [0-9]+//; s/ \([0-9.]+ s\):.*//')
    printf '%.1f|%s|%s\n' "$(echo "$t1 - $t0" | bc)" "$head" "$(reason "$dir/failures.txt")"
  else
    local done_runs
    done_runs=$(grep -c . "$dir/outcomes.txt" 2>/dev/null || echo 0)
    printf -- '-|%s runs in %ss|\n' "$done_runs" "$lim"
  fi
}

# The first line of the first failed run's report that says what broke: a monitor's or a
# scenario's "Fatal:" line, a test's own message, or a peer's fatal line (its date cut off).
reason() {
  sed -n '/^  | /{s/^  | //;p}' "$1" | sed '/^\[  FAILED/q' |
    grep -v -E '(: Failure$|^Failed$|^\[|^info:|^Expected(:| equality)|^  Actual|^Which is|^Value of|^    Which|^  [a-zA-Z_.()]+$|^\.\.\.$)' |
    head -1 | sed -E 's/^Fatal: //; s/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:.]+ //' | cut -c1-150
}

# A short name for what caught the run: the test's own name for the conformance suite, else
# the rule a monitor or scenario names (the reason up to its first colon; a progress rule's
# up to its second, "progress: commit").
caught_by() {
  local col=$1 what=$2 why=$3
  if [[ $col == conformance || $col == rules ]]; then
    what=${what#Planted/RaftConformance.}
    echo "${what%%/*}"
  elif [[ $why == progress:\ *:* ]]; then
    why=${why#progress: }
    echo "progress: ${why%%:*} (${what#*.})"
  else
    echo "${why%%:*} (${what#*.})"
  fi
}

IFS=, read -r -a cols <<<"$columns"
echo "# planted bugs: seeds $seeds, conformance ${real_time:+in real time, }runs $runs, jobs $jobs on processors $cpus, limit ${limit}s (conformance ${climit}s), suite arguments: ${suite_args[*]:-(none)}"
echo "# folders: $out"
printf '%s' "| variant "
for c in "${cols[@]}"; do printf '| %s ' "$c"; done
echo "|"
details=()
for v in "${names[@]}"; do
  [[ $v =~ $variants ]] || continue
  printf '| %s ' "$v"
  for c in "${cols[@]}"; do
    if ! applies "$v" "$c"; then
      printf '| n/a '
      continue
    fi
    IFS='|' read -r secs what why < <(column "$v" "$c")
    if [[ $secs == - ]]; then
      printf '| not caught (%s) ' "$what"
    else
      printf '| %s s: %s ' "$secs" "$(caught_by "$c" "$what" "$why")"
      details+=("$v, $c: $what: $why")
    fi
  done
  echo "|"
done
echo
echo "# what each first failed run said"
printf '%s\n' "${details[@]}"
