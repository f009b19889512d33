#!/usr/bin/env bash
# Usage: scripts/in_namespaces.sh <program> [args...]
# Runs a program of the build in fresh network, pid and mount namespaces with
# loopback up, marked as the simulated cameras expect (they refuse to touch
# mounts outside such namespaces). Used by the benches that start cameras.
set -euo pipefail
bin=$1
shift
if [ ! -x "$bin" ]; then
  echo "$(basename "$0"): $bin missing; build first (make build)" >&2
  exit 1
fi
exec unshare -n -p -f --mount-proc env QRVN_TEST_IN_NAMESPACES=1 \
  sh -c 'ip link set lo up && exec "$0" "$@"' "$(realpath "$bin")" "$@"
