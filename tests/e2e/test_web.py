"""The browser interface through the real server: the Basic challenge, the camera and
recording lists, metrics, recordings in byte ranges (bytes equal to the file's, the file
still being written included), and hostile paths and names refused."""
import json
import os
import re
import sys
import time

import pvs_web
from pvs_e2e import check, ffprobe, run, wait_for
from pvs_web import AUTH, HOSTILE, request


def test(make):
    rig, port, snap_port, folder = pvs_web.start(make)

    # Who may in: nobody without the right user and password, and browsers are asked.
    bad = "Basic " + __import__("base64").b64encode(b"operator:wrong").decode()
    for auth in (None, bad, "Digest x"):
        status, headers, _ = request(port, "/api/cameras", auth=auth)
        check(status == 401, f"auth {auth!r}: {status}")
        check(headers.get("www-authenticate", "").startswith('Basic realm="'),
              f"auth {auth!r}: no Basic challenge: {headers}")
    # The snapshot service keeps its own reply, without a challenge.
    status, headers, body = request(snap_port, "/Cam1/snapshot.jpg", auth=None)
    check((status, body) == (401, b"Invalid user name or password!") and
          "www-authenticate" not in headers, f"snapshot 401 changed: {status} {headers} {body}")

    status, headers, body = request(port, "/api/cameras")
    check(status == 200 and headers["content-type"].startswith("application/json"),
          f"/api/cameras: {status} {headers}")
    cameras = json.loads(body)["cameras"]
    check([c["name"] for c in cameras] == ["Cam1", "Cam2"], f"cameras {cameras}")
    check(cameras[1]["description"] == HOSTILE, f"description {cameras[1]['description']!r}")
    check(cameras[0]["link"] == "online" and cameras[0]["recording"] == "recording",
          f"Cam1 state {cameras[0]}")
    check(cameras[1]["link"] in ("offline", "connecting"), f"Cam2 state {cameras[1]}")

    h265 = pvs_web.add_h265_recording(folder)
    status, _, body = request(port, "/api/cameras/Cam1/recordings?page=0")
    listing = json.loads(body)
    if h265:
        # Oldest of all; told apart by its codec, so the page offers it for download.
        check(listing["recordings"][-1]["file"] == h265 and
              listing["recordings"][-1]["codec"] == "h265", f"H.265 entry {listing['recordings'][-1]}")
        listing["recordings"].pop()
        listing["total"] -= 1
    on_disk = sorted(f for f in os.listdir(folder) if f.endswith(".mp4") and f != h265)
    names = [r["file"] for r in listing["recordings"]]
    check(status == 200 and sorted(names) == on_disk and listing["total"] == len(on_disk),
          f"listing {names} vs disk {on_disk}")
    starts = [r["start_unix"] for r in listing["recordings"]]
    check(starts == sorted(starts, reverse=True) and starts[0] > starts[-1],
          f"not newest first: {starts}")
    for r in listing["recordings"]:
        check(r["size"] == os.path.getsize(os.path.join(folder, r["file"])) or r is
              listing["recordings"][0], f"size of {r['file']}")
        check(r["codec"] == "h264" and re.fullmatch(r"\d\d\.\d\d\.\d{4}", r["day"]),
              f"recording entry {r}")
    newest, older = listing["recordings"][0], listing["recordings"][-1]
    # The duration read from the fragments is the one ffprobe finds.
    _, probed = ffprobe(os.path.join(folder, older["file"]))
    check(older["duration"] is not None and abs(older["duration"] - probed) < 0.5,
          f"duration {older['duration']} vs ffprobe {probed:.2f}")

    # Ranges of the finished recording: the bytes are the file's.
    path = os.path.join(folder, older["file"])
    with open(path, "rb") as f:
        data = f.read()
    size = len(data)
    cases = [  # Range header, status, expected bytes (None: no body check)
        (None, 200, data),
        ("bytes=0-99", 206, data[:100]),
        ("bytes=100-", 206, data[100:]),
        ("bytes=-500", 206, data[-500:]),
        (f"bytes={size - 1}-{size + 1000}", 206, data[-1:]),
        (f"bytes={size}-", 416, None),
        ("bytes=-0", 416, None),
        ("bytes=0-1,5-6", 200, data),   # several ranges: the whole file
        ("lines=1-2", 200, data),
    ]
    for rng, want, want_body in cases:
        status, headers, body = request(port, older["url"],
                                        headers={"Range": rng} if rng else None)
        check(status == want, f"Range {rng}: {status}, expected {want}")
        check(headers.get("accept-ranges") == "bytes", f"Range {rng}: no Accept-Ranges")
        if want_body is not None:
            check(body == want_body, f"Range {rng}: {len(body)} bytes differ from the file's")
        if status == 206:
            first = size - len(want_body)  if rng.startswith("bytes=-") else int(rng[6:].split("-")[0])
            check(headers["content-range"] == f"bytes {first}-{first + len(body) - 1}/{size}",
                  f"Range {rng}: Content-Range {headers.get('content-range')}")
        if status == 416:
            check(headers.get("content-range") == f"bytes */{size}", f"Range {rng}: {headers}")
    status, headers, body = request(port, older["url"], method="HEAD")
    check(status == 200 and body == b"" and headers["content-length"] == str(size),
          f"HEAD: {status} {headers}")
    status, headers, _ = request(port, older["url"] + "?download=1", headers={"Range": "bytes=0-0"})
    check("attachment" in headers.get("content-disposition", ""), f"download: {headers}")

    # The recording being written: served up to its size of the moment, bytes as on disk.
    growing = os.path.join(folder, newest["file"])
    status, headers, body = request(port, newest["url"], headers={"Range": "bytes=0-"})
    total = int(headers["content-range"].rsplit("/", 1)[1])
    with open(growing, "rb") as f:
        now = f.read()
    check(status == 206 and len(body) == total and now[:total] == body,
          f"growing file: {status}, {len(body)} of {total}, disk has {len(now)}")

    # Hostile and unknown names: nothing outside a camera's own listing is served.
    other = os.path.join(rig.dir, "VideoData", "Cam2")
    os.makedirs(other, exist_ok=True)
    with open(os.path.join(other, "(000)_01-01-2026-00-00-00.mp4"), "wb") as f:
        f.write(b"other camera's file")
    os.symlink("/etc/passwd", os.path.join(folder, "(000)_02-01-2026-00-00-00.mp4"))
    refused = [
        "/recordings/Cam1/..%2F..%2Fpellmar_video_server.xml",
        "/recordings/Cam1/%2e%2e/%2e%2e/pellmar_video_server.xml",
        "/recordings/Cam1/../../pellmar_video_server.xml",
        "/recordings/Cam1/%2Fetc%2Fpasswd",
        "/recordings//etc/passwd",
        "/recordings/Cam1/(000)_01-01-2026-00-00-00.mp4",   # Cam2's file
        "/recordings/Cam1/%28000%29_02-01-2026-00-00-00.mp4",  # a link out of the folder
        "/recordings/Cam1/nope.mp4",
        "/recordings/Cam3/" + older["file"],                # disabled camera
        "/recordings/Nope/" + older["file"],
        "/recordings/Cam1%2F..%2FCam2/(000)_01-01-2026-00-00-00.mp4",
        "/api/cameras/Nope/recordings",
        "/camera/Cam3",
        "/live/Nope",
        "/Cam1/snapshot.jpg",
        "/etc/passwd",
    ]
    for path in refused:
        status, _, body = request(port, path)
        check(status == 404, f"{path}: {status} {body[:80]!r}")
    status, headers, _ = request(port, "/api/cameras", method="DELETE")
    check(status == 405 and headers.get("allow") == "GET, HEAD", f"DELETE: {status} {headers}")

    # Pages: the hostile description arrives escaped; the disabled camera is not shown.
    status, headers, page = request(port, "/")
    page = page.decode()
    check(status == 200 and headers["content-type"].startswith("text/html"), f"/: {status}")
    check(HOSTILE not in page and "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;" in page,
          "description not escaped on the wall")
    check(page.count('class="tile') == 2 and "Cam3" not in page, "tiles on the wall")
    check("http://" not in page and "https://" not in page, "the wall loads something from elsewhere")
    status, _, page = request(port, "/camera/Cam2")
    check(status == 200 and HOSTILE.encode() not in page, "description not escaped on its page")

    # Live picture: a JPEG through the snapshot path.
    status, headers, body = wait_for("a live picture", lambda: (lambda r: r if r[0] == 200 else None)(
        request(port, "/live/Cam1")), 20)
    check(headers["content-type"] == "image/jpeg" and body[:2] == b"\xff\xd8", "live picture")

    # Metrics in the text format, with the states and sizes of the moment.
    status, headers, body = request(port, "/metrics")
    text = body.decode()
    check(status == 200 and headers["content-type"].startswith("text/plain"), "metrics reply")
    values = dict(re.findall(r"^(\S+) (\d+)$", text, re.M))
    check(values.get('pvs_camera_link_up{camera="Cam1"}') == "1", "Cam1 link metric")
    check(values.get('pvs_camera_link_up{camera="Cam2"}') == "0", "Cam2 link metric")
    check(values.get('pvs_camera_recording{camera="Cam1"}') == "1", "recording metric")
    archive = int(values['pvs_camera_archive_bytes{camera="Cam1"}'])
    check(archive >= sum(os.path.getsize(os.path.join(folder, f)) for f in on_disk),
          f"archive bytes {archive}")
    check(int(values['pvs_camera_recorded_bytes_total{camera="Cam1"}']) >= size,
          "recorded bytes")
    check(int(values["pvs_snapshots_served_total"]) >= 1, "snapshots served")
    check(int(values.get('pvs_web_responses_total{code="404"}', 0)) >= len(refused),
          "404 replies not counted")
    for family in ("pvs_camera_reconnects_total", "pvs_web_live_picture_failures_total"):
        check(f"# TYPE {family} counter" in text, f"{family} missing")

    # Both recordings decode to the end.
    rig.sim("set", "TEMP", "20")
    rig.wait_tag("REC", 0, 20)
    for f in on_disk:
        codec, duration = ffprobe(os.path.join(folder, f))
        check(codec == "h264" and duration > 1, f"{f}: {codec} {duration}")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
