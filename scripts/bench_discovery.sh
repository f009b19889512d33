#!/usr/bin/env bash
# The daemon's discovery responder under hostile traffic
# (build/bench/discovery_flood, as root): one simulated camera's ping rate and
# the daemon's CPU while quiet, during a flood of requests at full speed from
# one and from four local clients, and after one datagram spoofed as the
# daemon's own (127.0.0.1 port 10001 to itself). Prints a Markdown table
# (bench/README.md). Arguments go to discovery_flood: -s <window s>.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/in_namespaces.sh "${QRVN_BUILD_DIR:-build}/bench/discovery_flood" "$@"
