#!/usr/bin/env bash
# Configures and builds one tree. Usage: tools/build.sh DIR [cmake options...] [-- targets...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
opts=()
targets=()
while [[ $# -gt 0 ]]; do
  if [[ "$1" == "--" ]]; then
    shift
    targets=("$@")
    break
  fi
  opts+=("$1")
  shift
done
# Free space, in MiB, on the filesystem that holds $1 (or the nearest folder above it that exists).
free_mib() {
  local at=$1
  while [[ ! -d "$at" ]]; do at=$(dirname "$at"); done
  df -Pm "$at" | awk 'NR == 2 { print $4 }'
}
# A whole tree takes about 1 GiB (the sanitizer trees a little more): say so before a build that
# is likely to run out, and name the cause when one did.
free=$(free_mib "$dir")
if [[ -n "$free" && "$free" -lt 1536 ]]; then
  echo "build: only $free MiB free where $dir is built; a tree takes about 1 GiB" >&2
fi
cmake -S "$top" -B "$dir" -G Ninja -DLAB_WERROR=ON "${opts[@]}" >/dev/null
if ! ninja -C "$dir" "${targets[@]}"; then
  free=$(free_mib "$dir")
  if [[ -n "$free" && "$free" -lt 64 ]]; then
    echo "build: the disk that holds $dir is full ($free MiB free)" >&2
  fi
  exit 1
fi
