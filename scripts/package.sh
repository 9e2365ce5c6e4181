#!/usr/bin/env bash
# Builds the Debian packages in packages/ (or the folder given): pellmar-video-server, the
# service, and pellmar-video-server-tools (scada-sim, fake-camera).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
out=$(realpath -m "${1:-packages}")
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target pellmar_video_server scada-sim fake-camera
(cd build && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
