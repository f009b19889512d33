#!/usr/bin/env bash
# Installs every Debian package the project needs to build and to test.
# Idempotent: it calls apt-get only when a package is missing.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libjansson-dev libevent-dev libcurl4-openssl-dev libssh2-1-dev libssl-dev zlib1g-dev libtbb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # sanitizer runtimes and the fuzzing compiler
  clang libclang-rt-14-dev
  # test peers and tools: simulated cameras, namespaces, crash dumps, media
  openssh-server openssh-client busybox-static dash libcrypt-dev iproute2 util-linux procps lldb-14 llvm-14
  # the stream tool: FFmpeg's libraries, ffmpeg for test media, GStreamer's RTSP server as a source
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0 python3-gi
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  # CPU load for running the timing-sensitive tests under load by hand
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
