#!/usr/bin/env bash
# Usage: scripts/bench_idle.sh [seconds] [-d qrvn.nvr]...
# CPU of the idle daemon (watchdog and timers running, no camera, no media
# server) over a span of seconds (30 by default), inside private namespaces
# with the script twin of the simulated controller, beside a bare 10 ms
# sleeper (build/bench/idle_sleeper, the floor for a thread that wakes as
# often as the watchdog) measured over the same span. -d names a daemon to
# measure (repeatable; this build's daemon by default): all of them and the
# sleeper run at the same time, each daemon in namespaces of its own, so one
# run compares them under the same load. CPU time is the run time the
# scheduler accounted to every thread (/proc/<pid>/task/*/schedstat, in ns):
# tick-sampled utime/stime over-counts a thread that wakes in step with the
# 100 Hz tick, as the 10 ms watchdog does. Wake-ups are the voluntary context
# switches of all threads (/proc/<pid>/task/*/status).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QRVN_BUILD_DIR:-build}
secs=30
daemons=()
while [ $# -gt 0 ]; do
  case $1 in
    -d) daemons+=("$(realpath "$2")"); shift 2 ;;
    *) secs=$1; shift ;;
  esac
done
[ ${#daemons[@]} -gt 0 ] || daemons=("$(realpath "$build/nvr/qrvn.nvr")")
sleeper=$(realpath "$build/bench/idle_sleeper")
controller=$(realpath tests/sim/sim_controller.py)
for b in "${daemons[@]}" "$sleeper"; do
  [ -x "$b" ] || { echo "build first (make build): $b" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Prints "<run ns> <voluntary switches>" summed over the threads of pid.
sample() {
  local ns sw
  ns=$(cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { print s }')
  sw=$(cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }')
  echo "$ns $sw"
}
export -f sample

# One daemon in namespaces of its own (it kills every process named like it
# in its pid namespace): settles for 2 s, then writes its two samples, the
# span's start and end, to out.
measureDaemon() {
  local daemon=$1 out=$2
  unshare -n -p -f --mount-proc bash -c '
set -euo pipefail
daemon=$1; controller=$2; secs=$3; out=$4
ip link set lo up
cd "$(dirname "$out")"
python3 "$controller" --port 9000 >/dev/null 2>&1 &
sleep 0.5
"$daemon" -portJava 9000 -evoControl 0 -dscvrEnabled 0 -logTerm 0 >/dev/null 2>&1 &
pid=$!
sleep 1.5
sample $pid >"$out"
sleep "$secs"
sample $pid >>"$out"
kill -TERM $pid; wait $pid || true
' bash "$daemon" "$controller" "$secs" "$out"
}

"$sleeper" &
sleeperPid=$!
pids+=("$sleeperPid")
i=0
for d in "${daemons[@]}"; do
  mkdir "$work/$i"
  measureDaemon "$d" "$work/$i/out" &
  pids+=("$!")
  i=$((i + 1))
done
sleep 2
sample "$sleeperPid" >"$work/sleeper"
load=$(cut -d' ' -f1-3 /proc/loadavg)
sleep "$secs"
sample "$sleeperPid" >>"$work/sleeper"
kill "$sleeperPid"
wait
pids=()

# Percent of one core and wake-ups per 10 ms from two samples over secs.
figures() {
  awk -v secs="$secs" 'NR == 1 { t0 = $1; w0 = $2 } NR == 2 { t1 = $1; w1 = $2 }
    END { printf "%.3f %.2f\n", 100 * (t1 - t0) / 1e9 / secs, (w1 - w0) / (secs * 100) }' "$1"
}
read -r floorCpu floorWakes < <(figures "$work/sleeper")
echo "load average at the start: $load, span ${secs} s"
echo
echo "| program | CPU (% of one core) | wake-ups per 10 ms | ÷ sleeper's CPU |"
echo "|---|---|---|---|"
echo "| bare 10 ms sleeper | $floorCpu | $floorWakes | 1.00 |"
i=0
for d in "${daemons[@]}"; do
  read -r cpu wakes < <(figures "$work/$i/out")
  ratio=$(awk -v a="$cpu" -v b="$floorCpu" 'BEGIN { printf "%.2f", a / b }')
  echo "| $d | $cpu | $wakes | $ratio |"
  i=$((i + 1))
done
