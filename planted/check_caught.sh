#!/usr/bin/env bash
# Checks that each planted bug is still caught where planted/caught.txt says, and by the rule
# it names: a future change to a test, a monitor or a scenario that loses this finding power
# fails here. Each row is run once (a simulated row tries its seeds in order until one fails);
# six rows run at once.
#
# Usage: planted/check_caught.sh TABLE CONFORMANCE KV_SUITE RSM_SUITE
set -uo pipefail
table=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/planted-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The name GoogleTest gives a variant's instantiation: camel case of its name.
camel() { echo "$1" | sed -E 's/(^|-)([a-z0-9])/\U\2/g'; }

# Runs row $1 (its fields in $2...) with the programs of the associative array "program";
# writes its verdict to $work/ROW.verdict.
check_row() {
  local row=$1 variant=$2 where=$3 filter=$4 seeds=$5 expect=$6
  local out=$work/$row.out verdict=$work/$row.verdict
  local failed=
  # A conformance row runs its test, a suite row its scenario, of the variant.
  local args
  if [[ $where == conformance ]]; then
    args=(--gtest_filter="Planted/RaftConformance.$filter/$(camel "$variant")")
  else
    args=(--raft="$variant" --gtest_filter="$filter")
  fi
  if [[ -z $seeds ]]; then
    VIS_ENABLE=never "${program[$where]}" "${args[@]}" >"$out" 2>&1 || failed=1
    seeds=-
  else
    local first=${seeds%-*} last=${seeds#*-} s
    for ((s = first; s <= last; s++)); do
      # The seeds of caught.txt were found under the random scheduler; a seed names a run only
      # together with its scheduler.
      VIS_ENABLE=never "${program[$where]}" "${args[@]}" --sim --sim-scheduler=random --seed="$s" \
        >"$out" 2>&1 || { failed=1; seeds=$s; break; }
    done
  fi
  if [[ -z $failed ]]; then
    echo "FAIL $variant: $where $filter (seeds $seeds) passed; it used to fail with \"$expect\"" >"$verdict"
  elif ! grep -qF -- "$expect" "$out"; then
    echo "FAIL $variant: $where $filter (seed $seeds) failed, but no line says \"$expect\":" >"$verdict"
    grep -E 'Fatal|Failure|FAILED|^[0-9]{4}/' "$out" | head -5 | sed 's/^/    /' >>"$verdict"
  else
    echo "ok   $variant: $where $filter (seed $seeds): $expect" >"$verdict"
  fi
}
export -f check_row camel
export work
export P_CONFORMANCE=$2 P_KV=$3 P_RSM=$4

rows=0
while IFS='|' read -r variant where filter seeds expect; do
  [[ -z $variant || $variant == \#* ]] && continue
  rows=$((rows + 1))
  printf '%s\0' "$rows" "$variant" "$where" "$filter" "$seeds" "$expect"
done <"$table" | xargs -0 -n 6 -P 6 bash -c '
  declare -A program=([conformance]=$P_CONFORMANCE [kv]=$P_KV [rsm]=$P_RSM)
  check_row "$@"' _

status=0
n=0
for v in $(ls "$work"/*.verdict 2>/dev/null | sort -V); do
  cat "$v"
  n=$((n + 1))
  grep -q '^FAIL' "$v" && status=1
done
if [[ $n -eq 0 ]]; then
  echo "check_caught: no rows in $table"
  status=1
fi
exit $status
