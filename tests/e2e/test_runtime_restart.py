"""The runtime is killed and started again with the same tag file and socket: its tags show
the file's start values until the server writes the cameras' states again. A recording
running meanwhile goes on and plays."""
import os
import signal
import sys
import time

from pvs_e2e import check, eventinfo, ffprobe, hold_for_checks, run, settings_xml, wait_for

TAGS = ("TEMP 20 0 100\nLINK1 9 0 10\nREC1 9 0 10\nLINK2 9 0 10\nREC2 9 0 10\n")


def test(make):
    rig = make(TAGS)
    sim = rig.start_sim()
    rig.start_camera("127.0.0.1")
    rig.write_settings(settings_xml([
        dict(name="Cam1", CheckConnectionTagName="LINK1", RecordStateTagName="REC1",
             conditions=eventinfo(2, "TEMP", high=50.0), saving_time=600),
        dict(name="Cam2", CheckConnectionTagName="LINK2", RecordStateTagName="REC2")]))
    rig.start_server()
    for tag in ("LINK1", "REC1", "LINK2", "REC2"):
        rig.wait_tag(tag, 0, 30)
    hold_for_checks()
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC1", 1, 10)
    began = time.monotonic()

    for restart in range(2):
        sim.send_signal(signal.SIGKILL)
        sim.wait(10)
        time.sleep(1)  # the runtime stays away a second
        sim = rig.start_sim()
        # The file's 9 must give way to the states the cameras are in.
        for tag, value in (("LINK1", 0), ("REC1", 1), ("LINK2", 0), ("REC2", 0)):
            rig.wait_tag(tag, value, 15)
        time.sleep(1)  # recording goes on a second between restarts

    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    files = [f for f in os.listdir(folder) if f.endswith(".mp4")]
    check(len(files) == 1, f"the recording did not go on in one file: {files}")
    check(not [f for f in os.listdir(os.path.join(rig.dir, "VideoData", "Cam2"))
               if f.endswith(".mp4")], "Cam2 recorded without an alarm")
    lasted = time.monotonic() - began
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    codec, duration = ffprobe(os.path.join(folder, files[0]))
    check(codec == "h264", f"codec {codec}")
    check(duration >= lasted - 3, f"file lasts {duration:.1f} s, recording ran {lasted:.1f} s")


sys.exit(run(test))
