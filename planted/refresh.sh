#!/usr/bin/env bash
# Regenerates every patch of planted/patches/series against the peers' sources as they are
# now: applies the patches in order to a copy of the peers' folders, each where its lines moved
# to (and, if need be, with two lines of its context changed), formats what each one changed
# as .clang-format says, and writes each patch again as the difference it makes to the copy
# that the patches before it left. A patch's first lines, up to its first "--- ", are its
# description and are kept.
#
# When a patch does not apply even so (the peer's lines it edits changed), or a name of the
# series has no patch yet (a new bug), it stops and leaves its work folder: edit the copy
# there until it carries that patch's fault (the patches before it are applied, the hunks that
# failed are in FILE.rej), then go on with --continue.
#
# Usage: planted/refresh.sh [--continue DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
patches=$here/patches
cf=${CLANG_FORMAT:-clang-format-14}
# The folders whose sources the patches may edit: the two peers', and the clerk's (kvraft1/,
# its own files only).
peers=(raft1 raft-state-machine1 kvraft1)

mapfile -t series < <(grep -v -e '^#' -e '^[[:space:]]*$' "$patches/series")

# The work folder: before/ holds the sources with the patches before the current one applied,
# after/ the same with the current one too, next the current patch's place in the series.
if [[ ${1:-} == --continue ]]; then
  dir=${2:?usage: planted/refresh.sh --continue DIR}
  [[ -f $dir/next ]] || { echo "refresh: $dir is not a work folder of planted/refresh.sh" >&2; exit 2; }
  k=$(cat "$dir/next")
  resume=1
else
  [[ $# -eq 0 ]] || { echo "usage: planted/refresh.sh [--continue DIR]" >&2; exit 2; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/planted-refresh.XXXXXX")
  for p in "${peers[@]}"; do
    mkdir -p "$dir/before/$p"
    cp "$top/$p"/*.cc "$top/$p"/*.h "$dir/before/$p/"
  done
  cp -a "$dir/before" "$dir/after"
  # clang-format finds the style in a folder above the file it formats.
  cp "$top/.clang-format" "$dir/"
  k=0
  resume=
fi
changed=0

# Stops, leaving the work folder for an edit by hand.
stop() {
  echo "$1" >&2
  echo "$k" >"$dir/next"
  echo "Edit the copies under $dir/after until they carry this fault (the patches before it are" >&2
  echo "applied there), then go on: planted/refresh.sh --continue $dir" >&2
  exit 1
}

# The files of after/ that differ from before/, by their path from the top of the tree.
differing() {
  (cd "$dir/after" && find "${peers[@]}" -type f \( -name '*.cc' -o -name '*.h' \)) | sort | while read -r f; do
    cmp -s "$dir/before/$f" "$dir/after/$f" || echo "$f"
  done
}

# Writes patch $k from the difference between before/ and after/, then makes after/ the next
# patch's before/.
save() {
  local name=${series[$k]} file=$patches/${series[$k]}.patch new=$dir/patch
  find "$dir/after" \( -name '*.rej' -o -name '*.orig' \) -delete
  mapfile -t touched < <(differing)
  [[ ${#touched[@]} -gt 0 ]] || stop "refresh: $name changes nothing in the peers' sources"
  (cd "$dir/after" && "$cf" -i "${touched[@]}")
  if [[ -f $file ]]; then
    sed '/^--- /,$d' "$file" >"$new"
  else
    printf '%s: (say here what the fault breaks, and where)\n\n' "$name" >"$new"
  fi
  for f in "${touched[@]}"; do
    diff -u --label "a/$f" --label "b/$f" "$dir/before/$f" "$dir/after/$f" >>"$new" || true
  done
  if ! cmp -s "$new" "$file"; then
    cp "$new" "$file"
    changed=$((changed + 1))
    echo "refresh: wrote planted/patches/$name.patch"
  fi
  rm -rf "$dir/before"
  cp -a "$dir/after" "$dir/before"
}

if [[ -n $resume ]]; then
  save
  k=$((k + 1))
fi
for (( ; k < ${#series[@]}; k++)); do
  name=${series[$k]}
  file=$patches/$name.patch
  [[ -f $file ]] || stop "refresh: $name is in planted/patches/series but has no patch yet"
  # Exactly where the lines have only moved; else with patch's usual leeway (two lines of a
  # hunk's context may differ), which can misplace a hunk: say which ones to look over.
  if ! patch -d "$dir/after" -p1 --forward --fuzz=0 --dry-run --batch <"$file" >/dev/null 2>&1; then
    if log=$(patch -d "$dir/after" -p1 --forward --fuzz=2 --no-backup-if-mismatch --batch <"$file" 2>&1); then
      echo "refresh: $name applied with fuzz; look over its hunks (git diff planted/patches/$name.patch):"
      awk '/^patching file /{ f = $3 } /fuzz/{ print "  " f ": " $0 }' <<<"$log"
    else
      stop "refresh: planted/patches/$name.patch does not apply to the peers' sources as they are now:
$(awk '/^patching file /{ f = $3 } /Hunk #[0-9]+ FAILED|Reversed|can.t find file/{ print "  " f ": " $0 }' <<<"$log")"
    fi
  else
    patch -d "$dir/after" -p1 --forward --fuzz=0 --no-backup-if-mismatch --batch --quiet <"$file"
  fi
  save
done
rm -rf "$dir"
echo "refresh: ${#series[@]} patches, $changed rewritten"
