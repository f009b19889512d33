#!/usr/bin/env bash
# Builds one libFuzzer target (fuzz/<name>_fuzz.cpp) with clang, ASan and
# UBSan in build-fuzz/ and runs it for a number of seconds (default 60) on
# the seeds in fuzz/corpus/<name>/ (and fuzz/<name>.dict when there is one).
# Usage: scripts/fuzz.sh <name> [seconds] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
name="$1"
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQRVN_FUZZ=ON -DQRVN_TESTS=OFF -DQRVN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j4 --target "${name}_fuzz"

# The fuzzer grows its own corpus in build-fuzz/; the seeds stay untouched.
# It runs from build-fuzz/ because libFuzzer writes the logs of -jobs
# (fuzz-N.log) into its working directory.
mkdir -p "build-fuzz/corpus/$name" build-fuzz/artifacts
dict=()
if [ -f "fuzz/$name.dict" ]; then dict=(-dict="../fuzz/$name.dict"); fi
cd build-fuzz
exec "./fuzz/${name}_fuzz" "corpus/$name" "../fuzz/corpus/$name" "${dict[@]}" \
  -max_total_time="$seconds" -artifact_prefix=artifacts/ -print_final_stats=1 "$@"
