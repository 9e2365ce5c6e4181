#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and quiet: when everything is present it prints nothing and touches nothing.
# --bench adds the recorders the comparison benchmark runs beside the server.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-x
  libcpp-httplib-dev libjpeg62-turbo-dev libfmt-dev libsqlite3-dev
  xvfb xauth imagemagick iproute2 iptables curl e2fsprogs util-linux mount
  clang libclang-rt-14-dev clang-format clang-tidy python3
  libsystemd-dev
  chromium chromium-driver python3-selenium
  vlc-bin vlc-plugin-base rtsp-server-perl
)
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(gstreamer1.0-tools motion)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
