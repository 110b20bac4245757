#!/usr/bin/env bash
# The test command: builds every tree (GCC with -Werror; Clang for the fuzzer) and runs, through
# one CTest invocation, every unit test, the short suite runs and the 60-second fuzz run.
# Its output ends with CTest's summary line.
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh" --with-browser || exit 1
root="$top/build"
"$top/tools/build.sh" "$root/gcc" -DLAB_TEST_PREFIX= || exit 1
"$top/tools/build.sh" "$root/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DLAB_FUZZ=ON -DLAB_TEST_PREFIX=fuzz. \
  -- raftapi_fuzz || exit 1

# One CTest run over the trees: the fuzz tree contributes only its fuzz test.
cat > "$root/CTestTestfile.cmake" <<CT
subdirs("gcc")
subdirs("fuzz/raftapi")
CT
cd "$root" && ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) / 2 : 2 ))" "$@"
