#!/usr/bin/env bash
# Runs the camera load bench (build/bench/camera_load), which starts its own
# simulated cameras. Prints a Markdown table; goal: our CPU below half of the
# cameras' sshd CPU.
# Arguments go to the bench: camera counts (default 1 10 50), -s <window s>.
set -euo pipefail
cd "$(dirname "$0")/.."
# The camera objects' information lines go to standard output too; keep the table.
scripts/in_namespaces.sh build/bench/camera_load "$@" | grep --line-buffered -v '^\[CONFIG\]'
