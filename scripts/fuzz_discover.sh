#!/usr/bin/env bash
# Builds the discovery answer fuzzer and runs it for a number of seconds
# (default 60). Usage: scripts/fuzz_discover.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
seconds="${1:-60}"
shift || true
exec "$(dirname "$0")/fuzz.sh" discover_answer "$seconds" -max_len=1500 "$@"
