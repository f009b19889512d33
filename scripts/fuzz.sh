#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# fuzzes one target, or every target one after the other, for a number of
# seconds each (default 60), one process at a time.
# Usage: scripts/fuzz.sh [name|all] [seconds] [extra libFuzzer flags...]
#   name: a target of fuzz/ (camera_config, camera_connect, ...), see
#         fuzz/*_fuzz.cpp; "all" or nothing runs them all.
# Per target, under build-fuzz/: the growing corpus in corpus/<name>/ (the
# seeds in fuzz/corpus/<name>/ stay untouched), crashing or hanging inputs in
# artifacts/<name>/, the libFuzzer output in logs/<name>/main.log and, with
# -jobs=N, one logs/<name>/fuzz-<job>.log per job. Exits non-zero when any
# target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t targets < <(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||')
name="${1:-all}"
seconds="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))
if [[ "$name" != all ]]; then
  if [[ ! -f "fuzz/${name}_fuzz.cpp" ]]; then
    echo "unknown target '$name'; targets: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$name")
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "seconds must be a number: '$seconds'" >&2
  exit 2
fi

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQRVN_FUZZ=ON -DQRVN_TESTS=OFF -DQRVN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j3 --target "${targets[@]/%/_fuzz}"

root="$PWD"
failed=()
for t in "${targets[@]}"; do
  corpus="$root/build-fuzz/corpus/$t"
  artifacts="$root/build-fuzz/artifacts/$t/"
  logs="$root/build-fuzz/logs/$t"
  mkdir -p "$corpus" "$artifacts" "$logs"
  rm -f "$logs"/*.log
  dict=()
  [[ -f "fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  echo "== $t: ${seconds} s, logs in build-fuzz/logs/$t/"
  # Run inside the log folder: with -jobs libFuzzer writes one fuzz-<job>.log
  # per job into the working folder. -timeout turns an input that runs longer
  # than 10 s into a hang artifact.
  if (cd "$logs" && "$root/build-fuzz/fuzz/${t}_fuzz" "$corpus" "$root/fuzz/corpus/$t" "${dict[@]}" \
        -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "$@" >main.log 2>&1); then
    echo "   clean: $(grep -hE '^#[0-9]+[[:space:]]+DONE' "$logs"/*.log | tail -1)"
  else
    failed+=("$t")
    echo "   FAILED, artifacts in build-fuzz/artifacts/$t/:" >&2
    ls "$artifacts" >&2 || true
  fi
done
if (( ${#failed[@]} )); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
