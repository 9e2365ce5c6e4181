"""The event journal on a disk of its own that is frozen with fsfreeze (the journal's file is a
link into an ext4 image; the recordings stay on the normal disk): while it is frozen, snapshots
of both cameras answer, both cameras record and their alarms come and go, and the status log
says once that the journal's disk does not answer. Thawed, the journal is written again, with
the rows that waited, and the server ends in order."""
import os
import sqlite3
import sys
import time

import pvs_disk
from pvs_e2e import check, eventinfo, free_port, run, settings_xml, wait_for

JOURNAL = "pellmar_video_server.events.sqlite"


def rows(path, kind):
    db = sqlite3.connect(path)
    try:
        return db.execute("SELECT camera, detail FROM events WHERE kind = ? ORDER BY id",
                          (kind,)).fetchall()
    finally:
        db.close()


def size_of(folder):
    files = pvs_disk.mp4_files(folder)
    return os.path.getsize(os.path.join(folder, files[-1])) if files else 0


def test(make):
    rig = make(pvs_disk.TAGS)
    disk = os.path.join(rig.dir, "journal-disk")
    pvs_disk.mount_ext4_image(disk, os.path.join(rig.dir, "journal.img"), 32)
    try:
        journal = os.path.join(rig.dir, JOURNAL)
        os.symlink(os.path.join(disk, JOURNAL), journal)
        port = free_port()
        rig.start_sim()
        rig.start_camera("127.0.0.1")
        rig.start_camera("127.0.0.2")
        alarm = eventinfo(5, "TEMP > 50")
        rig.write_settings(settings_xml([
            dict(name="Cam1", conditions=alarm, saving_time=pvs_disk.SAVING_TIME),
            dict(name="Cam2", ip_address="127.0.0.2", conditions=alarm,
                 saving_time=pvs_disk.SAVING_TIME, CheckConnectionTagName="LINK2",
                 RecordStateTagName="REC2")], service=True, http_port=port))
        rig.start_server()
        rig.wait_tag("LINK", 0, 30)
        rig.wait_tag("LINK2", 0, 30)
        wait_for("the journal's first rows", lambda: rows(journal, "server-started"), 10)
        check(os.path.exists(os.path.join(disk, JOURNAL + "-wal")),
              "the journal's write-ahead log is not on the journal's own disk")

        pvs_disk.freeze(disk)
        rig.sim("set", "TEMP", "80")
        for _ in range(4):
            for camera in ("Cam1", "Cam2"):
                took = pvs_disk.snapshot(port, camera)
                check(took < 4, f"{camera} snapshot took {took:.1f} s with the journal frozen")
            time.sleep(1)
        rig.wait_tag("REC", 1, 15)
        rig.wait_tag("REC2", 1, 15)
        cam2 = os.path.join(rig.dir, "VideoData", "Cam2")
        wait_for("Cam2's recording", lambda: size_of(cam2) > 0, 15)
        grown_from = size_of(cam2)
        wait_for("Cam2's recording to grow", lambda: size_of(cam2) > grown_from, 15)

        # The alarm ends and begins again until the journal's stall is said (rows keep
        # coming, and the writer has been stuck long enough).
        stalled = f"Журнал событий {journal}: диск не отвечает"
        began = 1
        while stalled not in rig.log():
            check(began < 8, "the status log never said that the journal's disk does not answer")
            rig.sim("set", "TEMP", "20")
            rig.wait_tag("REC", 0, pvs_disk.SAVING_TIME + 10)
            rig.sim("set", "TEMP", "80")
            rig.wait_tag("REC", 1, 15)
            began += 1
        for camera in ("Cam1", "Cam2"):
            pvs_disk.snapshot(port, camera)
        check(rig.tag("LINK") == 0 and rig.tag("LINK2") == 0 and rig.tag("REC2") == 1,
              "a camera's link or recording moved while the journal was frozen")
        check(pvs_disk.FAILURE_LINE not in rig.log(), "a recording failed")

        pvs_disk.thaw(disk)
        rig.wait_log(f"Журнал событий {journal} снова записывается.", 20)
        log = rig.log()
        check(log.count(stalled) == 1, "the journal's stall was not said exactly once")
        check("строки журнала теряются" not in log, "journal rows were lost")
        cam1_began = [r for r in rows(journal, "alarm-began") if r[0] == "Cam1"]
        check(len(cam1_began) == began,
              f"{began} alarms of Cam1, the journal kept {len(cam1_began)}")

        check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
        last = rows(journal, "server-stopped")
        check(last == [("", "сигнал SIGTERM")], f"server-stopped rows {last}")
        for folder in (os.path.join(rig.dir, "VideoData", c) for c in ("Cam1", "Cam2")):
            for f in pvs_disk.mp4_files(folder):
                errors = pvs_disk.decode_errors(os.path.join(folder, f))
                check(errors == "", f"{f} does not decode cleanly: {errors}")
    finally:
        try:
            pvs_disk.thaw(disk)
            rig.stop_server()
        finally:
            pvs_disk.unmount_all()


sys.exit(run(test))
