#!/usr/bin/env python3
"""The browser interface side by side with a plain static server, on loopback.

    bench/web/web_bench.py [--build build] [--files 20000] [--mb 256] [--rounds 5]
                           [--wall 16] [--wall-seconds 20] [--second-stream] [--gop FRAMES]

listing  a camera folder of FILES recordings: the time of one page of
         /api/cameras/<camera>/recordings (first, middle and last page), beside
         `python3 -m http.server` listing the same folder (its whole folder page).
serving  one recording of MB megabytes fetched with curl from the server and from
         `python3 -m http.server` on the same folder, alternately, best of ROUNDS each.
wall     (with --wall N, needs chromium, chromedriver, python3-selenium and fake-camera)
         N cameras on four fake cameras: the server's CPU while idle for WALL-SECONDS,
         then while a headless browser shows the live wall for as long.
         With --second-stream the cameras send 704x576 and a 352x288 second stream, and
         the wall runs twice in one run: pictures from the main stream, then from the
         second one ([camera] snapshot_path). --gop: the cameras' key-frame interval in
         pictures (default 25, one a second).
Prints the figures and their ratios."""
import argparse
import base64
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "operator", "s3cret"
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def get_ms(port, path, auth=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    t = time.perf_counter()
    c.request("GET", path, headers={"Authorization": auth} if auth else {})
    r = c.getresponse()
    body = r.read()
    ms = (time.perf_counter() - t) * 1000
    c.close()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status}")
    return ms, body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settings(cameras, http_port):
    lines = ["<pellmar_video_server>", "<general>", "<service_enabled>True</service_enabled>",
             f"<http_port>{http_port}</http_port>", f"<http_username>{USER}</http_username>",
             f"<http_password>{PASSWORD}</http_password>", "<base_folder></base_folder>",
             "<MaxDVRCamSize>100000</MaxDVRCamSize>", "<MaxVideoFileSize>1000</MaxVideoFileSize>",
             "</general>", "<hikvision>"]
    for name, address in cameras:
        lines += ["<cam>", f"<name>{name}</name>", f"<ip_address>{address}</ip_address>",
                  "<user_name>admin</user_name>", "<password>12345</password>",
                  "<enabled>True</enabled>", "<icmp_enabled>False</icmp_enabled>",
                  "<CheckConnectionTagName>LINK</CheckConnectionTagName>",
                  "<RecordStateTagName>REC</RecordStateTagName>", "<save_data>True</save_data>",
                  "<http_enabled>True</http_enabled>", "<shapshot_width>352</shapshot_width>",
                  "<shapshot_height>288</shapshot_height>", "<conditions>False</conditions>",
                  "</cam>"]
    lines += ["</hikvision>", "</pellmar_video_server>"]
    return "".join(l + "\r\n" for l in lines).encode("cp1251")


class Server:
    def __init__(self, build, root, cameras, rtsp_port, snapshot_path=""):
        self.root = root
        self.web_port, self.http_port = free_port(), free_port()
        sock = os.path.join(root, "scada.sock")
        with open(os.path.join(root, "tags.txt"), "w") as f:
            f.write("LINK 9 0 10\nREC 9 0 10\n")
        with open(os.path.join(root, "pellmar_video_server.ini"), "w") as f:
            f.write(f"[runtime]\r\nsocket={sock}\r\n[camera]\r\nrtsp_port={rtsp_port}\r\n"
                    f"rtsp_path=/Streaming/Channels/101\r\nsnapshot_path={snapshot_path}\r\n"
                    f"[web]\r\nport={self.web_port}\r\nbind=127.0.0.1\r\n")
        with open(os.path.join(root, "pellmar_video_server.xml"), "wb") as f:
            f.write(settings(cameras, self.http_port))
        self.sim = subprocess.Popen([os.path.join(build, "tools/scada-sim/scada-sim"), "serve",
                                     "--tags", os.path.join(root, "tags.txt"), "--socket", sock],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("scada-sim", lambda: os.path.exists(sock), 10)
        self.proc = subprocess.Popen(
            [os.path.join(build, "src/app/pellmar_video_server"), "--dir", root, "--headless"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, SCADA_SIM_SOCKET=sock))
        wait_for("the web port", lambda: listening(self.web_port), 20)

    def stop(self):
        for p in (self.proc, self.sim):
            p.send_signal(signal.SIGTERM)
            p.wait(30)


def static_server(folder):
    port = free_port()
    p = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                          "--directory", folder], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_for("python3 -m http.server", lambda: listening(port), 10)
    return p, port


def fill_folder(folder, files):
    os.makedirs(folder, exist_ok=True)
    t0 = time.mktime((2026, 1, 1, 0, 0, 0, 0, 0, -1))
    for i in range(files):
        lt = time.localtime(t0 + i * 60)
        name = time.strftime(f"({i % 3:03d})_%d-%m-%Y-%H-%M-%S.mp4", lt)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"\0" * 64)


def curl_seconds(url, auth=None):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url]
    if auth:
        cmd[1:1] = ["-u", f"{USER}:{PASSWORD}"]
    return float(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)


