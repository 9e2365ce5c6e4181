"""Shared set-up of the browser interface tests: the real server with [web] on a loopback
port, a fake camera that has recorded, a second camera that never answers, and a disabled
third one."""
import base64
import http.client
import os
import subprocess

from pvs_e2e import eventinfo, free_port, hold_for_checks, settings_xml, wait_for

USER, PASSWORD = "operator", "s3cret"
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
# Markup in a description must reach the page as text.
HOSTILE = '<img src=x onerror="alert(1)">&\'"'


def request(port, path, auth=AUTH, method="GET", headers=None):
    """(status, headers dict with lower-case names, body) for a raw path, sent as is."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    h = dict(headers or {})
    if auth:
        h["Authorization"] = auth
    c.putrequest(method, path, skip_host=False, skip_accept_encoding=True)
    for k, v in h.items():
        c.putheader(k, v)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def start(make, record_seconds=6):
    """Returns (rig, web port, snapshot port, Cam1's archive folder) once Cam1 has
    finished one recording and begun a second one, which is still being written."""
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\nLINK2 9 0 10\nREC2 9 0 10\n"
               "LINK3 9 0 10\nREC3 9 0 10\n")
    web_port, snap_port = free_port(), free_port()
    with open(os.path.join(rig.dir, "pellmar_video_server.ini"), "a") as f:
        f.write(f"[web]\r\nport={web_port}\r\nbind=127.0.0.1\r\n")
    rig.start_sim()
    rig.start_camera("127.0.0.1")
    alarm = eventinfo(2, "TEMP", high=50.0)
    rig.write_settings(settings_xml([
        dict(name="Cam1", description="Вход, ворота 1", conditions=alarm,
             saving_time=record_seconds, shapshot_width=352, shapshot_height=288),
        dict(name="Cam2", description=HOSTILE, ip_address="127.0.0.2",
             CheckConnectionTagName="LINK2", RecordStateTagName="REC2"),
        dict(name="Cam3", enabled=False, ip_address="127.0.0.3",
             CheckConnectionTagName="LINK3", RecordStateTagName="REC3"),
    ], service=True, http_port=snap_port, http_user=USER, http_password=PASSWORD))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    hold_for_checks()
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    # First recording: start, let it end.
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    rig.wait_tag("REC", 0, record_seconds + 10)
    rig.sim("set", "TEMP", "20")
    hold_for_checks()
    # Second one, left running.
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    wait_for("two recordings", lambda: len([f for f in os.listdir(folder)
                                            if f.endswith(".mp4")]) >= 2, 10)
    return rig, web_port, snap_port, folder


H265_NAME = "(000)_03-01-2026-00-00-00.mp4"


def add_h265_recording(folder):
    """An older H.265 recording in the camera's folder (as a camera of that kind would leave
    it); its name, or None when ffmpeg has no H.265 encoder."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libx265",
                        "-preset", "ultrafast", "-x265-params", "log-level=error",
                        "-tag:v", "hvc1", "-movflags", "frag_keyframe+empty_moov",
                        "-f", "mp4", os.path.join(folder, H265_NAME)],
                       capture_output=True, text=True, timeout=60)
    return H265_NAME if r.returncode == 0 else None
