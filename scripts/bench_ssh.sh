#!/usr/bin/env bash
# Runs the SSH layer's throughput bench (build/bench/ssh_throughput) in fresh
# network, pid and mount namespaces, where it starts its own simulated camera.
# Prints a Markdown report; goal: this layer's SCP and SFTP throughput at
# least 0.8 of OpenSSH's scp/sftp clients.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/ssh_throughput
if [ ! -x "$bin" ]; then
  echo "bench_ssh: $bin missing; build first (make build)" >&2
  exit 1
fi
exec unshare -n -p -f --mount-proc env QRVN_TEST_IN_NAMESPACES=1 \
  sh -c 'ip link set lo up && exec "$0"' "$(pwd)/$bin"
