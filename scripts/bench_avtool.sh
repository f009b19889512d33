#!/usr/bin/env bash
# Remux speed of qrvn.avtool against `ffmpeg -c copy` on the same 60 s file,
# side by side in one run: MPEG-TS (H.264 1280x720 25 fps + ADTS AAC) into
# MP4 (through the AAC filter) and into Matroska. Each case gets one unmeasured
# warm-up run per program, then RUNS measured runs alternating between the
# two programs; the script prints the median wall time and CPU time of each.
# Usage: scripts/bench_avtool.sh [runs] (default 7); needs a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-7}"
tool=build/avtool/qrvn.avtool
[ -x "$tool" ] || { echo "bench_avtool: build $tool first (make build)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench_avtool.XXXXXX)
trap 'rm -rf "$work"' EXIT
input="$work/in.ts"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 \
  -t 60 -c:v libx264 -preset ultrafast -b:v 4M -g 50 -c:a aac "$input"
size=$(stat -c %s "$input")

# Runs a command once; prints "wall_ms cpu_ms" (CPU of the children: user + system).
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
t0 = time.monotonic()
before = os.times()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
after = os.times()
wall = (time.monotonic() - t0) * 1000
cpu = ((after.children_user - before.children_user) + (after.children_system - before.children_system)) * 1000
print("%.1f %.1f" % (wall, cpu))
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

printf 'input: %s, %.1f MiB, 60 s; %d measured runs per program and case\n' "$(basename "$input")" \
  "$(awk -v s="$size" 'BEGIN {print s / 1048576}')" "$runs"
printf '%-5s %-12s %10s %10s %10s\n' case program wall_ms cpu_ms MiB/s
for ext in mp4 mkv; do
  ours=("$tool" -i "$input" -mav "$work/ours.$ext")
  theirs=(ffmpeg -nostdin -v error -y -i "$input" -map 0:v:0 -map 0:a:0 -c copy "$work/ffmpeg.$ext")
  measure "${ours[@]}" >/dev/null
  measure "${theirs[@]}" >/dev/null
  : >"$work/ours.times"
  : >"$work/theirs.times"
  for _ in $(seq "$runs"); do
    measure "${ours[@]}" >>"$work/ours.times"
    measure "${theirs[@]}" >>"$work/theirs.times"
  done
  for who in ours theirs; do
    wall=$(cut -d' ' -f1 "$work/$who.times" | median)
    cpu=$(cut -d' ' -f2 "$work/$who.times" | median)
    name=$([ "$who" = ours ] && echo qrvn.avtool || echo "ffmpeg -c copy")
    printf '%-5s %-14s %8.1f %10.1f %10.1f\n' "$ext" "$name" "$wall" "$cpu" "$(awk -v s="$size" -v w="$wall" 'BEGIN {print s / 1048576 / (w / 1000)}')"
  done
done
