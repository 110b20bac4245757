#!/usr/bin/env bash
# The main job: builds the system and runs both suites, rsm-suite and kv-suite, first with the
# lock-based Raft and then with the event-driven one (--raft-state-machine). It passes only
# when all four runs ran and passed: a suite that failed or was not built fails the job.
# Extra arguments go to every suite run (for instance --gtest_filter=*Basic*).
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh" || exit 1
build="$top/build/release"
"$top/tools/build.sh" "$build" || exit 1

declare -A program=([rsm-suite]="$build/kvraft1/rsm/rsm-suite" [kv-suite]="$build/kvraft1/kv-suite")
status=0
passed=0
runs=0
for impl in "" "--raft-state-machine"; do
  for suite in rsm-suite kv-suite; do
    runs=$((runs + 1))
    bin=${program[$suite]}
    if [[ ! -x "$bin" ]]; then
      echo "=== $suite was not built ($bin is missing): FAILED"
      status=1
      continue
    fi
    echo "=== $suite ${impl:-(lock-based Raft)}"
    if "$bin" $impl "$@"; then
      passed=$((passed + 1))
    else
      status=1
    fi
  done
done
echo "=== $passed of $runs suite runs passed"
exit $status
