"""Shared harness of the end-to-end tests: starts scada-sim, fake cameras and the real
server on free loopback ports, each test in its own folder, and stops them all."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERVER = os.environ["PVS_SERVER"]
SIM = os.environ["PVS_SCADA_SIM"]
CAMERA = os.environ.get("PVS_FAKE_CAMERA", "")
SKIP = 77


def enter_private_netns():
    """Runs the calling test again inside a private network namespace of its own (lo up), so
    that iptables rules touch nothing else; exits 77 (skipped) without root, unshare or
    iptables. Call at the top of the test script."""
    if os.environ.get("PVS_IN_NETNS") != "1":
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("iptables"):
            print("needs root, unshare and iptables; skipping")
            sys.exit(SKIP)
        env = dict(os.environ, PVS_IN_NETNS="1")
        sys.exit(subprocess.call(["unshare", "-n", sys.executable, *sys.argv], env=env))
    subprocess.check_call(["ip", "link", "set", "lo", "up"])


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def hold_for_checks(seconds=2):
    """Holds the tag values as they are for a few of the server's condition checks (one a
    second), so that the next change is a crossing for the server. The server tells no one
    when it has checked, so this is the test's own pacing of the plant, not a wait for an
    event."""
    time.sleep(seconds)


def xml_escape(s):
    for a, b in (('"', "&quot"), ("'", "&bdquo"), (">", "&gt"), ("<", "&lt"),
                 ("\r", "&cr"), ("\n", "&fl")):
        s = s.replace(a, b)
    return s


def eventinfo(kind, data, low=0.0, high=0.0):
    if kind == 5:
        data = data.encode("cp1251").hex().upper()
    else:
        data = xml_escape(data)
    return (f'<eventinfo eventid="e2e" eventtype="{kind}" datastr="{data}" '
            f'lowrange="{low:.4f}" hirange="{high:.4f}" useminworkrange="0" usemaxworkrange="0" />')


def settings_xml(cameras, service=False, http_port=48080, http_user="", http_password="",
                 max_dvr_mb=5120, max_file_mb=720):
    lines = ["<pellmar_video_server>", "   <general>",
             f"      <service_enabled>{service}</service_enabled>",
             f"      <http_port>{http_port}</http_port>",
             f"      <http_username>{http_user}</http_username>",
             f"      <http_password>{http_password}</http_password>",
             "      <base_folder></base_folder>",
             f"      <MaxDVRCamSize>{max_dvr_mb}</MaxDVRCamSize>",
             f"      <MaxVideoFileSize>{max_file_mb}</MaxVideoFileSize>",
             "   </general>", "   <hikvision>"]
    for c in cameras:
        lines.append("      <cam>")
        for key, default in (("name", "Cam1"), ("description", ""), ("ip_address", "127.0.0.1"),
                             ("user_name", "admin"), ("password", "12345"), ("enabled", True),
                             ("icmp_enabled", True), ("icmp_timeout", 300),
                             ("ICMPTryCountLimit", 1), ("CheckConnectionTagName", "LINK"),
                             ("save_data", True), ("http_enabled", True),
                             ("shapshot_width", 640), ("shapshot_height", 480),
                             ("conditions", "False"), ("saving_time", 120),
                             ("MaxContinuousSavingTime", 120), ("RecordStateTagName", "REC")):
            v = c.get(key, default)
            if key == "conditions":
                v = xml_escape(v)
            lines.append(f"         <{key}>{v}</{key}>")
        lines.append("      </cam>")
    lines += ["   </hikvision>", "</pellmar_video_server>"]
    return "".join(l + "\r\n" for l in lines).encode("cp1251")


class Rig:
    """One test's processes and folder."""

    def __init__(self, tags):
        self.dir = tempfile.mkdtemp(prefix="pvs-e2e-")
        self.socket = os.path.join(self.dir, "scada.sock")
        self.rtsp_port = free_port()
        self.rtsp_path = "/Streaming/Channels/101"
        self.procs = []
        self.cameras = []
        self.other_logs = []
        self.server = None
        self.server_log = os.path.join(self.dir, "server.log")
        with open(os.path.join(self.dir, "tags.txt"), "w") as f:
            f.write(tags)
        with open(os.path.join(self.dir, "pellmar_video_server.ini"), "w") as f:
            f.write(f"[runtime]\r\nsocket={self.socket}\r\n"
                    f"[camera]\r\nrtsp_port={self.rtsp_port}\r\n"
                    f"rtsp_path={self.rtsp_path}\r\n"
                    f"[snapshot]\r\nsnapshot_waiting_interval=5000\r\n")
        self.env = dict(os.environ, SCADA_SIM_SOCKET=self.socket)

    def start_sim(self, *extra):
        p = subprocess.Popen([SIM, "serve", "--tags", os.path.join(self.dir, "tags.txt"),
                              "--socket", self.socket, *extra],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        wait_for("scada-sim socket", lambda: os.path.exists(self.socket), 10)
        return p

    def start_camera(self, address="127.0.0.1", user="admin", password="12345",
                     size="352x288", fps=25, extra=()):
        if not CAMERA:
            print("fake-camera not built; skipping")
            sys.exit(SKIP)
        log_path = os.path.join(self.dir, f"camera-{len(self.cameras)}.log")
        with open(log_path, "w") as log:
            p = subprocess.Popen([CAMERA, "--address", address, "--port", str(self.rtsp_port),
                                  "--user", user, "--password", password, "--size", size,
                                  "--fps", str(fps), *extra],
                                 stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        self.cameras.append(p)

        def listening():
            # The camera names its stream once its own viewer receives pictures.
            with open(log_path, errors="replace") as f:
                if "fake-camera: rtsp://" not in f.read():
                    return False
            try:
                with socket.create_connection((address, self.rtsp_port), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_for("fake camera", listening, 15)
        return p

    def start_process(self, name, argv, **kwargs):
        """Another program the test needs (an RTSP server, a stream source): its output goes
        to NAME.log in the rig's folder, shown if the test fails; stopped with the rig."""
        log_path = os.path.join(self.dir, f"{name}.log")
        with open(log_path, "w") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.procs.append(p)
        self.other_logs.append(log_path)
        return p

    def write_settings(self, data):
        with open(os.path.join(self.dir, "pellmar_video_server.xml"), "wb") as f:
            f.write(data)

    def start_server(self):
        self.log_file = open(self.server_log, "w")
        self.server = subprocess.Popen([SERVER, "--dir", self.dir, "--headless"],
                                       stdout=self.log_file, stderr=subprocess.STDOUT,
                                       env=self.env)
        return self.server

    def log(self):
        with open(self.server_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=30):
        return wait_for(f"status line {text!r}", lambda: text in self.log(), timeout)

    def sim(self, *args):
        r = subprocess.run([SIM, "--socket", self.socket, *args], capture_output=True,
                           text=True, timeout=10)
        if r.returncode != 0:
            raise AssertionError(f"scada-sim {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout.strip()

    def tag(self, name):
        return float(self.sim("get", name))

    def wait_tag(self, name, value, timeout=30):
        return wait_for(f"tag {name} = {value}",
                        lambda: self._tag_is(name, value), timeout)

    def _tag_is(self, name, value):
        try:
            return self.tag(name) == value
        except AssertionError:
            return False

    def stop_server(self, sig=signal.SIGTERM, timeout=30):
        if self.server and self.server.poll() is None:
            self.server.send_signal(sig)
            try:
                self.server.wait(timeout)
            except subprocess.TimeoutExpired:
                self.server.kill()
                raise AssertionError("server did not stop in time")
        return self.server.returncode if self.server else None

    def close(self):
        try:
            self.stop_server()
        finally:
            for p in reversed(self.procs):
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
            if os.environ.get("PVS_E2E_KEEP") is None:
                shutil.rmtree(self.dir, ignore_errors=True)
            else:
                print("kept", self.dir)


def ffprobe(path):
    """(codec name, duration in seconds) of the first video stream."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name:format=duration",
                        "-of", "default=nw=1", path], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"ffprobe cannot read {path}: {r.stderr.strip()}")
    info = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
    return info.get("codec_name"), float(info.get("duration", "nan"))


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def free_ports(n, address="127.0.0.1"):
    """n distinct free ports: sockets held open together so the kernel cannot repeat one."""
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind((address, 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_listening(what, port, proc, timeout=30, address="127.0.0.1"):
    """Waits until something accepts TCP connections on the port; fails at once if the
    process meant to listen there has exited."""
    def up():
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return True
        except OSError:
            return False
    wait_for(what, up, timeout)


def make_clip(path, seconds, key_interval_s, fps=25, size="352x288"):
    """A short H.264 file of ffmpeg's test picture with B-frames, a key frame every
    key_interval_s."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc=size={size}:rate={fps}", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-g", str(fps * key_interval_s),
                    "-pix_fmt", "yuv420p", path], check=True, timeout=120)


def require_program(program, package):
    """Skips the test (exit 77) when a program it needs is not installed."""
    if not shutil.which(program):
        print(f"{program} ({package}) is not installed; skipping")
        sys.exit(SKIP)


def start_with_alarm(rig, saving_time):
    """Starts the server with one camera recording while TEMP is above 50, and returns once
    the camera is connected and a few checks have seen TEMP below, so a rise is a crossing."""
    rig.write_settings(settings_xml([dict(
        conditions=eventinfo(2, "TEMP", high=50.0), saving_time=saving_time)]))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    rig.wait_tag("REC", 0, 5)
    hold_for_checks()


def check_alarm_recording(rig, key_interval_s, saving_time=6):
    """With the camera already serving on the rig's RTSP port: starts the server with a TEMP
    alarm, raises it once the link is up, and checks the one file it records: H.264 that
    decodes without a word from ffmpeg and lasts as long as the recording state, give or
    take the key frame before the alarm; the link stays connected throughout."""
    start_with_alarm(rig, saving_time)
    rig.sim("set", "TEMP", "80")
    rig.wait_tag("REC", 1, 10)
    began = time.monotonic()
    rig.sim("set", "TEMP", "20")
    rig.wait_tag("REC", 0, saving_time + 10)
    lasted = time.monotonic() - began
    check(rig.tag("LINK") == 0, "the link tag does not say connected after the recording")
    folder = os.path.join(rig.dir, "VideoData", "Cam1")
    files = wait_for("a recording file", lambda: [f for f in os.listdir(folder)
                                                  if f.endswith(".mp4")], 10)
    check(len(files) == 1, f"unexpected files {files}")
    path = os.path.join(folder, files[0])
    codec, duration = ffprobe(path)
    print(f"recorded {duration:.2f} s of {codec} for a recording state of {lasted:.2f} s")
    check(codec == "h264", f"codec {codec}")
    # The file begins at the key frame before the alarm; 0.5 s for reading the tags.
    check(abs(duration - lasted) <= key_interval_s + 0.5,
          f"file lasts {duration:.1f} s, the alarm {lasted:.1f} s")
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                             capture_output=True, text=True, timeout=60)
    check(decoded.returncode == 0 and not decoded.stderr.strip(),
          f"the file does not decode cleanly: {decoded.stderr.strip()[:500]}")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


def run(test):
    """Runs test(rig-factory) and turns an assertion into exit code 1 with a message."""
    rigs = []

    def make(tags):
        r = Rig(tags)
        rigs.append(r)
        return r
    try:
        test(make)
        print("PASS")
        return 0
    except AssertionError as e:
        print("FAIL:", e)
        for r in rigs:
            if r.server is not None:
                print("---- server log ----")
                print(r.log()[-4000:])
            for i in range(len(r.cameras)):
                with open(os.path.join(r.dir, f"camera-{i}.log"), errors="replace") as f:
                    text = f.read()
                if "fake-camera: rtsp://" not in text or len(text.splitlines()) > 1:
                    print(f"---- camera {i} log ----")
                    print(text[-2000:])
            for path in r.other_logs:
                with open(path, errors="replace") as f:
                    print(f"---- {os.path.basename(path)} ----")
                    print(f.read()[-2000:])
        return 1
    finally:
        for r in rigs:
            r.close()
