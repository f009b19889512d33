#!/usr/bin/env bash
# Runs what the built deliverables can show with their simulated peers.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run: the runtime services are built (build/nvr); the daemon and its tools are not yet."
echo "run: the test suite exercises them: make test"
