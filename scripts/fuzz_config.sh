#!/usr/bin/env bash
# The camera configuration fuzzer alone; kept for old habits.
# Usage: scripts/fuzz_config.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
seconds="${1:-60}"
shift || true
exec "$(dirname "$0")/fuzz.sh" camera_config "$seconds" "$@"
