"""Packet loss while a camera is being connected again, inside a private network namespace:
half the pings to the camera are dropped for a while, so its connection attempts keep
failing at their own probe. Once the loss ends the camera is connected again and records,
without a restart."""
import os
import subprocess
import sys
import time

from pvs_e2e import check, enter_private_netns, eventinfo, ffprobe, run, settings_xml, wait_for

ADDRESS = "127.0.0.5"
ALL = ["INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-d", ADDRESS, "-j", "DROP"]
HALF = ["INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-d", ADDRESS,
        "-m", "statistic", "--mode", "random", "--probability", "0.5", "-j", "DROP"]

enter_private_netns()


def test(make):
    rig = make("ALARM 0 0 1\nLINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.start_camera(ADDRESS)
    rig.write_settings(settings_xml([dict(
        ip_address=ADDRESS, conditions=eventinfo(5, "ALARM > 0"), saving_time=600,
        ICMPTryCountLimit=0)]))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)

    subprocess.check_call(["iptables", "-A", *ALL])
    rig.wait_tag("LINK", 1, 20)
    rig.wait_log("Cam1: Соединение с камерой потеряно.", 5)
    subprocess.check_call(["iptables", "-D", *ALL])
    subprocess.check_call(["iptables", "-A", *HALF])
    # Attempts come and fail at their own probe meanwhile.
    wait_for("a failed attempt", lambda: "камера не доступна по протоколу ICMP" in rig.log(), 60)
    time.sleep(10)  # the lossy spell lasts ten seconds: attempts keep failing in it
    subprocess.check_call(["iptables", "-D", *HALF])

    # A probe that failed during an attempt used to park the camera until a restart.
    rig.wait_tag("LINK", 0, 60)
    rig.sim("set", "ALARM", "1")
    rig.wait_tag("REC", 1, 10)
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    wait_for("a recording file", lambda: os.path.isdir(folder) and os.listdir(folder), 15)
    time.sleep(3)  # a few seconds of recording
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")
    for name in os.listdir(folder):
        codec, duration = ffprobe(os.path.join(folder, name))
        check(codec == "h264" and duration > 0.5, f"{name}: {codec}, {duration} s")


sys.exit(run(test))
