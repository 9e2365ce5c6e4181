"""A camera whose clock jumps during a recording (back a minute, as after a reboot, or
ahead an hour, as when it is set): the file goes on and its duration follows the wall
clock; it decodes cleanly."""
import os
import signal
import sys
import time

import pvs_disk
from pvs_e2e import check, eventinfo, ffprobe, run, settings_xml, wait_for

SAVING_TIME = 3


def test(make):
    for jump in (-60, 3600):
        rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
        rig.start_sim()
        camera = rig.start_camera("127.0.0.1", extra=("--clock-jump", str(jump)))
        rig.write_settings(settings_xml([dict(
            conditions=eventinfo(5, "TEMP > 50"), saving_time=SAVING_TIME)]))
        rig.start_server()
        rig.wait_tag("LINK", 0, 30)
        rig.sim("set", "TEMP", "80")
        rig.wait_tag("REC", 1, 10)
        began = time.monotonic()
        # Recorded time on either side of the jump, which the file's duration must follow.
        time.sleep(4)
        camera.send_signal(signal.SIGUSR1)
        time.sleep(5)
        rig.sim("set", "TEMP", "20")
        rig.wait_tag("REC", 0, SAVING_TIME + 10)
        wall = time.monotonic() - began
        check(rig.tag("LINK") == 0, f"jump {jump} s: the link was reported lost")

        folder = os.path.join(rig.dir, "VideoData", "Cam1")
        files = pvs_disk.mp4_files(folder)
        check(len(files) == 1, f"jump {jump} s: files {files}")
        path = os.path.join(folder, files[0])
        errors = pvs_disk.decode_errors(path)
        check(errors == "", f"jump {jump} s: the file does not decode cleanly: {errors}")
        _, duration = ffprobe(path)
        # Up to a key-frame group of pre-roll before the tag rose.
        check(wall - 1.5 <= duration <= wall + 2,
              f"jump {jump} s: the file lasts {duration:.1f} s, recorded for {wall:.1f} s")
        check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
        rig.close()


sys.exit(run(test))
