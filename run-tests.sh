#!/usr/bin/env bash
# The test command: builds every tree and runs, through one CTest invocation, every unit test,
# the suite runs, the 60-second fuzz run, and the same tests under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer and leak checking. Trees:
#   build/gcc    GCC 12, -Werror: unit tests, the formatting check, rsm-suite and a kv-suite
#                selection with both Rafts, and both suites in --sim over seeds 1-3 with both
#                Rafts plus the determinism check (label sim)
#   build/fuzz   Clang 14 with -Wthread-safety -Werror, the whole tree; the decoder fuzz run
#   build/tsan   ThreadSanitizer: unit tests, rsm-suite and the kv-suite selection
#   build/asan   AddressSanitizer + UBSan + LeakSanitizer: unit tests and rsm-suite
# Its output ends with CTest's summary line. Extra arguments go to CTest.
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh" --with-browser || exit 1
root="$top/build"
"$top/tools/build.sh" "$root/gcc" -DLAB_TEST_PREFIX= || exit 1
"$top/tools/build.sh" "$root/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DLAB_FUZZ=ON -DLAB_TEST_PREFIX=fuzz. || exit 1
"$top/tools/build.sh" "$root/tsan" -DCMAKE_CXX_COMPILER=clang++ -DLAB_SANITIZE=thread -DLAB_TEST_PREFIX=tsan. || exit 1
"$top/tools/build.sh" "$root/asan" -DCMAKE_CXX_COMPILER=clang++ -DLAB_SANITIZE=address -DLAB_TEST_PREFIX=asan. || exit 1

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One CTest run over the trees: the fuzz tree contributes only its fuzz run.
cat > "$root/CTestTestfile.cmake" <<CT
subdirs("gcc")
subdirs("fuzz/raftapi")
subdirs("tsan")
subdirs("asan")
CT
cd "$root" && ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) / 2 : 2 ))" \
  -E '^asan\.kv-suite|^(tsan|asan)\.kv_browser_test$' "$@"
