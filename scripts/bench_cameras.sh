#!/usr/bin/env bash
# Runs the camera load bench (build/bench/camera_load) in fresh network, pid
# and mount namespaces, where it starts its own simulated cameras. Prints a
# Markdown table; goal: our CPU below half of the cameras' sshd CPU.
# Arguments go to the bench: camera counts (default 1 10 50), -s <window s>.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/camera_load
if [ ! -x "$bin" ]; then
  echo "bench_cameras: $bin missing; build first (make build)" >&2
  exit 1
fi
# The camera objects' information lines go to standard output too; keep the table.
unshare -n -p -f --mount-proc env QRVN_TEST_IN_NAMESPACES=1 \
  sh -c 'ip link set lo up && exec "$0" "$@"' "$(pwd)/$bin" "$@" | grep --line-buffered -v '^\[CONFIG\]'

