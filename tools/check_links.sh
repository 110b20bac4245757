#!/usr/bin/env bash
# Checks that every relative link of the tree's Markdown pages resolves: the file or folder it
# names exists, and the heading its #anchor names is in that page (anchors as the hosting sites
# make them: lower case, punctuation dropped, blanks to dashes, -1, -2 ... for repeats). Links
# in code (indented blocks, fenced blocks, `spans`) and to other sites are not links. Lists
# every broken link with its file and line and exits 1. Usage: tools/check_links.sh [root]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)
cd "$root"
export LC_ALL=C

# The tracked pages (and new ones not yet added) of a git checkout, else every page outside
# build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && [[ $(git rev-parse --show-toplevel) == "$root" ]]; then
  mapfile -t pages < <(git ls-files --cached --others --exclude-standard '*.md' | sort -u)
else
  mapfile -t pages < <(find . -path './build*' -prune -o -name '*.md' -print | sed 's|^\./||' | sort)
fi

# The prose of page $1: code blocks, fenced or indented, become empty lines, so line numbers
# stay right.
prose() {
  awk '
    /^[ \t]*(```|~~~)/ { fence = !fence; print ""; next }
    fence || /^(    |\t)/ { print ""; next }
    { print }
  ' "$1"
}

# The links of page $1, as "LINE<TAB>target". A link written in a code span is an example.
links_of() {
  prose "$1" | awk '{
    s = $0
    gsub(/`[^`]*`/, "", s)
    while (match(s, /\]\([^)]*\)/)) {
      t = substr(s, RSTART + 2, RLENGTH - 3)
      sub(/ .*/, "", t)  # drop a title: (path "title")
      if (t != "") print NR "\t" t
      s = substr(s, RSTART + RLENGTH)
    }
  }'
}

# The anchors of page $1, one per line.
anchors() {
  prose "$1" | grep -E '^#{1,6} ' | sed -E 's/^#{1,6} +//; s/ +#+ *$//' |
    tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

broken=0
links=0
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while IFS=$'\t' read -r line target; do
    case "$target" in
      *://* | mailto:*) continue ;;
    esac
    links=$((links + 1))
    path=${target%%#*}
    anchor=""
    [[ "$target" == *#* ]] && anchor=${target#*#}
    if [[ -z "$path" ]]; then
      file=$page
    else
      file=$dir/$path
      file=${file#./}
      if [[ ! -e "$file" ]]; then
        echo "$page:$line: broken link $target: no such file $file"
        broken=$((broken + 1))
        continue
      fi
    fi
    if [[ -n "$anchor" ]]; then
      if [[ "$file" != *.md || -d "$file" ]]; then
        echo "$page:$line: broken link $target: an anchor into $file, which is not a page"
        broken=$((broken + 1))
      elif ! anchors "$file" | grep -qxF -- "$anchor"; then
        echo "$page:$line: broken link $target: no heading #$anchor in $file"
        broken=$((broken + 1))
      fi
    fi
  done < <(links_of "$page")
done

if [[ $broken -gt 0 ]]; then
  echo "check_links: $broken of $links links in ${#pages[@]} pages do not resolve"
  exit 1
fi
echo "check_links: $links links in ${#pages[@]} pages resolve"
