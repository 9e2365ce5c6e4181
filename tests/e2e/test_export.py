"""A span of the archive as one MP4: alarms raised three times make three recordings; a span
from inside the first to inside the last comes back as one file that decodes without a word
from ffmpeg, holds one video track, lasts the span give or take a key-frame interval on each
end, and is offered under the camera's name and the span. Refusals in one table."""
import json
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta
from urllib.parse import quote

from pvs_e2e import check, eventinfo, free_port, hold_for_checks, run, settings_xml
from pvs_web import PASSWORD, USER, request

KEY_INTERVAL_S = 1  # the fake camera's default: a key frame a second


def iso(t):
    return quote(t.isoformat(timespec="milliseconds"), safe="")


def probe(path):
    """(video streams, other streams, duration) of an MP4 file (read from a pipe, a fragmented
    file's duration would be guessed from its beginning)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "stream=codec_type:format=duration", "-of", "default=nw=1", path],
                       capture_output=True, timeout=60)
    check(r.returncode == 0, f"ffprobe cannot read the export: {r.stderr.decode()[:300]}")
    lines = r.stdout.decode().split()
    kinds = [l.split("=", 1)[1] for l in lines if l.startswith("codec_type=")]
    duration = [float(l.split("=", 1)[1]) for l in lines if l.startswith("duration=")]
    return kinds.count("video"), len(kinds) - kinds.count("video"), duration[0]


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    port = free_port()
    with open(os.path.join(rig.dir, "pellmar_video_server.ini"), "a") as f:
        f.write(f"[web]\r\nport={port}\r\nbind=127.0.0.1\r\n")
    rig.start_sim()
    rig.start_camera("127.0.0.1")
    rig.write_settings(settings_xml([dict(conditions=eventinfo(2, "TEMP", high=50.0),
                                          saving_time=4)],
                                    service=True, http_port=free_port(), http_user=USER,
                                    http_password=PASSWORD))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    hold_for_checks()
    for _ in range(3):
        rig.sim("set", "TEMP", "80")
        rig.wait_tag("REC", 1, 10)
        rig.sim("set", "TEMP", "20")
        rig.wait_tag("REC", 0, 15)
        hold_for_checks()

    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    files = sorted(f for f in os.listdir(folder) if f.endswith(".mp4"))
    check(len(files) == 3, f"three recordings expected: {files}")
    # The span begins inside the first recording and ends inside the last.
    status, _, body = request(port, f"/api/cameras/Cam1/timeline?day={time.strftime('%Y-%m-%d')}")
    spans = json.loads(body)["recordings"]
    check(status == 200 and len(spans) == 3, f"timeline {status} {spans}")
    first_start = datetime.fromisoformat(spans[0]["start"])
    last_end = datetime.fromisoformat(spans[2]["end"])
    frm = first_start + timedelta(seconds=1.5)
    to = last_end - timedelta(seconds=1.5)
    span = (to - frm).total_seconds()

    status, headers, data = request(port, f"/export/Cam1?from={iso(frm)}&to={iso(to)}")
    check(status == 200, f"export: {status} {data[:300]!r}")
    check(headers.get("content-type") == "video/mp4", f"headers {headers}")
    check(headers.get("transfer-encoding") == "chunked", f"not streamed: {headers}")
    name = (f"Cam1_{frm.strftime('%Y-%m-%d_%H-%M-%S')}_"
            f"{to.strftime('%Y-%m-%d_%H-%M-%S')}.mp4")
    check(headers.get("content-disposition", "").startswith(f'attachment; filename="{name}"'),
          f"Content-Disposition {headers.get('content-disposition')!r}, wanted {name}")
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-f", "null", "-"],
                             input=data, capture_output=True, timeout=120)
    check(decoded.returncode == 0 and not decoded.stderr.strip(),
          f"the export does not decode cleanly: {decoded.stderr.decode()[:500]}")
    saved = os.path.join(rig.dir, "export.mp4")
    with open(saved, "wb") as f:
        f.write(data)
    video, others, duration = probe(saved)
    print(f"exported {duration:.2f} s for a span of {span:.2f} s over {len(files)} files, "
          f"{len(data)} bytes")
    check(video == 1 and others == 0, f"{video} video and {others} other tracks")
    # Begins at the key frame at or before the start, ends before the first key frame at or
    # after the end; the gaps between the recordings are kept.
    check(span - 0.3 <= duration <= span + 2 * KEY_INTERVAL_S + 0.3,
          f"the export lasts {duration:.2f} s for a span of {span:.2f} s")

    # A recording of another picture size just after the last one: a span across it cannot
    # be joined.
    later = last_end.replace(microsecond=0) + timedelta(seconds=2)
    other = os.path.join(folder, later.strftime("(000)_%d-%m-%Y-%H-%M-%S.mp4"))
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-preset",
                    "ultrafast", "-g", "25", "-movflags", "frag_keyframe+empty_moov", other],
                   check=True, timeout=60)
    hour_ago = frm - timedelta(hours=3)
    refusals = [
        ("span over an hour", f"/export/Cam1?from={iso(frm)}&to={iso(frm + timedelta(seconds=3601))}", 400),
        ("from equal to to", f"/export/Cam1?from={iso(frm)}&to={iso(frm)}", 400),
        ("from after to", f"/export/Cam1?from={iso(to)}&to={iso(frm)}", 400),
        ("time without offset", f"/export/Cam1?from={quote(frm.strftime('%Y-%m-%dT%H:%M:%S'))}"
                                f"&to={iso(to)}", 400),
        ("no end", f"/export/Cam1?from={iso(frm)}", 400),
        ("not a time", f"/export/Cam1?from=yesterday&to={iso(to)}", 400),
        ("picture size changes", f"/export/Cam1?from={iso(to)}&to={iso(later + timedelta(seconds=2))}", 400),
        ("nothing recorded", f"/export/Cam1?from={iso(hour_ago)}&to={iso(hour_ago + timedelta(minutes=5))}", 404),
        ("no such camera", f"/export/Nobody?from={iso(frm)}&to={iso(to)}", 404),
    ]
    for what, path, wanted in refusals:
        status, headers, body = request(port, path)
        text = body.decode("utf-8", "replace")
        print(f"{what}: {status} {text}")
        check(status == wanted, f"{what}: {status} {text}, wanted {wanted}")
        check(headers.get("content-type", "").startswith("text/plain") and text.strip(),
              f"{what}: no reason given ({headers})")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
