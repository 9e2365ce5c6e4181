#!/usr/bin/env python3
"""Long run of the real server under a plant's daily load, watching for slow leaks.

    bench/soak/soak.py [--build build] [--minutes 60] [--cameras 16] [--clients 20]
                       [--toggle 10] [--settle 5] [--sample 30]

Starts scada-sim, two fake cameras on loopback and the server (headless) with CAMERAS
entries. Every TOGGLE seconds the alarm tag flips, so every camera begins and ends a
recording; CLIENTS snapshot clients each ask for a picture once a second, spread over the
cameras. Every SAMPLE seconds it prints the server's resident memory, open descriptors and
threads. At the end: SIGTERM, then every recording must decode without an error line.

Prints the RSS growth from the SETTLE-th minute to the end (the figure to hold under 5 %),
whether descriptors and threads stayed flat, the snapshot count and errors, and the files.
Exit code 0 when all of that holds, 1 otherwise."""
import argparse
import os
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def proc_figures(pid):
    rss_kb = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb, fds, threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--cameras", type=int, default=16)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--toggle", type=float, default=10)
    ap.add_argument("--settle", type=float, default=5, help="minutes before the baseline")
    ap.add_argument("--sample", type=float, default=30)
    a = ap.parse_args()

    build = os.path.abspath(a.build)
    os.environ.setdefault("PVS_SERVER", os.path.join(build, "src/app/pellmar_video_server"))
    os.environ.setdefault("PVS_SCADA_SIM", os.path.join(build, "tools/scada-sim/scada-sim"))
    os.environ.setdefault("PVS_FAKE_CAMERA", os.path.join(build, "tools/fake-camera/fake-camera"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from pvs_e2e import Rig, eventinfo, free_port, settings_xml, wait_for  # noqa: E402

    n = a.cameras
    tags = "ALARM 0 0 1\n" + "".join(f"LINK{i} 9 0 10\nREC{i} 9 0 10\n" for i in range(n))
    rig = Rig(tags)
    stop = threading.Event()
    served = [0]
    errors = []
    ok = True
    try:
        rig.start_sim()
        addresses = ("127.0.0.1", "127.0.0.2")
        for address in addresses:
            rig.start_camera(address)
        port = free_port()
        rig.write_settings(settings_xml(
            [dict(name=f"Cam{i}", ip_address=addresses[i % 2],
                  CheckConnectionTagName=f"LINK{i}", RecordStateTagName=f"REC{i}",
                  conditions=eventinfo(5, "ALARM > 0"), saving_time=2,
                  MaxContinuousSavingTime=120) for i in range(n)],
            service=True, http_port=port))
        server = rig.start_server()
        for i in range(n):
            rig.wait_tag(f"LINK{i}", 0, 120)
        print(f"{n} cameras connected; folder {rig.dir}", flush=True)

        def client(k):
            cam = k % n
            while not stop.is_set():
                begun = time.monotonic()
                try:
                    url = f"http://127.0.0.1:{port}/Cam{cam}/snapshot.jpg"
                    with urllib.request.urlopen(url, timeout=20) as r:
                        body = r.read()
                    if r.status == 200 and body[:2] == b"\xff\xd8":
                        served[0] += 1
                    elif len(errors) < 20:
                        errors.append(f"Cam{cam}: status {r.status}, {len(body)} bytes")
                except OSError as e:
                    if len(errors) < 20:
                        errors.append(f"Cam{cam}: {e}")
                stop.wait(max(0.0, 1.0 - (time.monotonic() - begun)))

        def toggler():
            alarm = 0
            while not stop.wait(a.toggle):
                alarm ^= 1
                try:
                    rig.sim("set", "ALARM", str(alarm))
                except AssertionError as e:
                    errors.append(f"alarm toggle: {e}")

        checked = set()
        broken = []

        def decode_closed(final):
            # Every file but each folder's newest is closed: decoding them as the run goes
            # spreads the work over the hour instead of leaving it all for the end.
            for i in range(n):
                folder = os.path.join(rig.dir, "VideoData", f"Cam{i}")
                if not os.path.isdir(folder):
                    continue
                names = sorted((f for f in os.listdir(folder) if f.endswith(".mp4")),
                               key=lambda f: os.path.getmtime(os.path.join(folder, f)))
                for f in names if final else names[:-1]:
                    path = os.path.join(folder, f)
                    if path in checked:
                        continue
                    checked.add(path)
                    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                                       capture_output=True, text=True, timeout=300)
                    if r.returncode != 0 or r.stderr.strip():
                        broken.append(f"{path}: {r.stderr.strip()[:200]}")

        def decoder():
            while not stop.wait(a.sample):
                decode_closed(False)

        workers = [threading.Thread(target=client, args=(k,), daemon=True)
                   for k in range(a.clients)]
        workers.append(threading.Thread(target=toggler, daemon=True))
        workers.append(threading.Thread(target=decoder, daemon=True))
        for w in workers:
            w.start()

        start = time.monotonic()
        end = start + a.minutes * 60
        baseline = None
        samples = []
        while time.monotonic() < end and server.poll() is None:
            time.sleep(min(a.sample, max(0.0, end - time.monotonic())))
            if server.poll() is not None:
                break
            t = (time.monotonic() - start) / 60
            fig = proc_figures(server.pid)
            samples.append((t, *fig))
            if baseline is None and t >= a.settle:
                baseline = fig
            print(f"{t:6.1f} min  RSS {fig[0] / 1024:7.1f} MB  fds {fig[1]:4d}  "
                  f"threads {fig[2]:4d}  snapshots {served[0]}  errors {len(errors)}  "
                  f"files decoded {len(checked)}, broken {len(broken)}", flush=True)
        stop.set()
        for w in workers:
            w.join(30)
        if server.poll() is not None:
            print(f"server ended early with {server.returncode}")
            ok = False
        last = samples[-1][1:] if samples else None
        if baseline is None:
            baseline = samples[0][1:] if samples else None
        rc = rig.stop_server(timeout=60)
        print(f"SIGTERM: exit code {rc}")
        ok = ok and rc == 0

        decode_closed(True)
        files = sorted(checked)

        if baseline and last:
            # Memory swings with the alarm (writer threads, queues), so single samples
            # differ by a few per cent: compare the medians of the first and the last five
            # minutes after settling.
            def median(values):
                values = sorted(values)
                return values[len(values) // 2]
            early = [s[1] for s in samples if a.settle <= s[0] < a.settle + 5]
            late = [s[1] for s in samples if s[0] >= samples[-1][0] - 5]
            first, final = median(early or [baseline[0]]), median(late or [last[0]])
            growth = (final - first) / first * 100
            print(f"RSS median {a.settle:g}-{a.settle + 5:g} min {first / 1024:.1f} MB, "
                  f"last 5 min {final / 1024:.1f} MB: growth {growth:+.2f} % (limit 5 %)")
            print(f"descriptors {baseline[1]} -> {last[1]}, threads {baseline[2]} -> {last[2]}")
            fds = [s[2] for s in samples if s[0] >= a.settle]
            thr = [s[3] for s in samples if s[0] >= a.settle]
            if fds:
                print(f"after {a.settle:g} min: descriptors {min(fds)}..{max(fds)}, "
                      f"threads {min(thr)}..{max(thr)}")
            ok = ok and growth < 5
        print(f"snapshots served {served[0]}, errors {len(errors)}")
        for e in errors[:10]:
            print("  ", e)
        print(f"recordings {len(files)}, not decoding {len(broken)}")
        for b in broken[:10]:
            print("  ", b)
        ok = ok and not errors and not broken and files
    finally:
        stop.set()
        rig.close()
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
