"""Pictures from the camera's second stream ([camera] snapshot_path): snapshots and the
browser's live pictures come from it (its size, before any scaling), the main stream keeps
recording at its own size; the second session closes once nobody asks for pictures and
opens again with the next request; a second stream that stops serving leaves the snapshots
to the main stream, with one status line."""
import os
import signal
import subprocess
import sys

import pvs_web
from pvs_e2e import check, eventinfo, free_port, run, settings_xml, wait_for
from pvs_web import request

SECOND = "/Streaming/Channels/102"
PASSWORD = "Sec0nd-Str3am"
FALLBACK = f"Cam1: второй поток ({SECOND}) не отвечает, снимки идут из основного потока"


def jpeg_size(data):
    i = 2
    while i + 9 <= len(data):
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


def video_size(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    return tuple(int(v) for v in r.stdout.strip().split(",")) if r.returncode == 0 else None


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    web_port, snap_port = free_port(), free_port()
    ini = os.path.join(rig.dir, "pellmar_video_server.ini")
    with open(ini, newline="") as f:
        text = f.read()
    with open(ini, "w", newline="") as f:
        f.write(text.replace(f"rtsp_path={rig.rtsp_path}\r\n",
                             f"rtsp_path={rig.rtsp_path}\r\nsnapshot_path={SECOND}\r\n") +
                f"[web]\r\nport={web_port}\r\nbind=127.0.0.1\r\n")
    rig.start_sim()
    camera = rig.start_camera("127.0.0.1", password=PASSWORD, size="704x576")
    camera_log = os.path.join(rig.dir, "camera-0.log")
    # Width and height 0: pictures at the size they arrive in.
    rig.write_settings(settings_xml([dict(password=PASSWORD, shapshot_width=0, shapshot_height=0,
                                          conditions=eventinfo(2, "TEMP", high=50.0),
                                          saving_time=2)],
                                    service=True, http_port=snap_port, http_user=pvs_web.USER,
                                    http_password=pvs_web.PASSWORD))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)

    def viewers():
        with open(camera_log, errors="replace") as f:
            lines = [l for l in f if l.startswith("fake-camera: second stream viewers ")]
        return int(lines[-1].split()[-1]) if lines else 0

    def picture(port, path):
        status, headers, body = request(port, path)
        if status == 200 and headers.get("content-type") == "image/jpeg":
            return jpeg_size(body)
        return None

    def snapshot():
        return picture(snap_port, "/Cam1/snapshot.jpg")

    size = wait_for("a snapshot", snapshot, 20)
    check(size == (352, 288), f"snapshot of {size}, not from the second stream")
    check(picture(web_port, "/live/Cam1") == (352, 288), "live picture not from the second stream")
    check(viewers() == 1, f"{viewers()} connections to the second stream")

    # A recording while pictures are taken: the main stream's own size.
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    for _ in range(20):
        check(snapshot() == (352, 288), "a snapshot during the recording changed streams")
    rig.sim("set", "TEMP", "20")
    rig.wait_tag("REC", 0, 20)
    files = [f for f in os.listdir(folder) if f.endswith(".mp4")]
    check(len(files) == 1, f"recordings {files}")
    check(video_size(os.path.join(folder, files[0])) == (704, 576),
          f"recording of {video_size(os.path.join(folder, files[0]))}")

    # Nobody asks: the second session goes (half a minute idle), the next request opens it.
    wait_for("the idle second stream closed", lambda: viewers() == 0, 90)
    check(rig.tag("LINK") == 0, "the main stream went with the second one")
    check(snapshot() == (352, 288), "the second stream did not open again")
    check(viewers() == 1, f"{viewers()} connections to the second stream after reopening")

    # The camera stops serving its second stream: pictures from the main one, one line.
    camera.send_signal(signal.SIGUSR2)
    wait_for("the second stream stopped",
             lambda: "fake-camera: second stream stopped" in open(camera_log).read(), 10)
    wait_for("a snapshot from the main stream", lambda: snapshot() == (704, 576), 30)
    for _ in range(5):
        check(snapshot() == (704, 576), "a snapshot after the fall-back came from elsewhere")
    check(picture(web_port, "/live/Cam1") == (704, 576), "live picture after the fall-back")
    log = rig.log()
    check(log.count(FALLBACK) == 1, f"fall-back lines: {log.count(FALLBACK)}\n{log}")
    check(PASSWORD not in log, "the camera's password reached the status log")
    check(rig.tag("LINK") == 0, "the link was reported lost")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    rig.close()


sys.exit(run(test))
