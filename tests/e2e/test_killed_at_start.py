"""The server killed (SIGKILL) within the first second of a recording, several times over:
no header-only stub is left in the archive; whatever file is there decodes cleanly and holds
pictures."""
import os
import signal
import sys
import time

import pvs_disk
from pvs_e2e import check, eventinfo, ffprobe, run, settings_xml, wait_for


def test(make):
    rig = make("TEMP 80 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.start_camera("127.0.0.1")
    rig.write_settings(settings_xml([dict(conditions=eventinfo(5, "TEMP > 50"))]))
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    for delay in (0.0, 0.3, 0.6, 0.9):
        rig.sim("set", "REC", "0")
        rig.start_server()
        wait_for("the recording to begin", lambda: rig._tag_is("REC", 1), 30)
        time.sleep(delay)  # the moment of the kill is what the loop varies
        rig.server.send_signal(signal.SIGKILL)
        rig.server.wait(10)
        for f in pvs_disk.mp4_files(folder):
            path = os.path.join(folder, f)
            errors = pvs_disk.decode_errors(path)
            check(errors == "", f"{f} (killed {delay} s in) does not decode cleanly: {errors}")
            _, duration = ffprobe(path)
            check(duration > 0, f"{f} (killed {delay} s in) holds no picture: "
                  f"{os.path.getsize(path)} bytes")
    killed = pvs_disk.mp4_files(folder)

    # The same recording left to run: its file is there, whole.
    rig.sim("set", "REC", "0")
    rig.start_server()
    wait_for("the recording to begin", lambda: rig._tag_is("REC", 1), 30)
    time.sleep(3)  # three seconds of recording
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    files = pvs_disk.mp4_files(folder)
    check(len(files) > len(killed), f"no file for a recording of 3 s: {files}")
    for f in files:
        errors = pvs_disk.decode_errors(os.path.join(folder, f))
        check(errors == "", f"{f} does not decode cleanly: {errors}")
    print(f"{len(killed)} file(s) left by the killed starts")


sys.exit(run(test))
