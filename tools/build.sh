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
cmake -S "$top" -B "$dir" -G Ninja -DLAB_WERROR=ON "${opts[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"
