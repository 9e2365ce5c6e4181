"""A camera that serves RTP over UDP only: in the default auto mode the server connects over
UDP, and an alarm records a file that decodes and lasts as long as the alarm, give or take
one key-frame interval."""
import os
import subprocess
import sys
import time

from pvs_e2e import check, eventinfo, ffprobe, run, settings_xml, wait_for

SAVING_TIME = 6
KEY_INTERVAL_S = 1.0  # the fake camera's default: a key frame every second


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.start_camera("127.0.0.1", extra=("--transport", "udp-only"))
    rig.write_settings(settings_xml([dict(
        conditions=eventinfo(2, "TEMP", high=50.0), saving_time=SAVING_TIME)]))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    rig.wait_tag("REC", 0, 5)
    time.sleep(2)  # a few checks below the threshold, so the rise is a crossing

    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    began = time.monotonic()
    rig.sim("set", "TEMP", "20")
    rig.wait_tag("REC", 0, SAVING_TIME + 10)
    lasted = time.monotonic() - began
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    files = wait_for("a recording file", lambda: [f for f in os.listdir(folder)
                                                  if f.endswith(".mp4")], 10)
    check(len(files) == 1, f"unexpected files {files}")
    path = os.path.join(folder, files[0])
    codec, duration = ffprobe(path)
    check(codec == "h264", f"codec {codec}")
    # The file begins at the key frame before the alarm; 0.5 s for reading the tags.
    check(abs(duration - lasted) <= KEY_INTERVAL_S + 0.5,
          f"file lasts {duration:.1f} s, the alarm {lasted:.1f} s")
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                             capture_output=True, text=True, timeout=60)
    check(decoded.returncode == 0 and not decoded.stderr.strip(),
          f"the file does not decode cleanly: {decoded.stderr.strip()[:500]}")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
