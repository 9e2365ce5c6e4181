"""The archive on a small tmpfs that fills up during an alarm: the file ends cleanly at its
last complete fragment, the record-state tag says 2 with one status line, the other camera
is still served, and once space comes back (alarm still on) a new part begins and the tag
returns to 1, then to 0 after the alarm."""
import os
import sys
import time
import urllib.request

import pvs_disk
from pvs_e2e import check, eventinfo, ffprobe, free_port, run, settings_xml, wait_for

SAVING_TIME = 4
FAILURE_LINE = "Cam1: Ошибка записи видеофайла, запись прервана."


def snapshot(port, camera):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{camera}/snapshot.jpg", timeout=10) as r:
        body = r.read()
        check(r.status == 200 and body[:2] == b"\xff\xd8", f"{camera}: no JPEG")


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\nLINK2 9 0 10\nREC2 9 0 10\n")
    archive = os.path.join(rig.dir, "VideoData")
    pvs_disk.mount_tmpfs(archive, 20)
    try:
        filler = pvs_disk.fill(archive, 3 << 20)
        port = free_port()
        rig.start_sim()
        rig.start_camera("127.0.0.1", extra=("--bitrate", "4000"))
        rig.start_camera("127.0.0.2")
        rig.write_settings(settings_xml([
            dict(name="Cam1", conditions=eventinfo(5, "TEMP > 50"), saving_time=SAVING_TIME),
            dict(name="Cam2", ip_address="127.0.0.2", CheckConnectionTagName="LINK2",
                 RecordStateTagName="REC2")], service=True, http_port=port))
        rig.start_server()
        rig.wait_tag("LINK", 0, 30)
        rig.wait_tag("LINK2", 0, 30)

        rig.sim("set", "TEMP", "80")
        rig.wait_tag("REC", 1, 10)
        rig.wait_tag("REC", 2, 60)
        rig.wait_log(FAILURE_LINE, 5)
        folder = os.path.join(archive, "Cam1")
        cut = pvs_disk.mp4_files(folder)
        check(len(cut) == 1, f"files after the disk filled: {cut}")
        errors = pvs_disk.decode_errors(os.path.join(folder, cut[0]))
        check(errors == "", f"the file cut by the full disk does not decode cleanly: {errors}")
        _, cut_duration = ffprobe(os.path.join(folder, cut[0]))
        check(cut_duration > 1, f"the cut file lasts {cut_duration} s")

        # While the disk stays full: both cameras answer, the tag stays 2, no second line.
        for _ in range(3):
            snapshot(port, "Cam2")
            snapshot(port, "Cam1")
            time.sleep(1)
        check(rig.tag("REC") == 2, "record tag left 2 while the disk is full")
        check(rig.log().count(FAILURE_LINE) == 1, "the failure was logged more than once")
        check(rig.tag("REC2") == 0 and rig.tag("LINK2") == 0, "the other camera's tags moved")

        os.remove(filler)
        rig.wait_tag("REC", 1, 15)
        resumed = time.monotonic()
        time.sleep(5)
        rig.sim("set", "TEMP", "20")
        rig.wait_tag("REC", 0, SAVING_TIME + 10)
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
        check(rig.log().count(FAILURE_LINE) == 1, "the failure was logged more than once")
        snapshot(port, "Cam2")
        check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    finally:
        try:
            rig.stop_server()
        finally:
            pvs_disk.unmount_all()


sys.exit(run(test))
