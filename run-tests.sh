#!/usr/bin/env bash
# The test command: builds three trees and runs, through one CTest invocation, every unit test,
# the suite runs, the 60-second fuzz run, and the same tests under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer and leak checking. Trees (tools/trees.sh):
#   build/gcc    GCC 12, -Werror: unit tests, the formatting check, the Raft conformance bench
#                and both suites on simulated time (label sim), with both Rafts, plus the
#                determinism checks
#   build/tsan   Clang 14, ThreadSanitizer, -Wthread-safety -Werror: unit tests, and the
#                real-time runs: the conformance bench, rsm-suite and the kv-suite selection
#   build/asan   Clang 14, AddressSanitizer + UBSan + LeakSanitizer, -Wthread-safety -Werror,
#                with the benchmarks and the decoder fuzz target: unit tests, the bench and
#                rsm-suite on simulated time, and the fuzz run
# (docs/test-command.md says why the real-time runs are in the ThreadSanitizer tree alone.)
# Every sanitizer report, even one from a child process whose exit status a test ignored,
# fails the run: reports go to files in build/sanitizer-reports, printed after CTest's summary.
# Extra arguments go to CTest.
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/tools/trees.sh"
root="$top/build"
started=$SECONDS

# The phases' wall times, printed as a table at the end (also after a failed phase).
phases=()
phase_start=$SECONDS
phase_done() {
  phases+=("$1 $((SECONDS - phase_start))")
  phase_start=$SECONDS
}
print_phases() {
  echo
  echo "run-tests: wall time of each phase (seconds, $(nproc) processors)"
  local p
  for p in "${phases[@]}"; do printf '  %-14s %6s\n' ${p}; done
  printf '  %-14s %6s\n' total $((SECONDS - started))
}
trap print_phases EXIT

"$top/tools/setup.sh" --for-tests || exit 1
phase_done setup
for tree in gcc tsan asan; do
  mapfile -t opts < <(tree_options "$tree")
  "$top/tools/build.sh" "$root/$tree" "${opts[@]}" || exit 1
  phase_done "build/$tree"
done

reports="$root/sanitizer-reports"
rm -rf "$reports"
sanitizer_reports_to "$reports"

# One CTest run over the three trees. The seven longest runs (the real-time runs in build/tsan
# and the Slurm cluster test) wait on timers nearly all the time, and start first (their COST):
# a test for each processor, and six more for them.
n=$(nproc)
jobs=$((n + 6))
cat > "$root/CTestTestfile.cmake" <<CT
subdirs("gcc")
subdirs("tsan")
subdirs("asan")
CT
status=0
log="$root/ctest.log"
(cd "$root" && ctest --output-on-failure -j "$jobs" -E '^(tsan|asan)\.kv_browser_test$' "$@") 2>&1 |
  tee "$log"
[[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
check_sanitizer_reports "$reports" || status=1
phase_done ctest

# The slowest tests of this run, from CTest's lines "N/M Test #K: NAME ....   Passed  S sec".
echo
echo "run-tests: the slowest tests (seconds)"
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+.* ([0-9.]+) sec$/\2 \1/p' "$log" |
  sort -rn | head -10 | awk '{ printf "  %7.1f %s\n", $1, $2 }'
exit $status
