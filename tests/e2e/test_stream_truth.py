"""What the operator is shown never claims more than what is on disk, and every fault heals
without a restart. A camera whose folder is deleted mid-recording records into a new one; a
camera whose stream dies while its address still answers is shown as such everywhere (tag,
API, metrics, status log with its reason) and its recording is reported once nothing reaches
the file; the camera back with another password, then with the right one, records again.
The other camera is served all along, and every file decodes."""
import json
import os
import re
import shutil
import sys
import time

from pvs_e2e import check, eventinfo, ffprobe, free_port, run, settings_xml, wait_for
from pvs_web import AUTH, request

ADDRESS, OTHER = "127.0.0.5", "127.0.0.6"


def test(make):
    rig = make("ALARM 0 0 1\nLINK 9 0 10\nREC 9 0 10\nLINK2 9 0 10\nREC2 9 0 10\n")
    web_port = free_port()
    with open(os.path.join(rig.dir, "pellmar_video_server.ini"), "a") as f:
        f.write(f"[web]\r\nport={web_port}\r\nbind=127.0.0.1\r\n")
    rig.start_sim()
    camera = rig.start_camera(ADDRESS, extra=("--gop", "25"))
    rig.start_camera(OTHER)
    rig.write_settings(settings_xml([
        dict(name="Cam1", ip_address=ADDRESS, conditions=eventinfo(5, "ALARM > 0"),
             saving_time=600),
        dict(name="Cam2", ip_address=OTHER, CheckConnectionTagName="LINK2",
             RecordStateTagName="REC2"),
    ], service=True, http_port=free_port(), http_user="operator", http_password="s3cret"))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    rig.wait_tag("LINK2", 0, 30)
    folder = os.path.join(rig.dir, "VideoData", "Cam1")

    def api(name):
        status, _, body = request(web_port, "/api/cameras", auth=AUTH)
        check(status == 200, f"/api/cameras: {status}")
        return next(c for c in json.loads(body)["cameras"] if c["name"] == name)

    def metric(name, camera):
        _, _, body = request(web_port, "/metrics", auth=AUTH)
        m = re.search(rf'^{name}{{camera="{camera}"}} (\d+)$', body.decode(), re.M)
        return int(m.group(1)) if m else None

    # A recording whose folder is deleted under it goes on in a new folder.
    rig.sim("set", "ALARM", "1")
    rig.wait_tag("REC", 1, 10)
    wait_for("the first file", lambda: os.path.isdir(folder) and os.listdir(folder), 15)
    wait_for("the recording shown as such", lambda: api("Cam1")["recording"] == "recording", 15)
    time.sleep(2)  # seconds of recording before the folder goes
    shutil.rmtree(folder)
    rig.wait_log("Cam1: папка архива удалена во время записи", 10)
    wait_for("a file in the folder made again", lambda: os.path.isdir(folder) and
             any(f.endswith(".mp4") for f in os.listdir(folder)), 20)
    check(rig.tag("REC") == 1, "record tag after the folder came back")

    # The stream dies; the address still answers pings.
    camera.terminate()
    camera.wait(10)
    rig.wait_tag("LINK", 1, 20)
    wait_for("API stream-lost", lambda: api("Cam1")["link"] == "stream-lost", 10)
    check(metric("pvs_camera_link_up", "Cam1") == 0, "link metric while the stream is lost")
    check(metric("pvs_camera_recording", "Cam1") == 0, "recording metric without a stream")
    rig.wait_log("Cam1: Network preview exception", 5)
    rig.wait_log("Cam1: нет видеопотока: ", 5)
    # The alarm still holds and nothing reaches the file: reported within the bound.
    rig.wait_tag("REC", 2, 30)
    rig.wait_log("Cam1: запись не идёт", 5)
    check(rig.log().count("Cam1: нет видеопотока: ") <= 3, "the reason repeated:\n" + rig.log())

    # Back with another password: still lost, and the reason says why.
    wrong = rig.start_camera(ADDRESS, password="another", extra=("--gop", "25"))
    rig.wait_log("неверное имя пользователя или пароль", 90)
    check(api("Cam1")["link"] != "online", "online with a refused password")
    wrong.terminate()
    wrong.wait(10)

    # Back with the right one: connected and recording again, without a restart.
    before = set(os.listdir(folder))
    rig.start_camera(ADDRESS, extra=("--gop", "25"))
    rig.wait_tag("LINK", 0, 120)
    rig.wait_tag("REC", 1, 20)
    wait_for("a new file after the camera came back",
             lambda: set(os.listdir(folder)) - before, 20)
    wait_for("API online and recording",
             lambda: api("Cam1")["link"] == "online" and api("Cam1")["recording"] == "recording", 20)
    check(metric("pvs_camera_reconnects_total", "Cam1") >= 1, "reconnects not counted")
    check(rig.tag("LINK2") == 0 and api("Cam2")["link"] == "online",
          "the other camera was not served all along")
    time.sleep(3)  # a few seconds of the new recording

    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    files = sorted(f for f in os.listdir(folder) if f.endswith(".mp4"))
    check(len(files) >= 2, f"files {files}")
    for name in files:
        codec, duration = ffprobe(os.path.join(folder, name))
        check(codec == "h264" and duration > 0.5, f"{name}: {codec}, {duration} s")
    log = rig.log()
    check("12345" not in log and "another" not in log, "a password reached the log")


sys.exit(run(test))
