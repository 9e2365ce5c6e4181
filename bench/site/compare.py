#!/usr/bin/env python3
"""The server against other recorders on the same cameras, side by side in one run.

    bench/site/compare.py [--build build] [--cameras 8] [--fake-cameras 4] [--size 704x576]
                          [--fps 25] [--bitrate 1000] [--warmup 5] [--window 20]
                          [--peers server,ffmpeg,gst,motion] [--runs 1]

Starts scada-sim and a few fake cameras on loopback, then runs each peer in turn against the
same cameras, recording every camera to MP4 (the server with its alarm held from the start):
  server  pellmar_video_server --headless, CAMERAS entries spread over the fake cameras
  ffmpeg  CAMERAS × `ffmpeg -rtsp_transport tcp -i URL -c copy -f mp4 FILE`
  gst     CAMERAS × `gst-launch-1.0 -e rtspsrc protocols=tcp ! rtph264depay ! h264parse
          ! mp4mux ! filesink`
  motion  one `motion` with a camera per stream, movie_passthrough on, emulate_motion on
A peer that is not installed is skipped with a note (`scripts/install-deps.sh --bench`
installs gst-launch-1.0 and motion).

For every peer the same end points, measured the same way:
  start → files   seconds from exec until every camera has a file on disk with data in it
  start-up CPU    CPU seconds of the peer's processes from exec until the steady window
  steady CPU      CPU seconds per stream-minute over WINDOW seconds, after WARMUP seconds
                  past the end point above (utime + stime of every process of the peer,
                  threads and children included; nothing subtracted)
  PSS, RSS        per camera, summed over the peer's processes at the end of the window
  frames kept     over all of a peer's files: packets / (duration × fps), the least of all
                  cameras; and whether every file decodes (`ffmpeg -v error`)
Ratios are against ffmpeg. With --runs N the whole comparison runs N times and min / median
/ max are printed for each figure."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_scale import (PASSWORD, PATH, USER, decodes, end_all, free_port,  # noqa: E402
                        settings_xml, start_sim_and_cameras, wait_for)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def descendants(root):
    """root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def cpu_seconds(roots):
    total = 0
    for root in roots:
        for pid in descendants(root):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            # utime, stime, and the children already waited for
            total += sum(int(x) for x in fields[11:15])
    return total / CLOCK_TICKS


def memory_kb(roots):
    pss = rss = 0
    for root in roots:
        for pid in descendants(root):
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            pss += int(line.split()[1])
                        elif line.startswith("Rss:"):
                            rss += int(line.split()[1])
            except OSError:
                continue
    return pss, rss


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                        "-show_entries", "stream=nb_read_packets:format=duration", "-of", "json",
                        path], capture_output=True, text=True, timeout=300)
    try:
        data = json.loads(r.stdout)
        return int(data["streams"][0]["nb_read_packets"]), float(data["format"]["duration"])
    except (ValueError, KeyError, IndexError):
        return 0, 0.0


class Peer:
    """One recorder under test: start() spawns it, files() lists what it has written per
    camera, stop() ends it the way its users do."""
    name = ""
    program = ""

    def __init__(self, a, work, urls):
        self.a, self.urls = a, urls
        self.dir = os.path.join(work, self.name)
        os.makedirs(self.dir)
        self.procs = []

    def available(self):
        return shutil.which(self.program) is not None

    def spawn(self, argv, **kwargs):
        log = open(os.path.join(self.dir, f"{self.name}-{len(self.procs)}.log"), "w")
        self.procs.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL, **kwargs))

    def files(self):
        raise NotImplementedError

    def stop(self, sig=signal.SIGTERM):
        for p in self.procs:
            p.send_signal(sig)
        for p in self.procs:
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Server(Peer):
    name, program = "server", "pellmar_video_server"

    def __init__(self, a, work, urls, sim, addresses, rtsp_port):
        super().__init__(a, work, urls)
        self.sim, self.addresses, self.rtsp_port = sim, addresses, rtsp_port

    def available(self):
        return os.path.exists(os.path.join(self.a.build, "src/app/pellmar_video_server"))

    def start(self):
        cams = [self.addresses[i % len(self.addresses)] for i in range(self.a.cameras)]
        with open(os.path.join(self.dir, "pellmar_video_server.xml"), "wb") as f:
            f.write(settings_xml(cams, free_port()))
        with open(os.path.join(self.dir, "pellmar_video_server.ini"), "w") as f:
            f.write(f"[runtime]\r\nsocket={self.sim.socket}\r\n[camera]\r\n"
                    f"rtsp_port={self.rtsp_port}\r\nrtsp_path={PATH}\r\n")
        self.sim.ask("set", "ALARM", "1")
        self.spawn([os.path.join(self.a.build, "src/app/pellmar_video_server"), "--dir", self.dir,
                    "--headless"], env=dict(os.environ, SCADA_SIM_SOCKET=self.sim.socket))

    def files(self):
        out = []
        for i in range(self.a.cameras):
            folder = os.path.join(self.dir, "VideoData", f"Cam{i}")
            names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            out.append([os.path.join(folder, n) for n in names if n.endswith(".mp4")])
        return out

    def stop(self, sig=signal.SIGTERM):
        super().stop(sig)
        self.sim.ask("set", "ALARM", "0")


