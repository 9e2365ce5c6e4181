#!/usr/bin/env bash
# Moves the demo tags so that each camera's alarm begins and ends about once a minute:
#   TEMP_1 ramps 20 -> 80 -> 20 over 60 s (camera 1 records when it rises through 60),
#   DOOR_1 toggles every 40 s (camera 2 records on every change),
#   ALARM_3 is 1 for 15 s of every 70 s, first after 10 s (camera 3 records while it holds).
set -u
SIM=${1:?scada-sim path}
t=0
while true; do
  phase=$((t % 60))
  if [ $phase -lt 30 ]; then temp=$((20 + phase * 2)); else temp=$((80 - (phase - 30) * 2)); fi
  "$SIM" set TEMP_1 "$temp" >/dev/null 2>&1
  [ $((t % 40)) -eq 0 ] && "$SIM" set DOOR_1 $(( (t / 40) % 2 )) >/dev/null 2>&1
  if [ $((t % 70)) -ge 10 ] && [ $((t % 70)) -lt 25 ]; then a=1; else a=0; fi
  "$SIM" set ALARM_3 "$a" >/dev/null 2>&1
  sleep 1
  t=$((t + 1))
done
