#!/usr/bin/env bash
# Regenerates every patch of planted/patches/series, or the PATCH files given in their order
# (another build's patches of the peers, e.g. raft1/variants/*.patch), against the peers'
# sources as they are now: applies the patches in order to a copy of the peers' folders,
# each where its lines moved to (and, if need be, with two lines of its context changed),
# formats what each one changed as .clang-format says, and writes each patch again as the
# difference it makes to the copy that the patches before it left. A patch's first lines, up to its first "--- ", are its
# description and are kept.
#
# When a patch does not apply even so (the peer's lines it edits changed), or a name of the
# series has no patch yet (a new bug), it stops and leaves its work folder: edit the copy
# there until it carries that patch's fault (the patches before it are applied, the hunks that
# failed are in FILE.rej), then go on with --continue.
#
# Usage: planted/refresh.sh [PATCH...]
#        planted/refresh.sh --continue DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
cf=${CLANG_FORMAT:-clang-format-14}
# The folders whose sources the patches may edit: the two peers', and the clerk's (kvraft1/,
# its own files only).
peers=(raft1 raft-state-machine1 kvraft1)

# The work folder: before/ holds the sources with the patches before the current one applied,
# after/ the same with the current one too, patches the patch files in order, next the
# current patch's place among them.
if [[ ${1:-} == --continue ]]; then
  dir=${2:?usage: planted/refresh.sh --continue DIR}
  [[ -f $dir/next ]] || { echo "refresh: $dir is not a work folder of planted/refresh.sh" >&2; exit 2; }
  k=$(cat "$dir/next")
  mapfile -t patch_files <"$dir/patches"
  resume=1
else
  [[ ${1:-} != -* ]] || { echo "usage: planted/refresh.sh [PATCH...] | --continue DIR" >&2; exit 2; }
  if [[ $# -eq 0 ]]; then
    mapfile -t series < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/patches/series")
    patch_files=("${series[@]/#/$here/patches/}")
    patch_files=("${patch_files[@]/%/.patch}")
  else
    patch_files=()
    for f in "$@"; do patch_files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); done
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/planted-refresh.XXXXXX")
  printf '%s\n' "${patch_files[@]}" >"$dir/patches"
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
  local file=${patch_files[$k]} new=$dir/patch
  local name
  name=$(basename "$file" .patch)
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
    echo "refresh: wrote ${file#"$top/"}"
  fi
  rm -rf "$dir/before"
  cp -a "$dir/after" "$dir/before"
}

if [[ -n $resume ]]; then
  save
  k=$((k + 1))
fi
for (( ; k < ${#patch_files[@]}; k++)); do
  file=${patch_files[$k]}
  name=$(basename "$file" .patch)
  [[ -f $file ]] || stop "refresh: ${file#"$top/"} is in the series but has no patch yet"
  # Exactly where the lines have only moved; else with patch's usual leeway (two lines of a
  # hunk's context may differ), which can misplace a hunk: say which ones to look over.
  if ! patch -d "$dir/after" -p1 --forward --fuzz=0 --dry-run --batch <"$file" >/dev/null 2>&1; then
    if log=$(patch -d "$dir/after" -p1 --forward --fuzz=2 --no-backup-if-mismatch --batch <"$file" 2>&1); then
      echo "refresh: $name applied with fuzz; look over its hunks (git diff ${file#"$top/"}):"
      awk '/^patching file /{ f = $3 } /fuzz/{ print "  " f ": " $0 }' <<<"$log"
    else
      stop "refresh: ${file#"$top/"} does not apply to the peers' sources as they are now:
$(awk '/^patching file /{ f = $3 } /Hunk #[0-9]+ FAILED|Reversed|can.t find file/{ print "  " f ": " $0 }' <<<"$log")"
    fi
  else
    patch -d "$dir/after" -p1 --forward --fuzz=0 --no-backup-if-mismatch --batch --quiet <"$file"
  fi
  save
done
rm -rf "$dir"
echo "refresh: ${#patch_files[@]} patches, $changed rewritten"
