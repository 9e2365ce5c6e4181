"""Link loss inside a private network namespace: pings to the camera are dropped, the
link tag and the status log report the loss, the running recording ends playable and
the record-state tag returns to 0; when pings pass again the camera comes back."""
import os
import subprocess
import sys
import time

from pvs_e2e import check, enter_private_netns, eventinfo, ffprobe, run, settings_xml, wait_for

ADDRESS = "127.0.0.5"
RULE = ["INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-d", ADDRESS, "-j", "DROP"]

enter_private_netns()


def test(make):
    rig = make("ALARM 0 0 1\nLINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.start_camera(ADDRESS)
    rig.write_settings(settings_xml([dict(
        ip_address=ADDRESS, conditions=eventinfo(5, "ALARM > 0"), saving_time=600,
        ICMPTryCountLimit=1)]))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    rig.sim("set", "ALARM", "1")
    rig.wait_tag("REC", 1, 10)
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    first = wait_for("a recording file", lambda: sorted(os.listdir(folder)), 10)[0]
    time.sleep(4)  # seconds of recording before the link goes

    subprocess.check_call(["iptables", "-A", *RULE])
    rig.wait_tag("LINK", 1, 20)
    rig.wait_log("Cam1: Соединение с камерой потеряно.", 5)
    rig.wait_tag("REC", 0, 5)
    codec, duration = ffprobe(os.path.join(folder, first))
    check(codec == "h264" and duration >= 2, f"lost-link recording: {codec}, {duration} s")

    subprocess.check_call(["iptables", "-D", *RULE])
    rig.wait_tag("LINK", 0, 30)
    rig.wait_log("Cam1: Соединение с камерой установлено.", 5)
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