class Ffmpeg(Peer):
    name, program = "ffmpeg", "ffmpeg"

    def start(self):
        for i, url in enumerate(self.urls):
            self.spawn(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                        "-c", "copy", "-f", "mp4", os.path.join(self.dir, f"cam{i}.mp4")])

    def files(self):
        return [[os.path.join(self.dir, f"cam{i}.mp4")] for i in range(self.a.cameras)]


class Gst(Peer):
    name, program = "gst", "gst-launch-1.0"

    def start(self):
        for i, url in enumerate(self.urls):
            self.spawn(["gst-launch-1.0", "-q", "-e", "rtspsrc", f"location={url}", "protocols=tcp",
                        "!", "rtph264depay", "!", "h264parse", "!", "mp4mux", "!", "filesink",
                        f"location={os.path.join(self.dir, f'cam{i}.mp4')}"])

    def files(self):
        return [[os.path.join(self.dir, f"cam{i}.mp4")] for i in range(self.a.cameras)]

    def stop(self, sig=signal.SIGINT):
        super().stop(signal.SIGINT)  # -e: an interrupt ends the stream and closes the file


class Motion(Peer):
    name, program = "motion", "motion"

    def start(self):
        cameras = []
        for i, url in enumerate(self.urls):
            folder = os.path.join(self.dir, f"cam{i}")
            os.makedirs(folder)
            conf = os.path.join(self.dir, f"camera{i}.conf")
            with open(conf, "w") as f:
                f.write(f"camera_id {i + 1}\ncamera_name cam{i}\ntarget_dir {folder}\n"
                        f"netcam_url {url.replace(f'{USER}:{PASSWORD}@', '')}\n"
                        f"netcam_userpass {USER}:{PASSWORD}\nnetcam_params rtsp_transport=tcp\n"
                        f"width {self.a.width}\nheight {self.a.height}\nframerate {self.a.fps}\n")
            cameras.append(conf)
        main = os.path.join(self.dir, "motion.conf")
        with open(main, "w") as f:
            f.write("daemon off\nsetup_mode off\nlog_level 4\nwebcontrol_port 0\nstream_port 0\n"
                    "emulate_motion on\nmovie_output on\nmovie_passthrough on\nmovie_codec mp4\n"
                    "movie_max_time 0\npicture_output off\n"
                    f"pid_file {os.path.join(self.dir, 'motion.pid')}\n"
                    + "".join(f"camera {c}\n" for c in cameras))
        self.spawn(["motion", "-n", "-c", main])

    def files(self):
        out = []
        for i in range(self.a.cameras):
            folder = os.path.join(self.dir, f"cam{i}")
            out.append([os.path.join(folder, n) for n in sorted(os.listdir(folder))
                        if n.endswith(".mp4")])
        return out


