#!/usr/bin/env bash
# Installs what is missing, builds, and starts the whole demo on loopback:
# the SCADA runtime simulator with demo tags, three fake RTSP cameras on 127.0.0.1-3,
# a driver that moves the tags, and the server (window when a display is there,
# headless otherwise). Ctrl-C stops everything in order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target pellmar_video_server scada-sim fake-camera

bin=$root/build
server=$bin/src/app/pellmar_video_server
sim=$bin/tools/scada-sim/scada-sim
camera=$bin/tools/fake-camera/fake-camera

demo=${PVS_DEMO_DIR:-$root/demo-run}
rtsp_port=${PVS_DEMO_RTSP_PORT:-8554}
http_port=${PVS_DEMO_HTTP_PORT:-48080}
mkdir -p "$demo"
# Fresh demo passwords each run, kept in owner-only files of the demo folder (never printed).
cam_password=$(head -c 9 /dev/urandom | base64 | tr -d '/+=')
http_password=$(head -c 9 /dev/urandom | base64 | tr -d '/+=')
(umask 077; printf '%s' "$http_password" > "$demo/http_password"; : > "$demo/pellmar_video_server.xml")
export SCADA_SIM_SOCKET=$demo/scada-sim.sock
sed -e "s/@HTTP_PORT@/$http_port/" -e "s/@HTTP_PASSWORD@/$http_password/" \
    -e "s/@CAM_PASSWORD@/$cam_password/" demo/settings.xml.in > "$demo/pellmar_video_server.xml"
printf '[snapshot]\r\nsnapshot_waiting_interval=5000\r\n[runtime]\r\nsocket=%s\r\n[camera]\r\nrtsp_port=%s\r\nrtsp_path=/Streaming/Channels/101\r\n' \
  "$SCADA_SIM_SOCKET" "$rtsp_port" > "$demo/pellmar_video_server.ini"

pids=()
server_pid=
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "Stopping..."
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped. Recordings stay in $demo/VideoData/"
}
trap cleanup INT TERM EXIT

"$sim" serve --tags demo/tags.txt --socket "$SCADA_SIM_SOCKET" > "$demo/scada-sim.log" 2>&1 &
pids+=($!)
for i in 1 2 3; do
  "$camera" --address 127.0.0.$i --port "$rtsp_port" --user admin --password "$cam_password" \
    --size 704x576 --fps 25 > "$demo/fake-camera-$i.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 50); do [ -S "$SCADA_SIM_SOCKET" ] && break; sleep 0.1; done
demo/driver.sh "$sim" > /dev/null 2>&1 &
pids+=($!)
sleep 1

cat <<INFO
Demo folder:       $demo
Recordings:        $demo/VideoData/Cam1/ ... Cam3/  (MP4 while an alarm holds)
Snapshots:         curl -u operator:\$(cat $demo/http_password) -o cam1.jpg http://127.0.0.1:$http_port/Cam1/snapshot.jpg
                   (also /Cam2/snapshot.jpg and /Cam3/snapshot.jpg)
Tags:              SCADA_SIM_SOCKET=$SCADA_SIM_SOCKET $sim list
                   ... $sim get CAM1_REC   (0 idle, 1 recording, 2 refused)
                   ... $sim get CAM1_LINK  (0 up, 1 lost)
Alarms:            Cam1 when TEMP_1 rises through 60, Cam2 when DOOR_1 changes,
                   Cam3 while ALARM_3 > 0; the driver moves them about once a minute.
Stop:              Ctrl-C
INFO

if [ -n "${DISPLAY:-}" ]; then
  "$server" --dir "$demo" &
else
  echo "No display: running headless, status log below."
  "$server" --dir "$demo" --headless &
fi
server_pid=$!
wait "$server_pid" || true
server_pid=
