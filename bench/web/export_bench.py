#!/usr/bin/env python3
"""Export of a span of the archive side by side with ffmpeg's concat demuxer, on loopback.

    bench/web/export_bench.py [--build build] [--files 60] [--repeats 5] [--gop 50]

A camera folder laid out as the archive is, FILES recordings of one minute each (704x576,
25 fps, 1 Mbit/s H.264 from ffmpeg's test pattern, fragmented MP4 as the recorder writes them;
one is encoded and copied FILES times, as the content does not matter to a remux), one after
the other. Then, alternately, REPEATS times each:

ours     GET /export/<camera>?from=&to= over the whole span with curl into /dev/null; CPU is
         the server process's (every thread) over the request
ffmpeg   ffmpeg -f concat -safe 0 -i list -c copy -f mp4 -movflags frag_keyframe+empty_moov
         into /dev/null; CPU is the process's

Prints for each the median wall time, its speed (seconds of video per second) and CPU
seconds, and the ratio of the speeds (goal: ours at least 0.8x ffmpeg's). Once, first, our
answer is saved and its duration read with ffprobe."""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_bench import USER, PASSWORD, Server, cpu_seconds, free_port  # noqa: E402


def make_folder(folder, files, gop):
    os.makedirs(folder, exist_ok=True)
    one = os.path.join(folder, "..", "one.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=704x576:rate=25", "-t", "60", "-c:v", "libx264",
                    "-preset", "ultrafast", "-b:v", "1M", "-maxrate", "1M", "-bufsize", "2M",
                    "-g", str(gop), "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                    one], check=True)
    start = datetime.now().replace(microsecond=0) - timedelta(hours=3)
    paths = []
    for i in range(files):
        name = (start + timedelta(minutes=i)).strftime("(000)_%d-%m-%Y-%H-%M-%S.mp4")
        path = os.path.join(folder, name)
        shutil.copyfile(one, path)
        paths.append(path)
    os.remove(one)
    return start, paths


def run_ours(url, server_pid, out="/dev/null"):
    cpu0 = cpu_seconds(server_pid)
    t0 = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-f", "-u", f"{USER}:{PASSWORD}", "-o", out,
                        "-w", "%{size_download}", url], capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit(f"export failed: curl exit {r.returncode}")
    return wall, cpu_seconds(server_pid) - cpu0, int(r.stdout)


def run_ffmpeg(listing):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(["ffmpeg", "-v", "error", "-f", "concat", "-safe", "0", "-i", listing,
                    "-c", "copy", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov",
                    "-y", "/dev/null"], check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=60)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--gop", type=int, default=50, help="key-frame interval in pictures")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="pvs-export-bench-")
    server = None
    try:
        folder = os.path.join(root, "VideoData", "Cam1")
        start, paths = make_folder(folder, args.files, args.gop)
        listing = os.path.join(root, "list.txt")
        with open(listing, "w") as f:
            f.writelines(f"file '{p}'\n" for p in paths)
        span = args.files * 60
        end = start + timedelta(seconds=span)
        stamp = lambda t: t.astimezone().isoformat().replace("+", "%2B")  # noqa: E731
        server = Server(args.build, root, [("Cam1", "127.0.0.2")], free_port())
        url = (f"http://127.0.0.1:{server.web_port}/export/Cam1?from={stamp(start)}"
               f"&to={stamp(end)}")

        saved = os.path.join(root, "export.mp4")
        run_ours(url, server.proc.pid, saved)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                "-of", "csv=p=0", saved], capture_output=True, text=True)
        print(f"check    our export of {span} s lasts {float(probe.stdout):.1f} s, "
              f"{os.path.getsize(saved) / 1e6:.0f} MB")
        os.remove(saved)
        run_ffmpeg(listing)  # both read the files from the page cache from here on

        ours, theirs = [], []
        for _ in range(args.repeats):
            ours.append(run_ours(url, server.proc.pid))
            theirs.append(run_ffmpeg(listing))
        ow = statistics.median(w for w, _, _ in ours)
        oc = statistics.median(c for _, c, _ in ours)
        tw = statistics.median(w for w, _ in theirs)
        tc = statistics.median(c for _, c in theirs)
        print(f"export   {args.files} files x 60 s, 704x576 25 fps 1 Mbit/s, key frame every "
              f"{args.gop} pictures; median of {args.repeats}, alternating:")
        print(f"         ours    {ow:6.2f} s wall  {span / ow:7.0f} x real time  "
              f"CPU {oc:5.2f} s (server)  {ours[0][2] / 1e6:.0f} MB")
        print(f"         ffmpeg  {tw:6.2f} s wall  {span / tw:7.0f} x real time  "
              f"CPU {tc:5.2f} s")
        print(f"         speed ratio ours/ffmpeg {tw / ow:.2f} (goal >= 0.8), "
              f"CPU ratio ours/ffmpeg {oc / tc:.2f}")
    finally:
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
