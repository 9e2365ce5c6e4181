"""The archive on an ext4 image frozen with fsfreeze during an alarm: snapshots of both
cameras still answer, the record-state tag says 2 with one status line and returns to 0
after the alarm, and the recording resumes once the disk thaws. Frozen again, SIGTERM ends
the server's work at once; the process leaves as soon as the disk lets its last write go.
Every file decodes cleanly."""
import os
import sys
import time

import pvs_disk
from pvs_e2e import check, run, wait_for


def state(stat_path):
    """State letter in a /proc stat file, or None once the process or thread is gone."""
    try:
        with open(stat_path) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def leader_state(pid):
    """State of the process's main thread."""
    return state(f"/proc/{pid}/stat")


def blocked_thread(pid):
    """True when a thread of the process sleeps uninterruptibly (a write to a frozen disk)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    return any(state(f"/proc/{pid}/task/{t}/stat") == "D" for t in tasks)


def test(make):
    rig = make(pvs_disk.TAGS)
    archive = os.path.join(rig.dir, "VideoData")
    pvs_disk.mount_ext4_image(archive, os.path.join(rig.dir, "archive.img"), 128)
    try:
        port = pvs_disk.start_two_cameras(rig)
        folder = os.path.join(archive, "Cam1")

        rig.sim("set", "TEMP", "80")
        rig.wait_tag("REC", 1, 10)
        wait_for("a recording file", lambda: pvs_disk.mp4_files(folder), 10)
        time.sleep(2)  # seconds of recording before the disk freezes

        pvs_disk.freeze(archive)
        # Captures of both cameras go on (each well inside its 4 s deadline, never hung).
        for _ in range(4):
            for camera in ("Cam1", "Cam2"):
                took = pvs_disk.snapshot(port, camera)
                check(took < 4, f"{camera} snapshot took {took:.1f} s with the disk frozen")
            time.sleep(1)  # a snapshot a second while the disk stays frozen
        rig.wait_tag("REC", 2, 20)
        rig.wait_log(pvs_disk.FAILURE_LINE, 5)
        rig.sim("set", "TEMP", "20")
        rig.wait_tag("REC", 0, pvs_disk.SAVING_TIME + 10)
        pvs_disk.snapshot(port, "Cam2")
        check(rig.tag("LINK") == 0 and rig.tag("LINK2") == 0 and rig.tag("REC2") == 0,
              "link tags or the other camera's record tag moved")

        pvs_disk.thaw(archive)
        rig.sim("set", "TEMP", "80")
        rig.wait_tag("REC", 1, 15)
        wait_for("the new recording's file", lambda: len(pvs_disk.mp4_files(folder)) >= 2, 10)
        time.sleep(3)  # a few seconds of the new recording

        # Frozen again, then SIGTERM: everything but the stalled write ends at once.
        pvs_disk.freeze(archive)
        wait_for("a write held up by the frozen disk", lambda: blocked_thread(rig.server.pid), 10)
        rig.server.terminate()
        wait_for("the server's main thread to end",
                 lambda: leader_state(rig.server.pid) in (None, "Z"), 15)
        pvs_disk.thaw(archive)
        try:
            code = rig.server.wait(15)
        except Exception:
            raise AssertionError("the server did not leave once the disk thawed")
        check(code == 0, f"exit code {code} after SIGTERM")

        files = pvs_disk.mp4_files(folder)
        check(len(files) == 2, f"files: {files}")
        for f in files:
            errors = pvs_disk.decode_errors(os.path.join(folder, f))
            check(errors == "", f"{f} does not decode cleanly: {errors}")
        check(rig.log().count(pvs_disk.FAILURE_LINE) >= 1, "no status line for the stalled disk")
    finally:
        try:
            pvs_disk.thaw(archive)
            rig.stop_server()
        finally:
            pvs_disk.unmount_all()


sys.exit(run(test))
