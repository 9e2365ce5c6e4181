"""Archive purge at start: a camera folder over its limit is cut down, oldest recording
first (by the start time in the name, then the part), files of other kinds untouched."""
import os
import sys

from pvs_e2e import check, run, settings_xml, wait_for

KB400 = 400 * 1024
FILES = [  # oldest first
    "(000)_15-01-2026-10-00-00.mp4",
    "(000)_31-01-2026-23-00-00.mp4",
    "(001)_31-01-2026-23-00-00.mp4",
    "(000)_01-02-2026-08-00-00.mp4",
]


def test(make):
    rig = make("LINK 9 0 10\nREC 9 0 10\n")
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    os.makedirs(folder)
    for name in FILES + ["notes.txt"]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"\0" * KB400)
    rig.start_sim()
    rig.write_settings(settings_xml([dict(icmp_enabled=False)], max_dvr_mb=1))
    rig.start_server()
    # 4 x 400 KiB > 1 MiB: the two oldest go, 800 KiB stay.
    left = wait_for("the purge", lambda: (lambda l: l if len(l) == 3 else None)(
        sorted(os.listdir(folder))), 20)
    check(left == sorted(FILES[2:] + ["notes.txt"]), f"left {left}")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
