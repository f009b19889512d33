#!/usr/bin/env bash
# Runs the media server request bench (build/bench/evostream_requests)
# against the stand-in evostreamms in fresh namespaces (port 7777 is fixed).
# Arguments go to the bench (Google Benchmark flags).
set -euo pipefail
cd "$(dirname "$0")/.."
# The client's information lines go to standard output too; keep the table.
scripts/in_namespaces.sh build/bench/evostream_requests --benchmark_min_time=0.5 "$@" | grep -v '^\[\(EVO\|PROCMGR\)\]'
