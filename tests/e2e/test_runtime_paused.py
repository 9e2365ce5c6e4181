"""The runtime stops answering right after the server connected (SIGSTOP), so the camera's
condition and tags cannot be looked up during start-up. Once it resumes (SIGCONT) the
camera is set up after all: its tags are written, it records on alarm, the file plays.
A runtime already stopped when the server starts (busy at boot) is waited for: the server
does not exit, and connects and writes its tags once the runtime answers."""
import os
import signal
import sys
import time

from pvs_e2e import check, eventinfo, ffprobe, hold_for_checks, run, settings_xml, wait_for

SAVING_TIME = 4


def state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def busy_at_start(make):
    rig = make("LINK 9 0 10\nREC 9 0 10\n")
    sim = rig.start_sim()
    rig.start_camera("127.0.0.1")
    rig.write_settings(settings_xml([dict(conditions=eventinfo(2, "LINK", high=50.0))]))
    sim.send_signal(signal.SIGSTOP)
    rig.start_server()
    rig.wait_log("Среда исполнения SCADA не ответила на подключение; ожидание до 30 с", 30)
    # The runtime stays busy past one reply time-out, so the connection is asked for again.
    time.sleep(4)
    check(rig.server.poll() is None, "server ended while the runtime was busy at start")
    sim.send_signal(signal.SIGCONT)
    rig.wait_tag("LINK", 0, 30)
    rig.wait_tag("REC", 0, 5)
    rig.wait_log("Среда исполнения SCADA ответила через", 5)
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


def test(make):
    busy_at_start(make)
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    sim = rig.start_sim("--stop-after-hello")
    rig.start_camera("127.0.0.1")
    rig.write_settings(settings_xml([dict(
        conditions=eventinfo(2, "TEMP", high=50.0), saving_time=SAVING_TIME)]))
    rig.start_server()
    wait_for("scada-sim to stop itself after the HELLO", lambda: state(sim.pid) == "T", 30)
    rig.wait_log("среда исполнения SCADA не ответила", 30)
    check(rig.server.poll() is None, "server ended while the runtime was paused")
    time.sleep(2)  # the runtime stays paused a while longer
    sim.send_signal(signal.SIGCONT)

    rig.wait_tag("LINK", 0, 20)
    rig.wait_tag("REC", 0, 5)
    rig.wait_log("среда исполнения SCADA ответила; теги и условие настроены.", 10)
    hold_for_checks()
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    files = wait_for("a recording file",
                     lambda: [f for f in os.listdir(folder) if f.endswith(".mp4")], 10)
    rig.sim("set", "TEMP", "20")
    rig.wait_tag("REC", 0, SAVING_TIME + 10)
    check(len(files) == 1, f"unexpected files {files}")
    codec, duration = ffprobe(os.path.join(folder, files[0]))
    check(codec == "h264", f"codec {codec}")
    check(SAVING_TIME - 2 <= duration <= SAVING_TIME + 4,
          f"file lasts {duration:.1f} s, expected about {SAVING_TIME} s")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
