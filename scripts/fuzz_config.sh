#!/usr/bin/env bash
# The camera configuration fuzzer alone for a number of seconds (default 60).
# Usage: scripts/fuzz_config.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
seconds="${1:-60}"
shift || true
exec "$(dirname "$0")/fuzz.sh" camera_config "$seconds" -max_len=4096 "$@"
