#!/usr/bin/env python3
"""Site-scale start and stop of the real server, side by side with ffmpeg.

    bench/site/site_scale.py [--build build] [--cameras 64] [--fake-cameras 4]
                             [--size 704x576] [--fps 25] [--record 5]

Starts scada-sim and a few fake cameras on loopback, then, one after the other against the
same cameras:
  server  pellmar_video_server --headless with CAMERAS entries spread over the fake
          cameras and their alarm already on: time from start until the snapshot service
          answers, until every link tag says connected (written before any picture), and
          until every camera has a file with data on disk; then every camera records for
          RECORD seconds; time from SIGTERM until the process has ended; every file decoded.
  ffmpeg  CAMERAS parallel `ffmpeg -rtsp_transport tcp -i URL -c copy -f mp4` processes:
          time until every file has data, and from SIGTERM until all have ended.
Prints both and their ratios (server / ffmpeg); the ratio is only given for the end point
both share (a file with data on disk). The CPU each spends is compared by compare.py."""
import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

USER, PASSWORD, PATH = "admin", "12345", "/Streaming/Channels/101"


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise SystemExit(f"timed out after {timeout} s waiting for {what}")


def decodes(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=300)
    return r.returncode == 0 and not r.stderr.strip()


def eventinfo_alarm():
    data = "ALARM > 0".encode("cp1251").hex().upper()
    info = (f'<eventinfo eventid="bench" eventtype="5" datastr="{data}" lowrange="0.0000" '
            f'hirange="0.0000" useminworkrange="0" usemaxworkrange="0" />')
    for a, b in (('"', "&quot"), (">", "&gt"), ("<", "&lt")):
        info = info.replace(a, b)
    return info


def settings_xml(cameras, http_port):
    lines = ["<pellmar_video_server>", "   <general>", "      <service_enabled>True</service_enabled>",
             f"      <http_port>{http_port}</http_port>", "      <http_username></http_username>",
             "      <http_password></http_password>", "      <base_folder></base_folder>",
             "      <MaxDVRCamSize>5120</MaxDVRCamSize>", "      <MaxVideoFileSize>720</MaxVideoFileSize>",
             "   </general>", "   <hikvision>"]
    for i, address in enumerate(cameras):
        values = dict(name=f"Cam{i}", description="", ip_address=address, user_name=USER,
                      password=PASSWORD, enabled=True, icmp_enabled=True, icmp_timeout=300,
                      ICMPTryCountLimit=3, CheckConnectionTagName=f"LINK{i}", save_data=True,
                      http_enabled=True, shapshot_width=640, shapshot_height=480,
                      conditions=eventinfo_alarm(), saving_time=600, MaxContinuousSavingTime=120,
                      RecordStateTagName=f"REC{i}")
        lines.append("      <cam>")
        lines += [f"         <{k}>{v}</{k}>" for k, v in values.items()]
        lines.append("      </cam>")
    lines += ["   </hikvision>", "</pellmar_video_server>"]
    return "".join(l + "\r\n" for l in lines).encode("cp1251")


class Sim:
    def __init__(self, binary, socket_path):
        self.binary, self.socket = binary, socket_path

    def ask(self, *args):
        r = subprocess.run([self.binary, "--socket", self.socket, *args], capture_output=True,
                           text=True, timeout=10)
        return r.stdout

    def values(self):
        out = {}
        for line in self.ask("list").splitlines():
            name, _, value = line.partition("\t")
            try:
                out[name] = float(value)
            except ValueError:
                pass
        return out


def run_server(a, work, sim, addresses, rtsp_port, procs):
    http_port = free_port()
    cams = [addresses[i % len(addresses)] for i in range(a.cameras)]
    with open(os.path.join(work, "pellmar_video_server.xml"), "wb") as f:
        f.write(settings_xml(cams, http_port))
    with open(os.path.join(work, "pellmar_video_server.ini"), "w") as f:
        f.write(f"[runtime]\r\nsocket={sim.socket}\r\n[camera]\r\nrtsp_port={rtsp_port}\r\n"
                f"rtsp_path={PATH}\r\n")
    log = open(os.path.join(work, "server.log"), "w")
    env = dict(os.environ, SCADA_SIM_SOCKET=sim.socket)
    sim.ask("set", "ALARM", "1")
    t0 = time.monotonic()
    server = subprocess.Popen([os.path.join(a.build, "src/app/pellmar_video_server"), "--dir", work,
                               "--headless"], stdout=log, stderr=subprocess.STDOUT, env=env)
    procs.append(server)  # ended by main() whatever happens here

    def answering():
        try:
            c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=0.5)
            c.request("GET", "/")
            c.getresponse().read()
            return time.monotonic()
        except OSError:
            return None
    t_http = wait_for("the snapshot service", answering, 300, 0.005) - t0

    def all_connected():
        v = sim.values()
        ok = all(v.get(f"LINK{i}") == 0 for i in range(a.cameras))
        return time.monotonic() if ok else None
    t_connected = wait_for("every camera connected", all_connected, 300, 0.02) - t0

    def every_camera_has_a_file():
        for i in range(a.cameras):
            folder = os.path.join(work, "VideoData", f"Cam{i}")
            if not os.path.isdir(folder) or not any(
                    n.endswith(".mp4") and os.path.getsize(os.path.join(folder, n)) > 0
                    for n in os.listdir(folder)):
                return None
        return time.monotonic()
    t_files = wait_for("a file for every camera", every_camera_has_a_file, 300, 0.02) - t0
    v = sim.values()
    if not all(v.get(f"REC{i}") == 1 for i in range(a.cameras)):
        print("record tags not 1:", {n: x for n, x in v.items() if n.startswith("REC") and x != 1})
    time.sleep(a.record)
    t_term = time.monotonic()
    server.send_signal(signal.SIGTERM)
    try:
        code = server.wait(120)
    except subprocess.TimeoutExpired:
        server.kill()
        raise SystemExit("the server did not end within 120 s of SIGTERM")
    t_exit = time.monotonic() - t_term
    sim.ask("set", "ALARM", "0")
    files = []
    for i in range(a.cameras):
        folder = os.path.join(work, "VideoData", f"Cam{i}")
        files += [os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".mp4")]
    bad = [f for f in files if not decodes(f)]
    return dict(http=t_http, connected=t_connected, files_at=t_files, exit=t_exit, code=code,
                files=len(files), bad=len(bad))


