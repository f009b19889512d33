#!/usr/bin/env bash
# Runs the SSH layer's throughput bench (build/bench/ssh_throughput), which
# starts its own simulated camera. Prints a Markdown report; goal: this
# layer's SCP and SFTP throughput at least 0.8 of OpenSSH's scp/sftp clients.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/in_namespaces.sh build/bench/ssh_throughput
