# The build trees of the test command (run-tests.sh) and of tools/sanitize.sh, sourced by both:
# one name, one folder (build/NAME) and one configuration per tree, so that the two scripts
# build and reuse the same trees; and the sanitizers' reports, which go to files in a folder
# that is read after the tests, so that a report counts even when it comes from a child
# process whose exit status a test ignores.
#
#   gcc    GCC 12: unit tests, the formatting check, the suites and the Raft conformance
#          bench on simulated time
#   tsan   Clang 14, ThreadSanitizer; Clang's -Wthread-safety -Werror (every Clang tree); the
#          only tree of the three with the real-time runs of the bench and the suites
#          (LAB_REAL_TIME_RUNS), since the sanitizer finds races among real threads alone
#   asan   Clang 14, AddressSanitizer + UndefinedBehaviorSanitizer + leak checking, the bench
#          and rsm-suite on simulated time; also the decoder's fuzz target and the benchmarks
#          (compiled, not run)
#   tsa    Clang 14 without a sanitizer: the thread-safety analysis alone (tools/sanitize.sh)

# The CMake options of tree $1, one per line (tools/build.sh adds -DLAB_WERROR=ON).
tree_options() {
  case "$1" in
    gcc) printf '%s\n' -DLAB_TEST_PREFIX= -DLAB_REAL_TIME_RUNS=OFF ;;
    tsan) printf '%s\n' -DCMAKE_CXX_COMPILER=clang++ -DLAB_SANITIZE=thread -DLAB_TEST_PREFIX=tsan. -DLAB_REAL_TIME_RUNS=ON ;;
    asan)
      printf '%s\n' -DCMAKE_CXX_COMPILER=clang++ -DLAB_SANITIZE=address -DLAB_FUZZ=ON -DLAB_TEST_PREFIX=asan. \
        -DLAB_REAL_TIME_RUNS=OFF
      ;;
    tsa) printf '%s\n' -DCMAKE_CXX_COMPILER=clang++ -DLAB_SANITIZE= -DLAB_TEST_PREFIX=tsa. ;;
    *)
      echo "trees: no tree named $1" >&2
      return 1
      ;;
  esac
}

# Sends every sanitizer's reports of the processes started from here on to files in folder $1
# (created), one per process that reported: report.EXE.PID. (One runtime may read several of
# these variables, so they all name the same files.)
sanitizer_reports_to() {
  mkdir -p "$1"
  local to="log_path=$1/report"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $to log_exe_name=1"
  export ASAN_OPTIONS="detect_leaks=1:$to:log_exe_name=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:$to:log_exe_name=1"
  export LSAN_OPTIONS="$to:log_exe_name=1"
}

# Prints every report in folder $1 and a count; fails if there is any. A file that holds
# nothing but LeakSanitizer's notice that a thread ending at the process's exit could not be
# stopped ("Running thread N was not suspended. False leaks are possible.") is no report, and is
# named in a note; a leak found in that process adds lines of its own, and the file counts.
check_sanitizer_reports() {
  local found=()
  local f
  local notice='^==[^=]*==[0-9]+==Running thread [0-9]+ was not suspended\. False leaks are possible\.$'
  for f in "$1"/*; do
    [[ -f "$f" ]] || continue
    if ! grep -Evq -e "$notice" -e '^$' "$f"; then
      echo "note: LeakSanitizer could not stop a thread that was ending, no report: $f"
      continue
    fi
    found+=("$f")
  done
  [[ ${#found[@]} -eq 0 ]] && return 0
  for f in "${found[@]}"; do
    echo "=== sanitizer report $f"
    cat "$f"
  done
  echo "${#found[@]} sanitizer report(s), kept in $1: FAILED"
  return 1
}
