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
# It runs from build-fuzz/ because libFuzzer writes the logs of -jobs
# (fuzz-N.log) into its working directory.
mkdir -p build-fuzz/corpus/camera_config build-fuzz/artifacts
cd build-fuzz
exec ./fuzz/camera_config_fuzz corpus/camera_config ../fuzz/corpus/camera_config \
  -dict=../fuzz/camera_config.dict -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix=artifacts/ -print_final_stats=1 "$@"
