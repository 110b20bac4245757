#!/usr/bin/env bash
# The sanitizer reports of the test command and tools/sanitize.sh (tools/trees.sh): a report
# made in a child process whose exit status its parent ignores must land in the report folder
# and fail the check, printed; a clean run must leave the folder empty and pass it.
# Usage: tools/sanitizer_reports_test.sh PROBE thread|address   (PROBE: sanitizer_probe)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/trees.sh"
probe=$1
case "$2" in
  thread) faults=(race) ;;
  address) faults=(leak overflow) ;;
  *)
    echo "usage: $0 PROBE thread|address" >&2
    exit 2
    ;;
esac
scratch=$(mktemp -d /tmp/sanitizer_reports_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

for fault in none "${faults[@]}"; do
  folder="$scratch/$fault"
  (
    sanitizer_reports_to "$folder"
    "$probe" "$fault"
  ) || fail "$fault: the probe itself failed (it ignores its child's status)"
  out=$(check_sanitizer_reports "$folder")
  checked=$?
  if [[ $fault == none ]]; then
    [[ $checked -eq 0 && -z "$out" ]] || fail "none: a clean run was reported: $out"
    continue
  fi
  [[ $checked -ne 0 ]] || fail "$fault: the report of the child was not found in $folder"
  grep -q "Sanitizer" <<<"$out" || fail "$fault: the report is not printed: $out"
  grep -q "sanitizer_probe" <<<"$(ls "$folder")" || fail "$fault: the report file does not name the program"
done

# LeakSanitizer's notice that a thread which was ending at exit could not be stopped is no
# report; a file holding it beside a real report still is one.
notice='==prog==718==Running thread 674 was not suspended. False leaks are possible.'
mkdir -p "$scratch/notice" "$scratch/notice-and-leak"
printf '%s\n' "$notice" >"$scratch/notice/report.prog.717"
printf '%s\n%s\n' "$notice" '==prog==719==ERROR: LeakSanitizer: detected memory leaks' \
  >"$scratch/notice-and-leak/report.prog.719"
out=$(check_sanitizer_reports "$scratch/notice")
[[ $? -eq 0 ]] && ! grep -q FAILED <<<"$out" ||
  fail "notice: LeakSanitizer's notice alone was counted as a report: $out"
out=$(check_sanitizer_reports "$scratch/notice-and-leak")
[[ $? -ne 0 ]] || fail "notice and leak: a report beside the notice was not counted"

if [[ $failures -gt 0 ]]; then
  echo "sanitizer_reports_test: $failures failure(s)"
  exit 1
fi
echo "sanitizer_reports_test: passed (${faults[*]})"
