#!/usr/bin/env bash
# Checks that every C++ source of the tree is formatted as .clang-format says; lists the files
# that are not and exits 1. Usage: tools/check_format.sh [clang-format binary]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cf=${1:-clang-format-14}
if ! command -v "$cf" >/dev/null; then
  echo "check_format: $cf not found (tools/setup.sh installs it)" >&2
  exit 1
fi
cd "$top"
# The tracked sources when this is a git checkout, else every source outside build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cc' -o -name '*.h' \) -print | sort)
fi
bad=()
for f in "${files[@]}"; do
  [[ -f "$f" ]] || continue
  if ! "$cf" --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [[ ${#bad[@]} -gt 0 ]]; then
  echo "check_format: ${#bad[@]} of ${#files[@]} files differ from .clang-format (fix: $cf -i FILE):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
