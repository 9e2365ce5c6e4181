"""What the program says on the console: one start-up line and one end line on standard
error (never among the status lines on standard output), a warning about a missing or
damaged settings file, FFmpeg's lines once per camera and minute without credentials, and
a plain reason with each exit code of the table."""
import os
import re
import signal
import subprocess
import sys
import time

from pvs_e2e import SERVER, SIM, check, free_port, run, settings_xml, wait_for

STATUS_LINE = re.compile(r"^\d\d-\d\d-\d{4} : \d\d-\d\d-\d\d-\d{3}\t")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def start(rig, *args, env=None):
    out = os.path.join(rig.dir, "out.txt")
    err = os.path.join(rig.dir, "err.txt")
    p = subprocess.Popen([SERVER, "--dir", rig.dir, *args], env=env or rig.env,
                         stdout=open(out, "w"), stderr=open(err, "w"))
    rig.server = p
    rig.server_log = err
    return p, out, err


def headless_run(make):
    rig = make("LINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    # One camera that answers nothing on RTSP (its port is closed); its password must never
    # reach the console.
    rig.write_settings(settings_xml([dict(icmp_enabled=False, password="Pw-e2e-secret")],
                                    service=True, http_port=free_port()))
    p, out, err = start(rig, "--headless")
    started = wait_for("start-up line", lambda: "starting:" in read(err), 30)
    check(started, "no start-up line")
    # A failed login is written once with its reason, however often it is tried again
    # (after 1 s, 2 s, 4 s... while the link counts as up).
    wait_for("a failed login and its reason",
             lambda: "Cam1: причина: в соединении отказано (127.0.0.1:" in read(out), 40)
    # A window for the attempts after 1 s and 2 s, which must write nothing new.
    time.sleep(4)
    check(read(out).count("NET_DVR_Login") == 1, "the same failure written again:\n" + read(out))
    p.send_signal(signal.SIGTERM)
    code = p.wait(30)
    o, e = read(out), read(err)
    check(code == 0, f"exit code {code} after SIGTERM")
    lines = e.splitlines()
    check(re.match(r"^pellmar_video_server: version \S+ starting: settings " + re.escape(rig.dir)
                   + r"/pellmar_video_server\.xml, 1 of 1 camera enabled, HTTP on port \d+$", lines[0]),
          f"start-up line: {lines[0]!r}")
    check(lines[-1] == "pellmar_video_server: stopped: SIGTERM", f"end line: {lines[-1]!r}")
    for line in o.splitlines():
        check(STATUS_LINE.match(line), f"not a status line on standard output: {line!r}")
    check("pellmar_video_server:" not in o, "a console line reached the status log")
    check("Pw-e2e-secret" not in o + e, "the camera password was printed")
    # FFmpeg's line about the refused connection: once within the minute, whatever the
    # number of attempts.
    ffmpeg = [l for l in lines if l.startswith("camera 127.0.0.1:")]
    check(len(ffmpeg) == len(set(ffmpeg)), f"an FFmpeg line repeated: {ffmpeg}")


def runtime_close_and_settings_warnings(make):
    rig = make("LINK 9 0 10\n")
    rig.start_sim()
    for content, says in ((None, "no settings file"),
                          (b"<html>not settings</html>", "nothing could be read")):
        path = os.path.join(rig.dir, "pellmar_video_server.xml")
        if os.path.exists(path):
            os.remove(path)
        if content is not None:
            rig.write_settings(content)
        p, out, err = start(rig, "--headless")
        wait_for("start-up line", lambda: "starting:" in read(err), 30)
        rig.sim("close", "2")
        code = p.wait(30)
        e = read(err)
        check(code == 0, f"exit code {code} after the close request")
        check(says in e, f"settings warning {says!r} missing: {e!r}")
        check(e.splitlines()[-1] ==
              "pellmar_video_server: stopped: the SCADA runtime asked to close (code 2)",
              f"end line: {e!r}")
        check(", 0 of 0 cameras enabled, HTTP off" in e, f"start-up line: {e!r}")


def exit_codes(make):
    rig = make("A 5 0 10\n")
    rig.write_settings(settings_xml([]))
    no_display = {k: v for k, v in rig.env.items()
                  if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    # A display name where no X server listens.
    dead_display = dict(no_display, DISPLAY=":%d" % next(
        n for n in range(871, 999) if not os.path.exists(f"/tmp/.X11-unix/X{n}")))
    closed_port = free_port()
    with open(os.path.join(rig.dir, "pellmar_video_server.ini"), "a") as f:
        f.write(f"[camera]\r\nrtsp_port={closed_port}\r\n")
    missing = os.path.join(rig.dir, "no-such-folder")
    # (what, arguments, environment, standard input, exit code, text on standard error)
    table = [
        ("no runtime, headless", ["--dir", rig.dir, "--headless"], None, "", 1,
         "does not answer at " + rig.socket),
        ("no runtime, window", ["--dir", rig.dir], dict(rig.env, QT_QPA_PLATFORM="offscreen"),
         "", 1, "does not answer at " + rig.socket),
        ("no runtime, --eval", ["--dir", rig.dir, "--eval", "A > 1"], None, "", 1,
         "does not answer"),
        ("window without a display", ["--dir", rig.dir], no_display, "", 2, "--headless"),
        ("window, no X server at DISPLAY", ["--dir", rig.dir], dead_display, "", 2,
         "--headless"),
        ("unknown argument", ["--bogus"], None, "", 2, "unknown argument"),
        ("--check, no such folder", ["--dir", missing, "--check"], None, "", 2,
         "does not exist"),
        ("--test-connection, nothing listens",
         ["--dir", rig.dir, "--test-connection", "127.0.0.1", "admin"], None, "pw\n", 3,
         "the camera test failed"),
        ("--help", ["--help"], None, "", 0, ""),
    ]
    sim_needed = [("--eval, rejected condition", ["--dir", rig.dir, "--eval", "A > 1 AND"],
                   None, "", 2, "")]
    for what, args, env, stdin, code, says in table:
        r = subprocess.run([SERVER, *args], env=env or rig.env, input=stdin.encode(),
                           capture_output=True, timeout=60)
        e = r.stderr.decode("utf-8", "replace")
        check(r.returncode == code, f"{what}: exit code {r.returncode}, expected {code}: {e!r}")
        check(says in e, f"{what}: {says!r} not on standard error: {e!r}")
        if code != 0:
            check(e.strip(), f"{what}: no reason given")
        if what == "--help":
            o = r.stdout.decode()
            for c in "0123":
                check(re.search(rf"^  {c}  ", o, re.M), f"--help does not explain exit code {c}")
    check(not os.path.exists(missing), "--check created the missing folder")
    rig.start_sim()
    for what, args, env, stdin, code, says in sim_needed:
        r = subprocess.run([SERVER, *args], env=rig.env, capture_output=True, timeout=60)
        check(r.returncode == code, f"{what}: exit code {r.returncode}")


def test(make):
    exit_codes(make)
    runtime_close_and_settings_warnings(make)
    headless_run(make)


sys.exit(run(test))
