#!/usr/bin/env bash
# One sanitizer run in one command: configures the tree with Clang, builds everything that
# compiles, and runs the tests through CTest. The trees are the test command's own
# (tools/trees.sh), so either script reuses what the other built.
#
# Usage: tools/sanitize.sh thread|address|tsa [ctest args...]
#   thread   build/tsan: ThreadSanitizer
#   address  build/asan: AddressSanitizer with UndefinedBehaviorSanitizer and leak checking
#   tsa      build/tsa: Clang's thread-safety analysis as errors (-Wthread-safety -Werror)
#            without a sanitizer, then the tests
# Without a test selection among the ctest arguments (-L, -LE, -R, -E, -I) the unit tests run
# (-L unit). The run fails when the build fails, a test fails, or a sanitizer wrote any report,
# even one from a child process whose exit status a test swallowed. Tests whose executables did
# not build are named and left out.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/trees.sh"

usage() {
  echo "usage: $0 thread|address|tsa [ctest args...]" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
kind=$1
shift

case "$kind" in
  thread) tree=tsan ;;
  address) tree=asan ;;
  tsa) tree=tsa ;;
  *) usage ;;
esac
dir="$top/build/$tree"
reports="$dir/sanitizer-reports"
mapfile -t opts < <(tree_options "$tree")
opts+=(-DLAB_WERROR=ON)

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

status=0
t0=$(now)
mkdir -p "$dir"
if ! cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  echo "sanitize $kind: configuration failed" >&2
  exit 1
fi
# -k 0: build all that compiles, so that one package mid-edit does not hide the others' results.
if ! ninja -C "$dir" -k 0; then
  echo "sanitize $kind: the build failed (see above); running the tests that were built"
  status=1
fi
build_time=$(seconds_since "$t0")

select=()
for a in "$@"; do
  case "$a" in
    -L | -LE | -R | -E | -I | --label-regex* | --label-exclude* | --tests-regex* | --exclude-regex*)
      select=(x)
      ;;
  esac
done
ctest_args=(--output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) / 2 : 2 ))")
if [[ ${#select[@]} -eq 0 ]]; then
  ctest_args+=(-L unit)
fi
ctest_args+=("$@")

# Registered tests whose executable is missing: name them and leave them out of the run.
missing=()
while read -r name; do
  missing+=("$name")
done < <(cd "$dir" && ctest -N -V "${ctest_args[@]}" 2>/dev/null | awk '
  /^[0-9]+: Test command: / { exe[$1] = $4 }
  /^ *Test +#[0-9]+: / { n = $2; sub("#", "", n); if (!(n in exe)) next;
                         if (system("test -x \"" exe[n] "\"") != 0) print $3 }')
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "sanitize $kind: not built, so not run: ${missing[*]}"
  regex=$(printf '%s\n' "${missing[@]}" | sed 's/[].[^$*+?(){}|\\]/\\&/g' | paste -sd'|')
  ctest_args+=(-E "^($regex)\$")
fi

rm -rf "$reports"
sanitizer_reports_to "$reports"
t1=$(now)
(cd "$dir" && ctest "${ctest_args[@]}") || status=1
test_time=$(seconds_since "$t1")
check_sanitizer_reports "$reports" || status=1

echo "sanitize $kind: build ${build_time} s, ctest wall time ${test_time} s, $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
exit $status
