#!/usr/bin/env bash
# Builds the camera configuration fuzzer with clang (libFuzzer, ASan, UBSan)
# in build-fuzz/ and runs it for a number of seconds (default 60).
# Usage: scripts/fuzz_config.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQRVN_FUZZ=ON -DQRVN_TESTS=OFF -DQRVN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j4 --target camera_config_fuzz

# The fuzzer grows its own corpus in build-fuzz/; the seeds stay untouched.
corpus=build-fuzz/corpus/camera_config
mkdir -p "$corpus" build-fuzz/artifacts
exec build-fuzz/fuzz/camera_config_fuzz "$corpus" fuzz/corpus/camera_config \
  -dict=fuzz/camera_config.dict -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 "$@"
