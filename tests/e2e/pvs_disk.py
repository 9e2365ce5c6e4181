"""Archive folders on file systems a test controls (a small tmpfs that fills up, an ext4
image that can be frozen), always unmounted again, and the checks that a recorded file is
whole."""

import os
import shutil
import subprocess
import sys
import time
import urllib.request

from pvs_e2e import SKIP, check, eventinfo, free_port, settings_xml

SAVING_TIME = 4
FAILURE_LINE = "Cam1: Ошибка записи видеофайла, запись прервана."
TAGS = "TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\nLINK2 9 0 10\nREC2 9 0 10\n"

_mounted = []


def _run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


def skip(reason):
    print("SKIP:", reason)
    sys.exit(SKIP)


def need_root():
    if os.geteuid() != 0:
        skip("mounting a file system needs root")


def mount_tmpfs(path, size_mb):
    need_root()
    os.makedirs(path, exist_ok=True)
    r = _run("mount", "-t", "tmpfs", "-o", f"size={size_mb}m", "tmpfs", path)
    if r.returncode != 0:
        skip(f"this machine does not allow a tmpfs mount: {r.stderr.strip()}")
    _mounted.append((path, None))


def mount_ext4_image(path, image, size_mb):
    need_root()
    for tool in ("mkfs.ext4", "fsfreeze", "losetup"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    os.makedirs(path, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    r = _run("mkfs.ext4", "-q", "-F", image)
    if r.returncode != 0:
        skip(f"mkfs.ext4 failed: {r.stderr.strip()}")
    r = _run("mount", "-o", "loop", image, path)
    if r.returncode != 0:
        skip(f"this machine does not allow a loop mount: {r.stderr.strip()}")
    _mounted.append((path, image))


def freeze(path):
    r = _run("fsfreeze", "-f", path)
    if r.returncode != 0:
        skip(f"this machine does not allow fsfreeze: {r.stderr.strip()}")


def thaw(path):
    _run("fsfreeze", "-u", path)


def unmount_all():
    """Thaws and unmounts everything this test mounted; safe to call twice."""
    while _mounted:
        path, image = _mounted.pop()
        thaw(path)
        if _run("umount", path).returncode != 0:
            _run("umount", "-l", path)
        if image:
            try:
                os.remove(image)
            except OSError:
                pass


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill(path, leave_bytes):
    """Writes a filler file so that about leave_bytes stay free; returns its name."""
    name = os.path.join(path, "filler.bin")
    chunk = b"\0" * (1 << 20)
    with open(name, "wb") as f:
        while free_bytes(path) > leave_bytes + len(chunk):
            f.write(chunk)
            f.flush()
        rest = free_bytes(path) - leave_bytes
        if rest > 0:
            f.write(b"\0" * rest)
    return name


def decode_errors(path):
    """What ffmpeg says while decoding the whole file ("" = it decodes cleanly)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=120)
    text = r.stderr.strip()
    if r.returncode != 0 and not text:
        text = f"ffmpeg exit code {r.returncode}"
    return text


def mp4_files(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".mp4"))


def start_two_cameras(rig, cam1_extra=()):
    """The runtime, Cam1 (records while TEMP > 50) and Cam2 with the snapshot service, both
    connected; returns the snapshot port."""
    port = free_port()
    rig.start_sim()
    rig.start_camera("127.0.0.1", extra=cam1_extra)
    rig.start_camera("127.0.0.2")
    rig.write_settings(settings_xml([
        dict(name="Cam1", conditions=eventinfo(5, "TEMP > 50"), saving_time=SAVING_TIME),
        dict(name="Cam2", ip_address="127.0.0.2", CheckConnectionTagName="LINK2",
             RecordStateTagName="REC2")], service=True, http_port=port))
    rig.start_server()
    rig.wait_tag("LINK", 0, 30)
    rig.wait_tag("LINK2", 0, 30)
    return port


def snapshot(port, camera):
    """Fetches one snapshot, checks it is a JPEG, and returns the seconds it took."""
    started = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{camera}/snapshot.jpg", timeout=10) as r:
        body = r.read()
    check(r.status == 200 and body[:2] == b"\xff\xd8", f"{camera}: no JPEG")
    return time.monotonic() - started
