"""What happened, through the API: an alarm raised and dropped, the camera killed and started
again, the runtime killed and started again. The journal's rows (/api/events) and the day's
timeline say exactly that, in that order, and the stop is journaled with its signal."""
import json
import os
import signal
import sqlite3
import sys
import time

from pvs_e2e import check, eventinfo, free_port, hold_for_checks, run, settings_xml, wait_for
from pvs_web import PASSWORD, USER, request


def kinds_of(port, path):
    status, headers, body = request(port, path)
    check(status == 200 and headers["content-type"].startswith("application/json"),
          f"{path}: {status} {body[:200]!r}")
    return json.loads(body)


def in_order(kinds, wanted):
    """True when every wanted kind (a tuple: any of them) comes in that order in kinds."""
    at = 0
    for want in wanted:
        while at < len(kinds) and kinds[at] not in want:
            at += 1
        if at == len(kinds):
            return False
        at += 1
    return True


EXPECTED = [("server-started",), ("alarm-began",), ("file-begun",), ("file-ended",),
            ("alarm-ended",), ("stream-lost", "link-lost"), ("stream-restored", "link-restored"),
            ("runtime-lost",), ("runtime-restored",)]


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    port = free_port()
    with open(os.path.join(rig.dir, "pellmar_video_server.ini"), "a") as f:
        f.write(f"[web]\r\nport={port}\r\nbind=127.0.0.1\r\n")
    sim = rig.start_sim()
    camera = rig.start_camera("127.0.0.1")
    rig.write_settings(settings_xml([dict(conditions=eventinfo(2, "TEMP", high=50.0),
                                          saving_time=3)],
                                    service=True, http_port=free_port(), http_user=USER,
                                    http_password=PASSWORD))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    hold_for_checks()

    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    time.sleep(2)  # the alarm holds for two seconds of recording
    rig.sim("set", "TEMP", "20")
    rig.wait_tag("REC", 0, 15)

    def camera_rows():
        return [e["kind"] for e in kinds_of(port, "/api/events?camera=Cam1")["events"]]
    camera.send_signal(signal.SIGKILL)
    camera.wait(10)
    wait_for("the camera's loss journaled",
             lambda: {"stream-lost", "link-lost"} & set(camera_rows()), 30)
    rig.start_camera("127.0.0.1")
    wait_for("the camera back in the journal",
             lambda: {"stream-restored", "link-restored"} & set(camera_rows()), 60)

    sim.send_signal(signal.SIGKILL)
    sim.wait(10)
    wait_for("the runtime's loss journaled", lambda: kinds_of(
        port, "/api/events?kind=runtime-lost")["events"], 10)
    rig.start_sim()
    wait_for("the runtime back in the journal", lambda: "runtime-restored" in [
        e["kind"] for e in kinds_of(port, "/api/events?kind=runtime-restored")["events"]], 30)

    events = kinds_of(port, "/api/events?limit=1000")["events"]
    kinds = [e["kind"] for e in reversed(events)]
    print("journal:", kinds)
    check(in_order(kinds, EXPECTED), f"the journal says otherwise: {kinds}")
    check(all(e["camera"] == "" for e in events if e["kind"].startswith(("runtime", "server"))),
          "server rows named a camera")
    began = [e["detail"] for e in events if e["kind"] == "alarm-began"]
    check(len(began) == 1 and "TEMP" in began[0], f"alarm-began detail {began}")

    day = time.strftime("%Y-%m-%d")
    timeline = kinds_of(port, f"/api/cameras/Cam1/timeline?day={day}")
    line = [e["kind"] for e in timeline["events"]]
    print("timeline:", line)
    check(in_order(line, EXPECTED), f"the timeline's events say otherwise: {line}")
    files = sorted(f for f in os.listdir(os.path.join(rig.dir, "VideoData", "Cam1"))
                   if f.endswith(".mp4"))
    spans = timeline["recordings"]
    check([s["file"] for s in spans] == files and not any(s["growing"] for s in spans),
          f"timeline recordings {spans} for files {files}")
    check(all(s["start"] < s["end"] for s in spans), f"empty spans {spans}")

    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    db = sqlite3.connect(os.path.join(rig.dir, "pellmar_video_server.events.sqlite"))
    last = db.execute("SELECT kind, detail FROM events ORDER BY id DESC LIMIT 1").fetchone()
    db.close()
    check(last == ("server-stopped", "сигнал SIGTERM"), f"last row {last}")


sys.exit(run(test))
