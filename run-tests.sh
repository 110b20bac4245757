#!/usr/bin/env bash
# The test command: builds three trees and runs, through one CTest invocation, every unit test,
# the suite runs, the 60-second fuzz run, and the same tests under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer and leak checking. Trees (tools/trees.sh):
#   build/gcc    GCC 12, -Werror: unit tests, the formatting check, rsm-suite and a kv-suite
#                selection with both Rafts, and both suites in --sim over seeds 1-3 with both
#                Rafts plus the determinism check (label sim)
#   build/tsan   Clang 14, ThreadSanitizer, -Wthread-safety -Werror: unit tests, rsm-suite and
#                the kv-suite selection
#   build/asan   Clang 14, AddressSanitizer + UBSan + LeakSanitizer, -Wthread-safety -Werror,
#                with the benchmarks and the decoder fuzz target: unit tests, rsm-suite and the
#                fuzz run
# Every sanitizer report, even one from a child process whose exit status a test ignored,
# fails the run: reports go to files in build/sanitizer-reports, printed after CTest's summary.
# Extra arguments go to CTest.
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/tools/trees.sh"
"$top/tools/setup.sh" --for-tests || exit 1
root="$top/build"
for tree in gcc tsan asan; do
  mapfile -t opts < <(tree_options "$tree")
  "$top/tools/build.sh" "$root/$tree" "${opts[@]}" || exit 1
done

reports="$root/sanitizer-reports"
rm -rf "$reports"
sanitizer_reports_to "$reports"

# One CTest run over the three trees. Most of the tests' time is spent waiting on real-time
# timers (elections, the suites' phases), so three tests share two processors well; on larger
# machines, one test for every two processors.
n=$(nproc)
jobs=$((n > 6 ? n / 2 : 3))
cat > "$root/CTestTestfile.cmake" <<CT
subdirs("gcc")
subdirs("tsan")
subdirs("asan")
CT
status=0
(cd "$root" && ctest --output-on-failure -j "$jobs" \
  -E '^asan\.kv-suite|^(tsan|asan)\.kv_browser_test$' "$@") || status=1
check_sanitizer_reports "$reports" || status=1
exit $status
