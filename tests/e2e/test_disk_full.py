"""The archive on a small tmpfs that fills up during an alarm: the file ends cleanly at its
last complete fragment, the record-state tag says 2 with one status line, the other camera
is still served, and once space comes back (alarm still on) a new part begins and the tag
returns to 1, then to 0 after the alarm."""
import os
import sys
import time

import pvs_disk
from pvs_e2e import check, ffprobe, run

def test(make):
    rig = make(pvs_disk.TAGS)
    archive = os.path.join(rig.dir, "VideoData")
    pvs_disk.mount_tmpfs(archive, 20)
    try:
        filler = pvs_disk.fill(archive, 3 << 20)
        port = pvs_disk.start_two_cameras(rig, cam1_extra=("--bitrate", "4000"))

        rig.sim("set", "TEMP", "80")
        rig.wait_tag("REC", 1, 10)
        rig.wait_tag("REC", 2, 60)
        rig.wait_log(pvs_disk.FAILURE_LINE, 5)
        folder = os.path.join(archive, "Cam1")
        cut = pvs_disk.mp4_files(folder)
        check(len(cut) == 1, f"files after the disk filled: {cut}")
        errors = pvs_disk.decode_errors(os.path.join(folder, cut[0]))
        check(errors == "", f"the file cut by the full disk does not decode cleanly: {errors}")
        _, cut_duration = ffprobe(os.path.join(folder, cut[0]))
        check(cut_duration > 1, f"the cut file lasts {cut_duration} s")

        # While the disk stays full: both cameras answer, the tag stays 2, no second line.
        for _ in range(3):
            pvs_disk.snapshot(port, "Cam2")
            pvs_disk.snapshot(port, "Cam1")
            time.sleep(1)  # the disk stays full for a few checks
        check(rig.tag("REC") == 2, "record tag left 2 while the disk is full")
        check(rig.log().count(pvs_disk.FAILURE_LINE) == 1, "the failure was logged more than once")
        check(rig.tag("REC2") == 0 and rig.tag("LINK2") == 0, "the other camera's tags moved")

        os.remove(filler)
        rig.wait_tag("REC", 1, 15)
        resumed = time.monotonic()
        time.sleep(5)  # five seconds of the resumed recording
        rig.sim("set", "TEMP", "20")
        rig.wait_tag("REC", 0, pvs_disk.SAVING_TIME + 10)
        wall = time.monotonic() - resumed

        files = pvs_disk.mp4_files(folder)
        check(len(files) == 2 and files[0] == cut[0], f"files after space came back: {files}")
        check(files[1].startswith("(001)_") and files[1][6:] == cut[0][6:],
              f"the new file is not the next part: {files}")
        for f in files:
            errors = pvs_disk.decode_errors(os.path.join(folder, f))
            check(errors == "", f"{f} does not decode cleanly: {errors}")
        _, duration = ffprobe(os.path.join(folder, files[1]))
        # The tag returns to 1 with the part's first fragment (up to a second after it began).
        check(wall - 1 <= duration <= wall + 3,
              f"the new part lasts {duration:.1f} s, recorded for about {wall:.1f} s")
        check(rig.log().count(pvs_disk.FAILURE_LINE) == 1, "the failure was logged more than once")
        pvs_disk.snapshot(port, "Cam2")
        check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    finally:
        try:
            rig.stop_server()
        finally:
            pvs_disk.unmount_all()


sys.exit(run(test))
