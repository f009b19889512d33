#!/usr/bin/env bash
# The daemon under load (build/bench/system_load): qrvn.nvr managing 1, 10,
# 50 and 100 simulated cameras with their timers running and motion
# notification on, its CPU against the
# cameras' sshd CPU and its memory per camera, then the controller's request
# rate for "listCameras" and "camStat"; afterwards the plain RPC round trip of
# rpc_bench for comparison. Prints Markdown tables (bench/README.md).
# Arguments go to system_load: camera counts, -s <window s>, -r <requests>,
# -m 0 (motion notification off), -d <absolute path of a qrvn.nvr>.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QRVN_BUILD_DIR:-build}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_system: the simulated cameras need root (private namespaces and chroots)" >&2
  exit 1
fi
# The daemon's request log goes to its own console file; keep the table.
scripts/in_namespaces.sh "$build/bench/system_load" "$@"
echo
echo "Plain RPC round trip (rpc_bench):"
"$build/bench/rpc_bench"