def bench_listing_and_serving(args, root):
    folder = os.path.join(root, "VideoData", "Cam1")
    fill_folder(folder, args.files)
    big = "(000)_31-12-2030-23-59-59.mp4"
    with open(os.path.join(folder, big), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(args.mb):
            f.write(block)
    server = Server(args.build, root, [("Cam1", "127.0.0.2")], free_port())
    static, static_port = static_server(folder)
    try:
        pages = (args.files + 1 + 49) // 50
        results = {}
        for label, page in (("first", 0), ("middle", pages // 2), ("last", pages - 1)):
            times = [get_ms(server.web_port, f"/api/cameras/Cam1/recordings?page={page}",
                            AUTH)[0] for _ in range(args.rounds)]
            results[label] = sorted(times)[len(times) // 2]
        static_ms = sorted(get_ms(static_port, "/")[0] for _ in range(args.rounds))[
            args.rounds // 2]
        print(f"listing  {args.files + 1} recordings, median of {args.rounds}:")
        for label, ms in results.items():
            print(f"         page {label:6} {ms:7.1f} ms   ratio to http.server folder page "
                  f"{ms / static_ms:.2f}")
        print(f"         http.server folder page {static_ms:7.1f} ms")

        from urllib.parse import quote
        ours, theirs = [], []
        for _ in range(args.rounds):
            ours.append(curl_seconds(f"http://127.0.0.1:{server.web_port}/recordings/Cam1/"
                                     f"{quote(big)}", auth=True))
            theirs.append(curl_seconds(f"http://127.0.0.1:{static_port}/{quote(big)}"))
        a, b = min(ours), min(theirs)
        print(f"serving  {args.mb} MB with curl, best of {args.rounds}: server "
              f"{args.mb / a:.0f} MB/s, http.server {args.mb / b:.0f} MB/s, "
              f"ratio {b / a:.2f} (server throughput / http.server)")
    finally:
        static.terminate()
        static.wait(10)
        server.stop()


def bench_wall(args, root):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        raise SystemExit("wall: python3-selenium is missing (run with /usr/bin/python3)")
    camera = os.path.join(args.build, "tools/fake-camera/fake-camera")
    rtsp_port = free_port()
    size = "704x576" if args.second_stream else "352x288"
    fakes = [subprocess.Popen([camera, "--address", f"127.0.0.{i + 1}", "--port", str(rtsp_port),
                               "--user", "admin", "--password", "12345", "--size", size,
                               "--sub-size", "352x288", "--fps", "25", "--gop", str(args.gop)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for i in range(4)]

    def measure(folder, snapshot_path):
        os.makedirs(folder)
        cams = [(f"Cam{i + 1}", f"127.0.0.{i % 4 + 1}") for i in range(args.wall)]
        server = Server(args.build, folder, cams, rtsp_port, snapshot_path)
        try:
            time.sleep(8)  # cameras connect
            c0 = cpu_seconds(server.proc.pid)
            time.sleep(args.wall_seconds)
            idle = (cpu_seconds(server.proc.pid) - c0) / args.wall_seconds
            options = webdriver.ChromeOptions()
            for a in ("--headless=new", "--no-sandbox", "--disable-gpu",
                      "--window-size=1600,1200"):
                options.add_argument(a)
            driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                                      options=options)
            try:
                driver.execute_cdp_cmd("Network.enable", {})
                driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                       {"headers": {"Authorization": AUTH}})
                driver.get(f"http://127.0.0.1:{server.web_port}/")
                time.sleep(3)
                c0 = cpu_seconds(server.proc.pid)
                p0 = served(server.web_port)
                time.sleep(args.wall_seconds)
                wall = (cpu_seconds(server.proc.pid) - c0) / args.wall_seconds
                rate = (served(server.web_port) - p0) / args.wall_seconds
            finally:
                driver.quit()
        finally:
            server.stop()
        print(f"wall     {args.wall} cameras{' ' + snapshot_path if snapshot_path else ''}: "
              f"server CPU idle {idle * 100:.1f} % of a core, "
              f"with the wall open {wall * 100:.1f} %, the wall's share {(wall - idle) * 100:.1f} %"
              f" (ratio wall/idle {wall / idle if idle else float('nan'):.2f}); "
              f"{rate:.1f} pictures/s served", flush=True)
        return wall, idle

    try:
        for i in range(4):
            wait_for("fake camera", lambda i=i: _rtsp_up(f"127.0.0.{i + 1}", rtsp_port), 20)
        main, main_idle = measure(os.path.join(root, "main"), "")
        if args.second_stream:
            second, second_idle = measure(os.path.join(root, "second"), "/Streaming/Channels/102")
            print(f"second stream against main stream ({size} main, 352x288 second, key frame "
                  f"every {args.gop} pictures): server CPU "
                  f"with the wall open {second / main:.2f}, the wall's share "
                  f"{(second - second_idle) / (main - main_idle):.2f}")
    finally:
        for p in fakes:
            p.terminate()
            p.wait(10)


def served(port):
    """Pictures the capture path has answered (from /metrics)."""
    _, body = get_ms(port, "/metrics", AUTH)
    for line in body.decode().splitlines():
        if line.startswith("pvs_snapshots_served_total "):
            return int(line.split()[1])
    return 0


def _rtsp_up(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--mb", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--wall", type=int, default=0)
    ap.add_argument("--wall-seconds", type=int, default=20)
    ap.add_argument("--second-stream", action="store_true")
    ap.add_argument("--gop", type=int, default=25)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="pvs-web-bench-")
    try:
        if args.wall:
            os.makedirs(os.path.join(root, "wall"))
            bench_wall(args, os.path.join(root, "wall"))
        else:
            bench_listing_and_serving(args, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
