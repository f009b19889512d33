#!/usr/bin/env bash
# The daemon under a slow-drip attack on its RPC port (build/bench/rpc_drip_attack):
# qrvn.nvr managing one simulated camera, its camera ping rate, CPU and the
# controller's pings without and with local peers holding connections open.
# Prints a Markdown table (bench/README.md). Arguments go to rpc_drip_attack:
# -s <window s>, -n <attacking connections>.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QRVN_BUILD_DIR:-build}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_drip: the simulated camera needs root (private namespaces and chroots)" >&2
  exit 1
fi
scripts/in_namespaces.sh "$build/bench/rpc_drip_attack" "$@"
