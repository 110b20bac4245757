#!/usr/bin/env bash
# Writes patched copies of the peers' sources: copies every file the patches touch from the
# tree TOP into OUT (same paths below it) and applies the patches to them in order, each
# exactly (no fuzz). The patches are those of planted/patches/series, or the PATCH files
# given (another build's patches of the peers, e.g. raft1/variants/*.patch). A file of OUT is
# rewritten only when its contents change, so that an unchanged copy is not compiled again.
# When a patch no longer applies, says which patch and which hunk, and how to mend them.
#
# Usage: planted/apply.sh TOP OUT [PATCH...]
set -euo pipefail
top=$1
out=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

if [[ $# -eq 0 ]]; then
  mapfile -t series < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/patches/series")
  patch_files=("${series[@]/#/$here/patches/}")
  patch_files=("${patch_files[@]/%/.patch}")
  refresh="planted/refresh.sh (docs/planted-bugs.md, \"Refreshing the patches\")"
else
  patch_files=()
  for f in "$@"; do patch_files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); done
  refresh="planted/refresh.sh ${patch_files[*]#"$repo/"}"
fi
# The files the patches touch, by their path from the top of the tree.
mapfile -t files < <(for patch_file in "${patch_files[@]}"; do
  sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$patch_file"
done | sort -u)

work=$(mktemp -d "${TMPDIR:-/tmp}/planted-apply.XXXXXX")
trap 'rm -rf "$work"' EXIT
for f in "${files[@]}"; do
  mkdir -p "$work/$(dirname "$f")"
  cp "$top/$f" "$work/$f"
done

for patch_file in "${patch_files[@]}"; do
  if ! log=$(patch -d "$work" -p1 --forward --fuzz=0 --no-backup-if-mismatch --batch <"$patch_file" 2>&1); then
    echo "planted: ${patch_file#"$repo/"} no longer applies to the peers' sources:" >&2
    # patch says "patching file F" before each file, then "Hunk #N FAILED at L." for each
    # hunk of F that does not apply; the hunks it rejected are in F.rej.
    awk '/^patching file /{ f = $3 } /Hunk #[0-9]+ FAILED|Reversed|can.t find file/{ print "  " f ": " $0 }' <<<"$log" >&2
    for rej in $(cd "$work" && find . -name "*.rej" | sed "s|^./||" | sort); do
      echo "  ${rej%.rej}: the hunks whose lines it no longer holds:" >&2
      sed 's/^/    /' "$work/$rej" >&2
    done
    echo "Mend the edit of the peer, or refresh the patches against it: $refresh." >&2
    exit 1
  fi
done

for f in "${files[@]}"; do
  mkdir -p "$out/$(dirname "$f")"
  cmp -s "$work/$f" "$out/$f" || cp "$work/$f" "$out/$f"
done
