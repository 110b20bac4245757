#!/usr/bin/env bash
# Fuzzes the decoder for N seconds (default 60): configures build/fuzz with clang++ and
# LAB_FUZZ=ON, builds the fuzz target, writes its seed inputs into the corpus directory and
# runs libFuzzer on it. Exits non-zero when the fuzzer finds a crash, a hang, a sanitizer
# report or an allocation beyond its limit; the input that did it is left in build/fuzz/.
# Usage: tools/fuzz.sh [SECONDS] [extra libFuzzer flags...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$top/build/fuzz"
corpus="$build/corpus"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DLAB_FUZZ=ON -DLAB_WERROR=ON >/dev/null
ninja -C "$build" raftapi_fuzz
mkdir -p "$corpus"
cd "$build"
LAB_FUZZ_SEED_DIR="$corpus" ./raftapi/raftapi_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 "$@" "$corpus"
