#!/usr/bin/env bash
# Builds the fuzzer and runs it for a bounded time on the committed seeds.
# Usage: fuzz/run.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
work=build/fuzz/corpus
mkdir -p "$work" build/fuzz/artifacts
# New inputs go to the work corpus; the committed seeds stay as they are.
build/fuzz/fuzz/tick_dump_fuzzer -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 "$work" fuzz/corpus
