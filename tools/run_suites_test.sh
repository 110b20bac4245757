#!/usr/bin/env bash
# Tests of run-suites.sh, the main job, on a copy of it in a scratch tree whose set-up and build
# steps are stand-ins: the build step leaves the suite programs that each case asks for (each
# a script that notes its arguments and exits with the status the case gives it). The job
# must run every suite with each Raft, and fail when a suite fails or was not built.
# Usage: tools/run_suites_test.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/run_suites_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

# run_case NAME WANT_STATUS RSM KV: RSM and KV are each "missing" or the exit status of that
# suite's stand-in. Sets $out to the job's output and $runs to the stand-ins' notes.
run_case() {
  local name=$1 want=$2 rsm=$3 kv=$4
  local t="$scratch/$name"
  mkdir -p "$t/tools"
  cp "$top/run-suites.sh" "$t/"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$t/tools/setup.sh"
  cat >"$t/tools/build.sh" <<BUILD
#!/usr/bin/env bash
# Stand-in build: DIR [options...]; leaves the suites this case has.
dir=\$1
suite() {  # PATH STATUS
  mkdir -p "\$(dirname "\$1")"
  printf '#!/usr/bin/env bash\necho "\$(basename "\$0") \$*" >>"$t/runs"\nexit %s\n' "\$2" >"\$1"
  chmod +x "\$1"
}
[[ "$rsm" == missing ]] || suite "\$dir/kvraft1/rsm/rsm-suite" "$rsm"
[[ "$kv" == missing ]] || suite "\$dir/kvraft1/kv-suite" "$kv"
BUILD
  chmod +x "$t/tools/setup.sh" "$t/tools/build.sh"
  out=$("$t/run-suites.sh" --gtest_filter=X 2>&1)
  local got=$?
  runs=$(cat "$t/runs" 2>/dev/null)
  if [[ ($want == 0 && $got != 0) || ($want != 0 && $got == 0) ]]; then
    echo "FAIL $name: exit status $got, want $( [[ $want == 0 ]] && echo 0 || echo non-zero )"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

expect() {  # NAME DESCRIPTION CONDITION...
  local name=$1 what=$2
  shift 2
  if ! "$@"; then
    echo "FAIL $name: $what"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

has() { grep -qF -- "$1" <<<"$2"; }

run_case all-pass 0 0 0
want_runs=$'rsm-suite --gtest_filter=X\nkv-suite --gtest_filter=X\nrsm-suite --raft-state-machine --gtest_filter=X\nkv-suite --raft-state-machine --gtest_filter=X'
expect all-pass "each suite runs with each Raft, in order, with the extra arguments" [ "$runs" == "$want_runs" ]

run_case one-fails 1 0 1
expect one-fails "the other runs still happen" [ "$(wc -l <<<"$runs")" -eq 4 ]

run_case kv-missing 1 0 missing
expect kv-missing "the missing program is named" has "kv-suite" "$(grep -i 'not built' <<<"$out")"
expect kv-missing "the built suite still runs with each Raft" [ "$(grep -c rsm-suite <<<"$runs")" -eq 2 ]

run_case none-built 1 missing missing

if [[ $failures -gt 0 ]]; then
  echo "run_suites_test: $failures failure(s)"
  exit 1
fi
echo "run_suites_test: passed"
