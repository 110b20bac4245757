#!/usr/bin/env bash
# Tests of the planted patches and their tools, each on a scratch copy of the peers' folders
# and of planted/: the series applies exactly and leaves formatted C++; an edit of a peer that
# breaks a patch names the patch, the file and the hunk; planted/refresh.sh follows an edit
# that only moves lines, and stops at one that breaks a patch until the copy is mended by
# hand, then goes on with --continue; another build's patches given by name (raft1/variants)
# apply, fail and refresh alike.
# Usage: planted/patches_test.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/planted_patches_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cf=${CLANG_FORMAT:-clang-format-14}
failures=0
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# A copy of what the tools read, at $scratch/$1.
tree() {
  local t=$scratch/$1
  mkdir -p "$t"
  mkdir -p "$t/kvraft1"
  cp -a "$top/planted" "$top/raft1" "$top/raft-state-machine1" "$top/.clang-format" "$t/"
  cp "$top/kvraft1"/*.cc "$top/kvraft1"/*.h "$t/kvraft1/"
  echo "$t"
}

first_patch=$(grep -v -e '^#' -e '^[[:space:]]*$' "$top/planted/patches/series" | head -1)
first=$top/planted/patches/$first_patch.patch
# The file of the first patch's first hunk, and that hunk's first context and removed lines.
first_file=$(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$first" | head -1)
hunk=$(awk '/^@@/{ n++ } n == 1 && !/^@@/ { print } n > 1 { exit }' "$first")
context=$(grep '^ .*[^[:space:]]' <<<"$hunk" | head -1 | cut -c2-)
removed=$(grep '^-' <<<"$hunk" | head -1 | cut -c2-)
added=$(grep '^+' <<<"$hunk" | head -1 | cut -c2-)
[[ -n $first_file && -n $context && -n $removed && -n $added ]] ||
  { echo "FAIL the first patch's first hunk has no context, removed and added line: $first"; exit 1; }

# Replaces the one line of file $1 that is $2 with $3 (exit 1 unless exactly one is).
replace_line() {
  python3 - "$@" <<'PY'
import sys
path, old, new = sys.argv[1:4]
lines = open(path).read().split("\n")
hits = [i for i, l in enumerate(lines) if l == old]
if len(hits) != 1:
    sys.exit(1)
lines[hits[0]] = new
open(path, "w").write("\n".join(lines))
PY
}

# 1. The series applies exactly, and every copy is formatted as .clang-format says.
t=$(tree clean)
if ! "$t/planted/apply.sh" "$t" "$scratch/clean-out" >"$scratch/clean.log" 2>&1; then
  fail "the series does not apply to the sources as they are:"
  sed 's/^/    /' "$scratch/clean.log"
else
  (cd "$scratch/clean-out" && find . -type f | sort) >"$scratch/clean.files"
  [[ -s $scratch/clean.files ]] || fail "the series wrote no copies"
  while read -r f; do
    "$cf" --style="file:$top/.clang-format" --dry-run -Werror "$scratch/clean-out/$f" >/dev/null 2>&1 ||
      fail "the copy of $f is not formatted as .clang-format says"
  done <"$scratch/clean.files"
fi

# 2. An edit of a line the first patch needs: apply.sh fails and names the patch, file, hunk.
t=$(tree broken)
if ! replace_line "$t/$first_file" "$context" "$context  // edited"; then
  fail "no single line of $first_file is the first hunk's context line: $context"
elif "$t/planted/apply.sh" "$t" "$scratch/broken-out" >"$scratch/broken.log" 2>&1; then
  fail "apply.sh succeeded on an edit that breaks the first hunk of $first_patch"
else
  for want in "planted/patches/$first_patch.patch" "$first_file: Hunk #1 FAILED" "planted/refresh.sh"; do
    grep -qF -- "$want" "$scratch/broken.log" || fail "apply.sh's failure does not say \"$want\""
  done
  [[ -e $scratch/broken-out ]] && fail "apply.sh wrote copies although a patch failed"
fi

# 3. An edit that moves lines: refresh rewrites the patches of that file, which then apply
# exactly and give the copies as before with the new line; a second refresh changes nothing.
t=$(tree moved)
sed -i '1a // A line that moves every hunk below it.' "$t/$first_file"
if ! "$t/planted/refresh.sh" >"$scratch/moved.log" 2>&1; then
  fail "refresh failed on an edit that only moves lines:"
  sed 's/^/    /' "$scratch/moved.log"
elif ! grep -q 'wrote planted/patches/' "$scratch/moved.log"; then
  fail "refresh rewrote no patch after lines of $first_file moved"
elif ! "$t/planted/apply.sh" "$t" "$scratch/moved-out" >"$scratch/moved-apply.log" 2>&1; then
  fail "the refreshed series does not apply:"
  sed 's/^/    /' "$scratch/moved-apply.log"
else
  sed -i '1a // A line that moves every hunk below it.' "$scratch/clean-out/$first_file"
  diff -r "$scratch/clean-out" "$scratch/moved-out" >/dev/null ||
    fail "the refreshed series gives other copies than the series did"
  "$t/planted/refresh.sh" | grep -q '0 rewritten' || fail "a second refresh rewrote patches"
fi

# 4. An edit of a line the first patch replaces: refresh stops and names it; once the copy
# in its work folder carries the fault, --continue writes the rest, and the series applies.
t=$(tree conflict)
replace_line "$t/$first_file" "$removed" "$removed  // edited"
if "$t/planted/refresh.sh" >"$scratch/conflict.log" 2>&1; then
  fail "refresh succeeded on an edit of a line that $first_patch replaces"
else
  grep -qF "planted/patches/$first_patch.patch does not apply" "$scratch/conflict.log" ||
    fail "refresh's stop does not name $first_patch"
  work=$(sed -n 's|.*planted/refresh.sh --continue \(.*\)$|\1|p' "$scratch/conflict.log")
  if [[ ! -d $work ]]; then
    fail "refresh's stop names no work folder"
  elif ! replace_line "$work/after/$first_file" "$removed  // edited" "$added  // edited"; then
    fail "the work folder's copy of $first_file does not hold the edited line"
  elif ! "$t/planted/refresh.sh" --continue "$work" >"$scratch/continue.log" 2>&1; then
    fail "refresh --continue failed:"
    sed 's/^/    /' "$scratch/continue.log"
  elif ! "$t/planted/apply.sh" "$t" "$scratch/conflict-out" >/dev/null 2>&1; then
    fail "the series does not apply after refresh --continue"
  else
    grep -qF "// edited" "$scratch/conflict-out/$first_file" ||
      fail "the copy lost the edited line"
    [[ -d $work ]] && fail "refresh left its work folder after finishing"
  fi
  rm -rf "$work"
fi

# 5. Another build's patches given by name (raft1/variants): each applies alone and leaves
# formatted C++; an edit that breaks its first hunk names that patch and the command that
# refreshes it; after an edit that moves lines, that command rewrites it and no other patch.
for variant in "$top"/raft1/variants/*.patch; do
  rel=raft1/variants/$(basename "$variant")
  name=$(basename "$variant" .patch)
  file=$(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$variant" | head -1)
  line=$(awk '/^@@/{ n++ } n == 1 && /^ .*[^[:space:]]/ { print substr($0, 2); exit }' "$variant")
  t=$(tree "variant-$name")
  if ! "$t/planted/apply.sh" "$t" "$scratch/$name-out" "$t/$rel" >"$scratch/$name.log" 2>&1; then
    fail "$rel does not apply to the sources as they are:"
    sed 's/^/    /' "$scratch/$name.log"
    continue
  fi
  [[ $(cd "$scratch/$name-out" && find . -type f) == "./$file" ]] || fail "$rel wrote other copies than $file"
  "$cf" --style="file:$top/.clang-format" --dry-run -Werror "$scratch/$name-out/$file" >/dev/null 2>&1 ||
    fail "the copy of $file that $rel gives is not formatted as .clang-format says"
  cp "$t/$file" "$scratch/$name.orig"
  if ! replace_line "$t/$file" "$line" "$line  // edited"; then
    fail "no single line of $file is the first hunk's context line of $rel: $line"
  elif "$t/planted/apply.sh" "$t" "$scratch/$name-broken" "$t/$rel" >"$scratch/$name-broken.log" 2>&1; then
    fail "apply.sh succeeded on an edit that breaks the first hunk of $rel"
  else
    for want in "$rel no longer applies" "$file: Hunk #1 FAILED" "planted/refresh.sh $rel"; do
      grep -qF -- "$want" "$scratch/$name-broken.log" || fail "apply.sh's failure for $rel does not say \"$want\""
    done
  fi
  cp "$scratch/$name.orig" "$t/$file"
  sed -i '1a // A line that moves every hunk below it.' "$t/$file"
  if ! (cd "$t" && planted/refresh.sh "$rel") >"$scratch/$name-refresh.log" 2>&1; then
    fail "refresh $rel failed on an edit that only moves lines:"
    sed 's/^/    /' "$scratch/$name-refresh.log"
  else
    changed=$(cd "$t" && find planted raft1 -name '*.patch' | sort | while read -r f; do
      cmp -s "$t/$f" "$top/$f" || echo "$f"
    done)
    [[ $changed == "$rel" ]] || fail "refresh $rel rewrote \"$changed\", not $rel alone"
  fi
done

if [[ $failures -gt 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "planted patches: 5 checks passed"
