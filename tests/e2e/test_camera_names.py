"""A camera whose name is not one folder name ("../x") beside a normal one: the server runs
and the normal camera records; the refused camera gets no check thread, no folder and no
archive on the browser interface; nothing outside VideoData is written or deleted (not
even a recording-named file planted where that camera would have recorded); the status
log and standard error say why."""
import json
import os
import re
import subprocess
import sys

from pvs_e2e import (SERVER, check, eventinfo, free_port, hold_for_checks, run, settings_xml,
                     wait_for)
from pvs_web import request

HOSTILE = "../x"
RULE = "имя камеры не может содержать «/» и «\\»"
PLANTED = "(000)_01-01-2020-10-00-00.mp4"
PLANTED_SIZE = 2 * 1048576  # over the 1 MB limit: a purge there would delete it


def outside_video_data(top):
    """Every path under top except VideoData and what it holds."""
    paths = set()
    for root, dirs, files in os.walk(top):
        if root == top:
            dirs[:] = [d for d in dirs if d != "VideoData"]
        for name in dirs + files:
            paths.add(os.path.relpath(os.path.join(root, name), top))
    return paths


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\nLINKX 9 0 10\nRECX 9 0 10\n")
    web_port = free_port()
    with open(os.path.join(rig.dir, "pellmar_video_server.ini"), "a") as f:
        f.write(f"[web]\r\nport={web_port}\r\nbind=127.0.0.1\r\n")
    planted = os.path.join(rig.dir, "x", PLANTED)
    os.makedirs(os.path.dirname(planted))
    with open(planted, "wb") as f:
        f.truncate(PLANTED_SIZE)
    rig.start_sim()
    rig.start_camera("127.0.0.1")
    alarm = eventinfo(2, "TEMP", high=50.0)
    rig.write_settings(settings_xml([
        dict(name="Cam1", conditions=alarm, saving_time=4),
        dict(name=HOSTILE, conditions=alarm, saving_time=4, CheckConnectionTagName="LINKX",
             RecordStateTagName="RECX"),
    ], max_dvr_mb=1))
    out, err = os.path.join(rig.dir, "out.txt"), os.path.join(rig.dir, "err.txt")
    with open(out, "w") as o, open(err, "w") as e:
        before = outside_video_data(rig.dir)
        rig.server = subprocess.Popen([SERVER, "--dir", rig.dir, "--headless"], env=rig.env,
                                      stdout=o, stderr=e)
    rig.server_log = out

    rig.wait_tag("LINK", 0, 30)
    refusal = f"\t{HOSTILE}: камера не запущена: {RULE}.\n"
    wait_for("the refusal in the status log", lambda: refusal in read(out), 10)
    check(f'pellmar_video_server: warning: camera 2 "{HOSTILE}" is not started: {RULE}\n'
          in read(err), f"no refusal on standard error: {read(err)!r}")

    # The normal camera records.
    hold_for_checks()
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    wait_for("Cam1's recording", lambda: [f for f in os.listdir(folder) if f.endswith(".mp4")],
             10)
    rig.wait_tag("REC", 0, 15)

    # The refused camera has no check thread: its tags were never written.
    check(rig.tag("LINKX") == 9 and rig.tag("RECX") == 9, "the refused camera was checked")
    status, _, body = request(web_port, "/api/cameras", auth=None)
    names = [c["name"] for c in json.loads(body)["cameras"]]
    check(status == 200 and names == ["Cam1"], f"cameras on the web: {status} {names}")
    for path in ("/api/cameras/..%2Fx/recordings", "/recordings/..%2Fx/" + PLANTED,
                 "/camera/..%2Fx"):
        status, _, body = request(web_port, path, auth=None)
        check(status == 404, f"{path}: {status} {body[:200]!r}")

    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    check(os.listdir(os.path.join(rig.dir, "VideoData")) == ["Cam1"],
          f"VideoData holds {os.listdir(os.path.join(rig.dir, 'VideoData'))}")
    after = outside_video_data(rig.dir)
    check(before <= after, f"deleted outside VideoData: {sorted(before - after)}")
    # Temp/ and the event journal (with its write-ahead files) are the server's own.
    made = {p for p in after - before
            if not re.match(r"^(Temp(/|$)|pellmar_video_server\.events\.sqlite(-wal|-shm)?$)", p)}
    check(not made, f"written outside VideoData: {sorted(made)}")
    check(os.path.getsize(planted) == PLANTED_SIZE, "the planted file was changed")


sys.exit(run(test))
