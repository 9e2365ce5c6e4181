"""Hostile HTTP clients against the real server: 300 connections sending their headers a
byte at a time, then connections flooding 40 MB of header lines each, then more connections
than the server takes pipelining picture requests and reading their answers very slowly.
Meanwhile a station keeps fetching another camera's picture: every fetch must bring a JPEG,
the hostile connections must be cut off, and the server's memory must stay where it was."""
import base64
import resource
import socket
import sys
import threading
import time
import urllib.request

from pvs_e2e import check, free_port, run, settings_xml, wait_for

AUTH = "Basic " + base64.b64encode(b"operator:s3cret").decode()
SLOW_CLIENTS = 300
FLOOD_CLIENTS = 4
FLOOD_BYTES = 40 << 20
SLOW_READERS = 530  # beyond the server's 512 connections
PIPELINED = 20
TCP_ESTABLISHED = 1  # tcp_info's state


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


def snapshot(port, camera):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/{camera}/snapshot.jpg",
                                 headers={"Authorization": AUTH})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            body = r.read()
            return r.headers.get("Content-Type") == "image/jpeg" and body[:2] == b"\xff\xd8"
    except OSError:
        return False


class Station(threading.Thread):
    """Fetches pictures one after the other until told to stop; counts what it got."""

    def __init__(self, port, camera):
        super().__init__(daemon=True)
        self.port, self.camera = port, camera
        self.good = self.bad = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            if snapshot(self.port, self.camera):
                self.good += 1
            else:
                self.bad += 1
            time.sleep(0.05)  # an operator station's pace

    def finish(self):
        self.stop.set()
        self.join(60)
        return self.good, self.bad


def slow_headers(port, seconds):
    """SLOW_CLIENTS connections that send a request line, then one header byte per second
    each. Returns how many the server had closed by the end."""
    socks = []
    for _ in range(SLOW_CLIENTS):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /Cam1/snapshot.jpg HTTP/1.1\r\nX-Slow: ")
        socks.append(s)
    open_socks = list(socks)
    end = time.monotonic() + seconds
    while time.monotonic() < end and open_socks:
        for s in list(open_socks):
            try:
                s.sendall(b"a")
            except OSError:
                open_socks.remove(s)
        time.sleep(1)  # a byte a second: the attack's own pace

    def closed(s):
        s.settimeout(0.01)
        try:
            while True:
                data = s.recv(4096)
                if not data:
                    return True
        except (socket.timeout, BlockingIOError):
            return False
        except OSError:
            return True
    # Every one of them ends by its deadline, whatever it keeps sending.
    wait_for("the server to close every slow connection",
             lambda: all(closed(s) for s in socks), 30)
    for s in socks:
        s.close()


def flood(port, results):
    """Sends FLOOD_BYTES of header lines; records how much went out and what came back."""
    line = b"X-Flood: " + b"f" * 100 + b"\r\n"
    chunk = line * 1000
    sent = 0
    answer = b""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(b"GET /Cam1/snapshot.jpg HTTP/1.1\r\n")
        while sent < FLOOD_BYTES:
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    try:
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    except OSError:
        pass
    s.close()
    results.append((sent, answer[:12]))


def slow_readers(port, seconds):
    """SLOW_READERS connections, each pipelining PIPELINED authorised picture requests and
    reading 64 bytes of the answers a second; one the server closes is opened again at once,
    so the server stays at its cap. Returns how many times the server closed one."""
    request = (f"GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: {AUTH}\r\n\r\n").encode() * PIPELINED

    def open_one():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        return s
    def closed_by_server(s):
        # Answers already received would take a minute to read at this pace; the
        # connection's state tells at once that the server has let it go.
        state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        return state != TCP_ESTABLISHED

    socks = [open_one() for _ in range(SLOW_READERS)]
    closed = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for i, s in enumerate(socks):
            try:
                s.recv(64)
            except BlockingIOError:
                pass
            except OSError:
                pass
            if not closed_by_server(s):
                continue
            s.close()
            closed += 1
            socks[i] = open_one()
        time.sleep(1)  # the readers' pace
    for s in socks:
        s.close()
    return closed


def test(make):
    rig = make("LINK1 9 0 10\nREC1 9 0 10\nLINK2 9 0 10\nREC2 9 0 10\n")
    port = free_port()
    rig.start_sim()
    rig.start_camera("127.0.0.1", size="352x288", fps=10)
    cams = [dict(name="Cam1", CheckConnectionTagName="LINK1", RecordStateTagName="REC1",
                 shapshot_width=320, shapshot_height=240),
            dict(name="Cam2", CheckConnectionTagName="LINK2", RecordStateTagName="REC2",
                 shapshot_width=320, shapshot_height=240)]
    rig.write_settings(settings_xml(cams, service=True, http_port=port, http_user="operator",
                                    http_password="s3cret"))
    rig.start_server()
    rig.wait_tag("LINK1", 0, 30)
    rig.wait_tag("LINK2", 0, 30)
    wait_for("a first picture", lambda: snapshot(port, "Cam2"), 30)
    for _ in range(20):
        snapshot(port, "Cam2")
    pid = rig.server.pid
    before = rss_mb(pid)

    # Slow headers: more connections than the server has request threads, each kept alive
    # well past the header deadline by a byte a second.
    station = Station(port, "Cam2")
    station.start()
    slow_headers(port, 15)
    good, bad = station.finish()
    print(f"slow headers: station got {good} pictures, {bad} failures")
    check(good >= 10 and bad == 0, f"station during slow headers: {good} good, {bad} failed")

    # Header flood: several connections pouring header lines as fast as they can.
    station = Station(port, "Cam2")
    station.start()
    results = []
    floods = [threading.Thread(target=flood, args=(port, results)) for _ in range(FLOOD_CLIENTS)]
    for t in floods:
        t.start()
    for t in floods:
        t.join(120)
    served = station.good
    wait_for("the station's next picture after the flood", lambda: station.good > served, 10)
    good, bad = station.finish()
    after = rss_mb(pid)
    print(f"flood: sent {[r[0] >> 20 for r in results]} MB, answers {[r[1] for r in results]}; "
          f"station got {good} pictures, {bad} failures; RSS {before:.0f} -> {after:.0f} MB")
    check(len(results) == FLOOD_CLIENTS, "a flood client hung")
    for sent, answer in results:
        check(sent < FLOOD_BYTES, f"the server took all {sent} bytes of a header flood")
        check(answer in (b"", b"HTTP/1.1 431"), f"flood answered {answer!r}")
    check(good >= 1 and bad == 0, f"station during the flood: {good} good, {bad} failed")
    check(after - before < 30, f"RSS grew from {before:.0f} MB to {after:.0f} MB")

    # Slow readers: more connections than the server takes, each with its answers backed up.
    # The station, opening a connection per picture, must get every one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    station = Station(port, "Cam2")
    station.start()
    closed = slow_readers(port, 30)
    good, bad = station.finish()
    print(f"slow readers: {SLOW_READERS} x {PIPELINED} pipelined; the server closed {closed}; "
          f"station got {good} pictures, {bad} failures; threads {threads(pid)}")
    check(bad == 0 and good >= 1, f"station during slow readers: {good} good, {bad} failed")
    check(closed > 0, "no slow reader was ever pushed out")

    # Still serving both cameras, nothing left behind.
    check(snapshot(port, "Cam1") and snapshot(port, "Cam2"), "pictures after the attacks")
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
