"""Sixteen camera entries on two fake cameras: every one connects and records, the
snapshot service answers, and on SIGTERM the server ends with every file decoding."""
import os
import subprocess
import sys
import time
import urllib.request

from pvs_e2e import check, eventinfo, ffprobe, free_port, run, settings_xml, wait_for

CAMERAS = 16
ADDRESSES = ("127.0.0.1", "127.0.0.2")


def test(make):
    tags = "ALARM 0 0 1\n" + "".join(f"LINK{i} 9 0 10\nREC{i} 9 0 10\n" for i in range(CAMERAS))
    rig = make(tags)
    rig.start_sim()
    for address in ADDRESSES:
        rig.start_camera(address)
    port = free_port()
    rig.write_settings(settings_xml(
        [dict(name=f"Cam{i}", ip_address=ADDRESSES[i % 2], CheckConnectionTagName=f"LINK{i}",
              RecordStateTagName=f"REC{i}", conditions=eventinfo(5, "ALARM > 0"),
              saving_time=600) for i in range(CAMERAS)],
        service=True, http_port=port))
    rig.start_server()
    for i in range(CAMERAS):
        rig.wait_tag(f"LINK{i}", 0, 60)
    # While many viewers join at once the fake camera repeats key frames under one time
    # stamp (plain ffmpeg clients see it too): recordings begin after that burst.
    time.sleep(2)
    rig.sim("set", "ALARM", "1")
    for i in range(CAMERAS):
        rig.wait_tag(f"REC{i}", 1, 20)

    # Cameras without a panel say they connected; none failed.
    log = rig.log()
    for i in range(9, CAMERAS):
        check(f"Cam{i}: Соединение с камерой установлено." in log, f"Cam{i} not reported")
    check("ошибка" not in log, "an error line in the log")

    def snapshot(i):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/Cam{i}/snapshot.jpg",
                                    timeout=20) as r:
            return r.read()
    for i in (0, CAMERAS - 1):
        picture = snapshot(i)
        check(picture[:2] == b"\xff\xd8", f"Cam{i} snapshot is not a JPEG")

    folders = [os.path.join(rig.dir, "VideoData", f"Cam{i}") for i in range(CAMERAS)]
    for folder in folders:
        wait_for(f"a recording in {folder}", lambda: [f for f in os.listdir(folder)
                                                     if f.endswith(".mp4")], 10)
    time.sleep(3)  # recording goes on for a few key frames in every file

    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    for folder in folders:
        files = [f for f in os.listdir(folder) if f.endswith(".mp4")]
        check(len(files) == 1, f"{folder}: files {files}")
        path = os.path.join(folder, files[0])
        codec, duration = ffprobe(path)
        check(codec == "h264" and duration >= 2, f"{path}: {codec}, {duration} s")
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0 and not r.stderr.strip(), f"{path} does not decode: {r.stderr}")


sys.exit(run(test))
