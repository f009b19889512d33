#!/usr/bin/env bash
# make run: shows the whole system working against simulated peers, for a
# person to follow: two simulated cameras (an OpenSSH server each, with their
# RTSP video), the daemon qrvn.nvr in managing mode with the media server
# stand-in, and the simulated controller driving it (tests/e2e/system_demo).
#
# Everything runs as root in fresh network, pid and mount namespaces: the
# host's network and processes are never touched (discovery broadcasts stay
# on the private loopback), and whatever the run started ends with the
# namespace. The output (recordings, live HLS, the daemon's logs) stays in
# build/run-output, emptied at the start of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
build=${QRVN_BUILD_DIR:-$root_dir/build}
demo=$build/tests/e2e/system_demo
out=${QRVN_RUN_OUTPUT:-$build/run-output}

if [ -z "${QRVN_RUN_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run: the simulated cameras need root (private namespaces and chroots)" >&2
    exit 1
  fi
  [ -x "$demo" ] || { echo "run: $demo is missing: make build" >&2; exit 1; }
  rm -rf "$out"
  mkdir -p "$out"
  export QRVN_RUN_INSIDE=1
  # The namespace's first process is this script; when it ends, every process
  # left in the namespace is killed.
  exec unshare -n -p -f -m --mount-proc --propagation private bash "$0" "$@"
fi

ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
# A private Ethernet link, so the daemon has an interface to announce and
# count; discovery broadcasts go out on it and arrive at its other end only.
ip link add demo0 type veth peer name demo1
ip addr add 192.168.77.1/24 dev demo0
ip addr add 192.168.77.2/24 dev demo1
ip link set demo0 up
ip link set demo1 up
export QRVN_TEST_IN_NAMESPACES=1  # the simulated cameras' own guard
# Ctrl-C reaches the demo, which shuts the system down in order; its
# simulated peers ignore it (they end with the namespace).
exec "$demo" "$out"
