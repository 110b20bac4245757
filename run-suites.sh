#!/usr/bin/env bash
# The main job: builds the system and runs both suites, kv-suite and rsm-suite, first with the
# lock-based Raft and then with the event-driven one (--raft-state-machine).
# Extra arguments go to every suite run (for instance --gtest_filter=*Basic*).
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh" || exit 1
build="$top/build/release"
"$top/tools/build.sh" "$build" || exit 1

status=0
ran=0
for impl in "" "--raft-state-machine"; do
  for suite in rsm-suite kv-suite; do
    bin=$(find "$build" -name "$suite" -type f -perm -u+x | head -1)
    if [[ -z "$bin" ]]; then
      echo "=== $suite is not built yet; skipping it"
      continue
    fi
    echo "=== $suite ${impl:-(lock-based Raft)}"
    ran=$((ran + 1))
    "$bin" $impl "$@" || status=1
  done
done
if [[ $ran -eq 0 ]]; then
  echo "=== no suite exists yet; ran the unit tests instead"
  (cd "$build" && ctest --output-on-failure -L unit) || status=1
fi
exit $status
