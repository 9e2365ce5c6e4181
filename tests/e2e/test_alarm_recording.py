"""Alarm tag crosses its threshold: recording starts, the record-state tag follows, the
file is named by its start time and ffprobe reads it as H.264 of the expected length."""
import os
import re
import sys
import time

from pvs_e2e import check, ffprobe, run, start_with_alarm, wait_for

SAVING_TIME = 6
NAME = re.compile(r"^\(000\)_\d{2}-\d{2}-\d{4}-\d{2}-\d{2}-\d{2}\.mp4$")


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.start_camera("127.0.0.1")
    start_with_alarm(rig, SAVING_TIME)
    check(rig.tag("REC") == 0, "recording started without an alarm")

    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    began = time.monotonic()
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    files = wait_for("a recording file", lambda: [f for f in os.listdir(folder)
                                                  if f.endswith(".mp4")], 10)
    check(len(files) == 1 and NAME.match(files[0]), f"unexpected files {files}")

    rig.wait_tag("REC", 0, SAVING_TIME + 10)
    lasted = time.monotonic() - began
    check(SAVING_TIME - 1.5 <= lasted <= SAVING_TIME + 3,
          f"recording state lasted {lasted:.1f} s, saving_time is {SAVING_TIME} s")
    codec, duration = ffprobe(os.path.join(folder, files[0]))
    check(codec == "h264", f"codec {codec}")
    check(SAVING_TIME - 2 <= duration <= SAVING_TIME + 4,
          f"file lasts {duration:.1f} s, expected about {SAVING_TIME} s")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
