#!/usr/bin/env bash
# Usage: scripts/bench_idle.sh [seconds]
# CPU of the idle daemon (watchdog and timers running, no camera, no media
# server) over a span of seconds (30 by default), inside private namespaces
# with the script twin of the simulated controller. CPU time is the run time
# the scheduler accounted to every thread (/proc/<pid>/task/*/schedstat, in
# ns): tick-sampled utime/stime over-counts a thread that wakes in step with
# the 100 Hz tick, as the 10 ms watchdog does.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
daemon=$(realpath build/nvr/qrvn.nvr)
controller=$(realpath tests/sim/sim_controller.py)
[ -x "$daemon" ] || { echo "build first (make build)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec unshare -n -p -f --mount-proc bash -c '
set -euo pipefail
daemon=$1; controller=$2; secs=$3; work=$4
ip link set lo up
cd "$work"
python3 "$controller" --port 9000 >/dev/null 2>&1 &
sleep 0.5
"$daemon" -portJava 9000 -evoControl 0 -dscvrEnabled 0 -logTerm 0 &
pid=$!
sleep 1
runNs() { cat /proc/$pid/task/*/schedstat | awk "{ s += \$1 } END { print s }"; }
t0=$(runNs); s0=$(date +%s.%N)
sleep "$secs"
t1=$(runNs); s1=$(date +%s.%N)
kill -TERM $pid; wait $pid || true
awk -v t0="$t0" -v t1="$t1" -v s0="$s0" -v s1="$s1" \
  "BEGIN { printf \"idle daemon: %.3f%% of one core over %.1f s\\n\", 100 * (t1 - t0) / 1e9 / (s1 - s0), s1 - s0 }"
' bash "$daemon" "$controller" "$secs" "$work"
