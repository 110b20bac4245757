#!/usr/bin/env bash
# Writes the planted copies of the peers' sources: copies every file the patches of
# planted/patches/series touch from the tree TOP into OUT (same paths below it) and applies
# the patches to them in the order of the series, each exactly (no fuzz). A file of OUT is
# rewritten only when its contents change, so that an unchanged copy is not compiled again.
# When a patch no longer applies, says which patch and which hunk, and how to mend them.
#
# Usage: planted/apply.sh TOP OUT
set -euo pipefail
top=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
patches=$here/patches

mapfile -t series < <(grep -v -e '^#' -e '^[[:space:]]*$' "$patches/series")
# The files the patches touch, by their path from the top of the tree.
mapfile -t files < <(for name in "${series[@]}"; do
  sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$patches/$name.patch"
done | sort -u)

work=$(mktemp -d "${TMPDIR:-/tmp}/planted-apply.XXXXXX")
trap 'rm -rf "$work"' EXIT
for f in "${files[@]}"; do
  mkdir -p "$work/$(dirname "$f")"
  cp "$top/$f" "$work/$f"
done

for name in "${series[@]}"; do
  patch_file=$patches/$name.patch
  if ! log=$(patch -d "$work" -p1 --forward --fuzz=0 --no-backup-if-mismatch --batch <"$patch_file" 2>&1); then
    echo "planted: planted/patches/$name.patch no longer applies to the peers' sources:" >&2
    # patch says "patching file F" before each file, then "Hunk #N FAILED at L." for each
    # hunk of F that does not apply; the hunks it rejected are in F.rej.
    awk '/^patching file /{ f = $3 } /Hunk #[0-9]+ FAILED|Reversed|can.t find file/{ print "  " f ": " $0 }' <<<"$log" >&2
    for rej in $(cd "$work" && find . -name "*.rej" | sed "s|^./||" | sort); do
      echo "  ${rej%.rej}: the hunks whose lines it no longer holds:" >&2
      sed 's/^/    /' "$work/$rej" >&2
    done
    echo "Mend the edit of the peer, or refresh the patches against it: planted/refresh.sh" \
      "(docs/planted-bugs.md, \"Refreshing the patches\")." >&2
    exit 1
  fi
done

for f in "${files[@]}"; do
  mkdir -p "$out/$(dirname "$f")"
  cmp -s "$work/$f" "$out/$f" || cp "$work/$f" "$out/$f"
done