def run_ffmpeg(a, work, addresses, rtsp_port, children):
    folder = os.path.join(work, "ffmpeg")
    os.makedirs(folder)
    outs = [os.path.join(folder, f"cam{i}.mp4") for i in range(a.cameras)]
    t0 = time.monotonic()
    procs = []
    for i, out in enumerate(outs):
        url = f"rtsp://{USER}:{PASSWORD}@{addresses[i % len(addresses)]}:{rtsp_port}{PATH}"
        procs.append(subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                       "-i", url, "-c", "copy", "-f", "mp4", out],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    children += procs

    def all_writing():
        ok = all(os.path.exists(o) and os.path.getsize(o) > 0 for o in outs)
        return time.monotonic() if ok else None
    t_writing = wait_for("every ffmpeg writing", all_writing, 300) - t0
    time.sleep(a.record)
    t_term = time.monotonic()
    for p in procs:
        p.send_signal(signal.SIGTERM)
    for p in procs:
        p.wait(120)
    t_exit = time.monotonic() - t_term
    return dict(files_at=t_writing, exit=t_exit)


def start_sim_and_cameras(a, work, procs, camera_options=()):
    """scada-sim with ALARM and a LINK/REC pair per camera, and a.fake_cameras fake cameras
    on 127.0.0.61 and up, each streaming (it prints its address once its stream runs, so
    what is measured next meets cameras that stream, not their own start-up). Returns the
    simulator, the cameras' addresses and their RTSP port; the processes go to procs."""
    sim_socket = os.path.join(work, "scada.sock")
    tags = "ALARM 0 0 1\n" + "".join(f"LINK{i} 9 0 10\nREC{i} 9 0 10\n" for i in range(a.cameras))
    with open(os.path.join(work, "tags.txt"), "w") as f:
        f.write(tags)
    sim_bin = os.path.join(a.build, "tools/scada-sim/scada-sim")
    procs.append(subprocess.Popen([sim_bin, "serve", "--tags", os.path.join(work, "tags.txt"),
                                   "--socket", sim_socket], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL))
    wait_for("scada-sim", lambda: os.path.exists(sim_socket), 10)
    rtsp_port = free_port()
    addresses = [f"127.0.0.{61 + i}" for i in range(a.fake_cameras)]
    cameras = []
    for address in addresses:
        cameras.append(subprocess.Popen([os.path.join(a.build, "tools/fake-camera/fake-camera"),
                                         "--address", address, "--port", str(rtsp_port),
                                         "--size", a.size, "--fps", str(a.fps), *camera_options],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True))
        procs.append(cameras[-1])
    for address, camera in zip(addresses, cameras):
        line = camera.stdout.readline()
        if not line.startswith("fake-camera: rtsp://"):
            raise SystemExit(f"fake camera {address} did not start: {line!r}")
    return Sim(sim_bin, sim_socket), addresses, rtsp_port


def end_all(procs, work):
    """Ends what is still running, newest first, and removes the work folder unless
    PVS_BENCH_KEEP is set."""
    for p in reversed(procs):
        if p.poll() is not None:
            continue
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    if os.environ.get("PVS_BENCH_KEEP") is None:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("kept", work)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--cameras", type=int, default=64)
    ap.add_argument("--fake-cameras", type=int, default=4)
    ap.add_argument("--size", default="704x576")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--record", type=float, default=5)
    a = ap.parse_args()
    if shutil.which("ffmpeg") is None:
        raise SystemExit("ffmpeg is needed")

    work = tempfile.mkdtemp(prefix="pvs-bench-site-")
    procs = []
    try:
        sim, addresses, rtsp_port = start_sim_and_cameras(a, work, procs)

        s = run_server(a, work, sim, addresses, rtsp_port, procs)
        f = run_ffmpeg(a, work, addresses, rtsp_port, procs)
        print(f"{a.cameras} cameras on {a.fake_cameras} fake cameras ({a.size}, {a.fps} fps), "
              f"{os.cpu_count()} cores")
        print(f"{'':34}{'server':>10}{'ffmpeg':>10}{'ratio':>8}")
        print(f"{'snapshot service answering, s':34}{s['http']:10.2f}{'-':>10}{'-':>8}")
        print(f"{'every link tag connected, s':34}{s['connected']:10.2f}{'-':>10}{'-':>8}")
        print(f"{'every camera has a file, s':34}{s['files_at']:10.2f}{f['files_at']:10.2f}"
              f"{s['files_at'] / f['files_at']:8.2f}")
        print(f"{'SIGTERM to all ended, s':34}{s['exit']:10.2f}{f['exit']:10.2f}"
              f"{s['exit'] / f['exit']:8.2f}")
        print(f"server exit code {s['code']}, {s['files']} files, {s['bad']} failed to decode")
    finally:
        end_all(procs, work)

if __name__ == "__main__":
    main()
