#!/usr/bin/env bash
# Motion latency of the whole daemon (build/bench/motion_latency): from a
# motion frame written on a simulated camera to the "motion" notification at
# the controller, split into its spans, for 1 and 10 cameras; downloads per
# camera per second; the daemon's and the cameras' CPU. Prints Markdown
# tables (bench/README.md).
# Arguments go to motion_latency: camera counts, -n <events per camera>,
# -r <runs>, -t <strace seconds>, -d <qrvn.nvr> (repeatable, to compare two
# binaries in one run; default QRVN_BENCH_DAEMON, else this build's daemon).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QRVN_BUILD_DIR:-build}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_motion: the simulated cameras need root (private namespaces and chroots)" >&2
  exit 1
fi
args=()
for a in "$@"; do
  # Binaries named on the command line are read from inside the namespaces:
  # absolute paths.
  if [ -f "$a" ]; then args+=("$(realpath "$a")"); else args+=("$a"); fi
done
if [ -n "${QRVN_BENCH_DAEMON:-}" ]; then export QRVN_BENCH_DAEMON=$(realpath "$QRVN_BENCH_DAEMON"); fi
scripts/in_namespaces.sh "$build/bench/motion_latency" "${args[@]}"
