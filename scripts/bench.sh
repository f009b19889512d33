#!/usr/bin/env bash
# Runs every benchmark built under build/bench, then the bench scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/*_bench; do
  if [ -x "$b" ]; then "$b"; fi
done
bash scripts/bench_ssh.sh
bash scripts/bench_cameras.sh
bash scripts/bench_avtool.sh
bash scripts/bench_evostream.sh
bash scripts/bench_idle.sh
bash scripts/bench_motion.sh
bash scripts/bench_drip.sh
bash scripts/bench_discovery.sh
