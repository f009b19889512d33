#!/usr/bin/env bash
# Re-makes the seeds of the media_reply target in fuzz/corpus/media_reply/
# from the media server stand-in's real replies: every command, the server's
# refusals and the reply faults the stand-in can make. Each seed is the
# target's selector byte followed by the reply body as received.
# Usage (root): fuzz/make_media_reply_seeds.sh [build folder, default build]
# The stand-in listens on the fixed port 7777, so the script runs itself in
# a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
if [[ -z "${QRVN_SEEDS_IN_NAMESPACE:-}" ]]; then
  QRVN_SEEDS_IN_NAMESPACE=1 exec unshare -n "$0" "$build"
fi
ip link set lo up
work="$(mktemp -d)"
printf 'logDir = "%s"\nconfigDir = "%s"\n' "$work" "$work" >"$work/config.lua"
"$build/tests/sim/evostreamms" "$work/config.lua" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
api=http://127.0.0.1:7777
for _ in $(seq 50); do curl -sf -o /dev/null "$api/_sim/reset" && break; sleep 0.1; done

out=fuzz/corpus/media_reply
rm -rf "$out"
mkdir -p "$out"
# seed <file> <selector byte, hex> <command> <parameter text>
seed() {
  printf "\\x$2" >"$out/$1"
  curl -s "$api/$3?params=$(printf '%s' "$4" | base64 -w0)" >>"$out/$1"
}
fault() { curl -sf -o /dev/null "$api/_sim/fail?command=$1&mode=$2"; }

seed version_ok 07 version ""
for mode in status missing wrongtype notjson crlf; do
  fault version "$mode"
  seed "version_$mode" 07 version ""
done
fault version "build:%201700beta"
seed version_build_text 07 version ""
fault version none

pull='uri=rtsp://admin:se\ cret@127.0.0.1:554/ch\ 1 keepAlive=1 localStreamName=cam1 rtcpDetectionInterval=1'
seed pull_ok 08 pullStream "$pull"
seed pull_second_verbose 08 pullStream 'uri=rtsp://127.0.0.1:554/ch2 keepAlive=1 localStreamName=cam2'
seed pull_invalid 00 pullStream 'keepAlive=1'
seed hls_ok 01 createHlsStream 'localStreamNames=cam1 targetFolder=/hls keepAlive=1 overwriteDestination=1 staleRetentionCount=1 cleanupDestination=1 groupName=g playlistType=rolling playlistLength=5 chunkLength=2 chunkOnIdr=1'
seed record_ok 02 record 'localStreamName=cam1 pathToFile=/rec/a.ts overwrite=1 keepAlive=1 type=ts'
seed record_unknown_stream 02 record 'localStreamName=nope pathToFile=/rec/b.ts overwrite=1 keepAlive=1 type=ts'
seed loglevel_ok 04 setLogLevel 'level=2'
seed loglevel_refused 04 setLogLevel 'level=9'
seed listconfig_all f5 listPullPushConfig ''
seed liststreams_ok 06 listStreams ''
seed liststreams_verbose 0e listStreams ''
for mode in missing wrongtype intUpTime dupName notjson; do
  fault listStreams "$mode"
  seed "liststreams_$mode" 06 listStreams ''
done
fault listStreams none
for mode in missing wrongtype; do
  fault listPullPushConfig "$mode"
  seed "listconfig_$mode" 15 listPullPushConfig ''
done
fault listPullPushConfig none
fault createHlsStream twoConfigIds
seed hls_two_ids 01 createHlsStream 'localStreamNames=cam1 targetFolder=/hls2'
fault createHlsStream wrongtype
seed hls_wrongtype 01 createHlsStream 'localStreamNames=cam1 targetFolder=/hls3'
for mode in wrongtype missing status; do
  fault pullStream "$mode"
  seed "pull_$mode" 00 pullStream "$pull"
done
fault pullStream crlf
seed pull_crlf 00 pullStream 'uri=rtsp://127.0.0.1:554/ch3 keepAlive=1 localStreamName=cam3'
seed remove_ok 03 removePullPushConfig 'id=3 removeHlsHdsFiles=0'
seed remove_unknown 03 removePullPushConfig 'id=99 removeHlsHdsFiles=0'
seed liststreams_after_remove 06 listStreams ''
echo "$(ls "$out" | wc -l) seeds in $out"
