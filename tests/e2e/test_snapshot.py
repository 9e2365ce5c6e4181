"""Snapshots through the real HTTP service: a JPEG of the configured size, the 401 and
402 replies, twenty screens asking at once all answered, and no temporary file left
behind."""
import base64
import os
import struct
import sys
import threading
import urllib.error
import urllib.request

from pvs_e2e import check, free_port, run, settings_xml, wait_for


def jpeg_size(data):
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header in the JPEG")


def get(url, auth=None):
    req = urllib.request.Request(url)
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


def test(make):
    rig = make("LINK 9 0 10\nREC 9 0 10\n")
    port = free_port()
    rig.start_sim()
    rig.start_camera("127.0.0.1", size="352x288")
    rig.write_settings(settings_xml([dict(shapshot_width=320, shapshot_height=240)],
                                    service=True, http_port=port, http_user="operator",
                                    http_password="s3cret"))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    base = f"http://127.0.0.1:{port}"
    good = "operator:s3cret"

    def picture():
        status, ctype, body = get(base + "/Cam1/snapshot.jpg", good)
        return (status, ctype, body) if ctype == "image/jpeg" else None
    status, ctype, body = wait_for("a JPEG snapshot", picture, 20)
    check(status == 200 and body[:2] == b"\xff\xd8", "not a JPEG")
    check(jpeg_size(body) == (320, 240), f"size {jpeg_size(body)}")

    cases = [
        ("/Cam1/snapshot.jpg", None, 401, b"Invalid user name or password!"),
        ("/Cam1/snapshot.jpg", "OPERATOR:s3cret", 401, b"Invalid user name or password!"),
        ("/Nope/snapshot.jpg", good, 402, b"Invalid CAM name!"),
        ("/Cam1", good, 402, b"Invalid resource name!"),
    ]
    for path, auth, want_status, want_body in cases:
        status, ctype, body = get(base + path, auth)
        check((status, body) == (want_status, want_body),
              f"{path} {auth!r}: {status} {body!r}")
        check(ctype.startswith("text/plain"), f"{path}: content type {ctype}")

    # Twenty screens ask at the same moment: every one gets a whole picture of the size, and
    # they share captures instead of taking one each.
    clients = 20
    start = threading.Barrier(clients)
    replies = [None] * clients

    def screen(i):
        start.wait()
        replies[i] = get(base + "/Cam1/snapshot.jpg", good)
    threads = [threading.Thread(target=screen, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (status, ctype, body) in enumerate(replies):
        check(status == 200 and ctype == "image/jpeg" and body[:2] == b"\xff\xd8",
              f"screen {i}: {status} {ctype} {len(body)} bytes")
        check(jpeg_size(body) == (320, 240), f"screen {i}: size {jpeg_size(body)}")
    pictures = len({body for _, _, body in replies})
    check(pictures < clients, f"{clients} screens asking at once got {pictures} separate captures")

    temp = os.path.join(rig.dir, "Temp")
    check(os.listdir(temp) == [], f"Temp/ not empty: {os.listdir(temp)}")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
