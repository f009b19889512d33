#!/usr/bin/env bash
# make run: shows the built deliverables at work against simulated peers.
# Until the daemon exists: a simulated camera (a real sshd in a chroot) gets a
# firmware image flashed and is rebooted with qrvn.fwtool, and a login with a
# wrong password is refused; each step prints the tool's output and status.
#
# The camera needs root and private mount, network and pid namespaces: the
# script re-runs itself inside fresh ones, so the camera sees only its own
# loopback and everything it started ends with the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
build=${QRVN_BUILD_DIR:-$root_dir/build}
fwtool=$build/fwtool/qrvn.fwtool
simcam=$build/tests/sim/sim_camera_run

if [ -z "${QRVN_RUN_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run: the simulated camera needs root (private namespaces and a chroot)" >&2
    exit 1
  fi
  for f in "$fwtool" "$simcam"; do
    [ -x "$f" ] || { echo "run: $f is missing: make build" >&2; exit 1; }
  done
  export QRVN_RUN_INSIDE=1
  exec unshare -n -p -f -m --mount-proc --propagation private bash "$0" "$@"
fi

ip link set lo up
export QRVN_TEST_IN_NAMESPACES=1  # the simulated camera's own guard
work=$(mktemp -d /tmp/qrvn-run.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A firmware image the camera's stand-in updater accepts.
image=$work/firmware.bin
{ printf SIMFWIMG; head -c 1048576 /dev/urandom; printf SIMFWEND; } > "$image"

coproc CAMERA { "$simcam"; }
camera_pid=$CAMERA_PID
declare -A cam=()
while IFS= read -r line <&"${CAMERA[0]}"; do
  [ "$line" = ready ] && break
  cam[${line%%=*}]=${line#*=}
done
if [ -z "${cam[port]:-}" ]; then
  echo "run: the simulated camera did not start" >&2
  exit 1
fi
echo "run: simulated camera on ${cam[host]}:${cam[port]}, host key MD5 ${cam[hostKeyMd5]}"

# step <title> <expected exit status> <tool arguments...>
failures=0
step() {
  local title=$1 expected=$2
  shift 2
  echo
  echo "run: $title"
  echo "run: \$ qrvn.fwtool $*"
  local status=0
  "$fwtool" "$@" > "$work/out" || status=$?
  sed 's/^/    /' "$work/out"
  if [ "$status" -eq "$expected" ]; then
    echo "run: exit status $status, as expected"
  else
    echo "run: exit status $status, expected $expected"
    failures=$((failures + 1))
  fi
}

camera_file() { echo "${cam[root]}$1"; }

step "flash the test image (host key checked first)" 0 \
  -publicKey "${cam[hostKeyMd5]}" flash "${cam[host]}" "${cam[port]}" "${cam[user]}" "${cam[password]}" "$image"
# The camera runs the update in the background: it writes the image to its
# flash and reboots.
for _ in $(seq 100); do
  [ -s "$(camera_file /tmp/sim_reboots)" ] && break
  sleep 0.1
done
if cmp -s "$image" "$(camera_file /tmp/flashed.bin)"; then
  echo "run: the camera flashed the image byte for byte ($(stat -c %s "$image") bytes) and rebooted" \
       "($(grep -c reboot "$(camera_file /tmp/sim_reboots)" || true) reboot)"
else
  echo "run: the camera did not flash the image"
  failures=$((failures + 1))
fi

printf 'not a firmware image' > "$work/corrupt.bin"
step "a corrupt image is refused by the camera's check and not flashed" 255 \
  flash "${cam[host]}" "${cam[port]}" "${cam[user]}" "${cam[password]}" "$work/corrupt.bin"

step "reboot the camera" 0 reboot "${cam[host]}" "${cam[port]}" "${cam[user]}" "${cam[password]}"
echo "run: the camera counted $(grep -c reboot "$(camera_file /tmp/sim_reboots)" || true) reboots"

step "a wrong password is refused" 255 reboot "${cam[host]}" "${cam[port]}" "${cam[user]}" wrong-password

step "a different host key is refused before the password is sent" 255 \
  -publicKey 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff reboot "${cam[host]}" "${cam[port]}" \
  "${cam[user]}" "${cam[password]}"

# Ending the camera's input stops it; it reports the commands it ran.
eval "exec ${CAMERA[1]}>&-"
echo
echo "run: commands the camera ran:"
stopped=no
while IFS= read -r line <&"${CAMERA[0]}"; do
  case $line in
    command=*) echo "    ${line#command=}" ;;
    stopped=*) stopped=${line#stopped=} ;;
  esac
done
wait "$camera_pid" || true
echo "run: camera stopped: $stopped"
[ "$stopped" = yes ] || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "run: $failures step(s) did not go as expected"
  exit 1
fi
echo "run: all steps went as expected"
