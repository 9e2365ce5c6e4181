#!/usr/bin/env bash
# Installs what is missing, builds, and starts the whole demo on loopback:
# the SCADA runtime simulator with demo tags, three fake RTSP cameras on 127.0.0.1-3,
# a driver that moves the tags, and the server (window when a display is there,
# headless otherwise). Ctrl-C stops everything in order.
#
#   ./scripts/run.sh           keeps the demo settings of an earlier run (changes made in the
#                              dialogs survive the restart they ask for)
#   ./scripts/run.sh --reset   writes fresh demo settings and passwords first
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
reset=${PVS_DEMO_RESET:-0}
for arg in "$@"; do
  case $arg in
    --reset) reset=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done

echo "Checking the Debian packages..."
./scripts/install-deps.sh
echo "Building (the first build takes a few minutes)..."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target pellmar_video_server scada-sim fake-camera

bin=$root/build
server=$bin/src/app/pellmar_video_server
sim=$bin/tools/scada-sim/scada-sim
camera=$bin/tools/fake-camera/fake-camera

demo=${PVS_DEMO_DIR:-$root/demo-run}
rtsp_port=${PVS_DEMO_RTSP_PORT:-8554}
http_port=${PVS_DEMO_HTTP_PORT:-48080}
web_port=${PVS_DEMO_WEB_PORT:-8088}
mkdir -p "$demo"
settings=$demo/pellmar_video_server.xml
export SCADA_SIM_SOCKET=$demo/scada-sim.sock
if [ "$reset" = 1 ] || [ ! -s "$settings" ] || [ ! -s "$demo/camera_password" ] ||
   [ ! -s "$demo/http_password" ]; then
  echo "Writing fresh demo settings: $settings"
  # Fresh demo passwords, kept in owner-only files of the demo folder (never printed, never
  # on a command line).
  (umask 077
   head -c 9 /dev/urandom | base64 | tr -d '/+=' > "$demo/camera_password"
   head -c 9 /dev/urandom | base64 | tr -d '/+=' > "$demo/http_password"
   sed -e "s/@HTTP_PORT@/$http_port/" -e "s/@HTTP_PASSWORD@/$(cat "$demo/http_password")/" \
       -e "s/@CAM_PASSWORD@/$(cat "$demo/camera_password")/" demo/settings.xml.in > "$settings")
else
  echo "Keeping the demo settings of the last run: $settings (--reset writes fresh ones)"
fi
# The hints below follow the settings as they stand (the dialogs may have changed them).
kept_port=$(sed -n 's:.*<http_port>\([0-9]*\)</http_port>.*:\1:p' "$settings" | head -n 1)
http_port=${kept_port:-$http_port}
http_user=$(sed -n 's:.*<http_username>\([^<]*\)</http_username>.*:\1:p' "$settings" | head -n 1)
printf '[snapshot]\r\nsnapshot_waiting_interval=5000\r\n[runtime]\r\nsocket=%s\r\n[camera]\r\nrtsp_port=%s\r\nrtsp_path=/Streaming/Channels/101\r\n[web]\r\nport=%s\r\nbind=127.0.0.1\r\n' \
  "$SCADA_SIM_SOCKET" "$rtsp_port" "$web_port" > "$demo/pellmar_video_server.ini"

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
trap cleanup EXIT
trap "cleanup; exit 130" INT TERM

"$sim" serve --tags demo/tags.txt --socket "$SCADA_SIM_SOCKET" > "$demo/scada-sim.log" 2>&1 &
pids+=($!)
echo "Starting scada-sim, three fake cameras and the tag driver (logs in $demo/)..."
for i in 1 2 3; do
  "$camera" --address 127.0.0.$i --port "$rtsp_port" --user admin \
    --password-file "$demo/camera_password" --size 704x576 --fps 25 \
    > "$demo/fake-camera-$i.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 50); do [ -S "$SCADA_SIM_SOCKET" ] && break; sleep 0.1; done
demo/driver.sh "$sim" > /dev/null 2>&1 &
pids+=($!)
sleep 1

cat <<INFO
Browser:           http://127.0.0.1:$web_port/   live wall, archive and playback
                   (user ${http_user:-operator}, password in $demo/http_password)
Demo folder:       $demo
Recordings:        $demo/VideoData/Cam1/ ... Cam3/  (MP4 while an alarm holds)
Snapshots:         curl -u ${http_user:-operator}:\$(cat $demo/http_password) -o cam1.jpg http://127.0.0.1:$http_port/Cam1/snapshot.jpg
                   (also /Cam2/snapshot.jpg and /Cam3/snapshot.jpg)
Tags:              $sim --socket $SCADA_SIM_SOCKET list
                   $sim --socket $SCADA_SIM_SOCKET get CAM1_REC   # 0 idle, 1 recording, 2 refused
                   $sim --socket $SCADA_SIM_SOCKET get CAM1_LINK  # 0 up, 1 lost
Alarms:            Cam1 when TEMP_1 rises through 60, Cam2 when DOOR_1 changes,
                   Cam3 while ALARM_3 > 0; the driver moves them about once a minute.
Stop:              Ctrl-C
INFO

run_server() {
  "$server" --dir "$demo" "$@" &
  server_pid=$!
  code=0
  wait "$server_pid" || code=$?
  server_pid=
  return $code
}
code=0
if [ -n "${DISPLAY:-}" ]; then
  echo "Starting the server with its window on $DISPLAY (status log in the window, \"Состояние\")."
  run_server || code=$?
  if [ "$code" = 2 ]; then
    echo "The window could not open: running headless instead, status log below."
    code=0
    run_server --headless || code=$?
  fi
else
  echo "No display: running headless, status log below."
  run_server --headless || code=$?
fi
[ "$code" = 0 ] || echo "The server ended with exit code $code (see the line above)."