def measure(peer, a):
    t0 = time.monotonic()
    peer.start()
    roots = [p.pid for p in peer.procs]

    def every_camera_has_a_file():
        return all(any(os.path.exists(f) and os.path.getsize(f) > 0 for f in fs)
                   for fs in peer.files())
    wait_for(f"{peer.name}: a file for every camera", every_camera_has_a_file, 120, 0.02)
    t_files = time.monotonic() - t0
    time.sleep(a.warmup)
    cpu_start = cpu_seconds(roots)
    w0 = time.monotonic()
    time.sleep(a.window)
    cpu_end = cpu_seconds(roots)
    window = time.monotonic() - w0
    pss, rss = memory_kb(roots)
    peer.stop()
    kept, bad = float("inf"), 0
    for fs in peer.files():
        packets = duration = 0
        for f in fs:
            n, d = probe(f)
            packets, duration = packets + n, duration + d
            if not decodes(f):
                bad += 1
        kept = min(kept, packets / (duration * a.fps) if duration > 0 else 0.0)
    return {"start → files, s": t_files,
            "start-up CPU, s": cpu_start,
            "steady CPU s per stream-minute": (cpu_end - cpu_start) / (a.cameras * window / 60),
            "PSS per camera, MB": pss / 1024 / a.cameras,
            "RSS per camera, MB": rss / 1024 / a.cameras,
            "frames kept, least camera": kept,
            "files with decode errors": bad}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--cameras", type=int, default=8)
    ap.add_argument("--fake-cameras", type=int, default=4)
    ap.add_argument("--size", default="704x576")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--bitrate", type=int, default=1000, help="kbit/s of each fake camera")
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--window", type=float, default=20)
    ap.add_argument("--peers", default="server,ffmpeg,gst,motion")
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    a.width, a.height = (int(x) for x in a.size.split("x"))
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed")

    work = tempfile.mkdtemp(prefix="pvs-bench-compare-")
    procs = []
    results = {}  # peer → figure → [value per run]
    skipped = {}
    try:
        sim, addresses, rtsp_port = start_sim_and_cameras(
            a, work, procs, ("--bitrate", str(a.bitrate)))
        urls = [f"rtsp://{USER}:{PASSWORD}@{addresses[i % len(addresses)]}:{rtsp_port}{PATH}"
                for i in range(a.cameras)]

        kinds = {"server": lambda w: Server(a, w, urls, sim, addresses, rtsp_port),
                 "ffmpeg": lambda w: Ffmpeg(a, w, urls), "gst": lambda w: Gst(a, w, urls),
                 "motion": lambda w: Motion(a, w, urls)}
        names = [n for n in a.peers.split(",") if n]
        for run in range(a.runs):
            for name in names:
                peer_work = os.path.join(work, f"run{run}")
                os.makedirs(peer_work, exist_ok=True)
                peer = kinds[name](peer_work)
                if not peer.available():
                    skipped[name] = f"{peer.program} not installed"
                    continue
                try:
                    figures = measure(peer, a)
                except SystemExit as e:
                    skipped[name] = str(e)
                    peer.stop()
                    continue
                for k, v in figures.items():
                    results.setdefault(name, {}).setdefault(k, []).append(v)
                print(f"run {run + 1}: {name} done", file=sys.stderr)

        print(f"{a.cameras} cameras on {a.fake_cameras} fake cameras ({a.size}, {a.fps} fps, "
              f"{a.bitrate} kbit/s), warm-up {a.warmup:g} s, window {a.window:g} s, "
              f"{a.runs} run(s), {os.cpu_count()} cores; values min / median / max over runs")
        peers = list(results)
        figures = list(next(iter(results.values()))) if results else []
        print(f"{'':34}" + "".join(f"{p:>24}" for p in peers))
        for fig in figures:
            row = f"{fig:34}"
            for p in peers:
                v = results[p][fig]
                row += f"{min(v):8.3g}/{statistics.median(v):7.3g}/{max(v):7.3g}"
            print(row)
        if "ffmpeg" in results:
            base = results["ffmpeg"]
            for fig in ("steady CPU s per stream-minute", "PSS per camera, MB", "start → files, s"):
                row = f"{fig + ' ÷ ffmpeg':34}"
                for p in peers:
                    row += f"{statistics.median(results[p][fig]) / statistics.median(base[fig]):24.3f}"
                print(row)
        for name, why in skipped.items():
            print(f"{name} skipped: {why}")
    finally:
        end_all(procs, work)

if __name__ == "__main__":
    main()
