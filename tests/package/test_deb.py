#!/usr/bin/env python3
"""The Debian packages from the normal build: built with cpack into a scratch folder,
unpacked into a scratch root (dpkg -x) and read (dpkg-deb -I). Checks the files, the unit,
the dependencies, and what the maintainer scripts do, run against stub commands."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ["PVS_BUILD_DIR"]
DATA = "/var/lib/pellmar_video_server"
UNIT = "pellmar_video_server.service"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def control(deb, field):
    return run("dpkg-deb", "-f", deb, field).strip()


def depends_names(deb):
    return [re.split(r"[ (]", d.strip())[0] for d in control(deb, "Depends").split(",")]


def maintainer_calls(scripts, script, *args):
    """Runs a maintainer script with every outside command replaced by a stub that logs
    its arguments; returns the logged calls."""
    stubs = os.path.join(scripts, "stubs")
    log = os.path.join(scripts, "calls.log")
    os.makedirs(stubs, exist_ok=True)
    for name in ("adduser", "getent", "install", "chown", "chmod", "rm", "deb-systemd-helper",
                 "systemctl", "deb-systemd-invoke", "useradd", "userdel", "deluser"):
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            # getent: no such user yet (exit code 2, "not found").
            f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit %d\n'
                    % (name, log, 2 if name == "getent" else 0))
        os.chmod(path, 0o755)
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, PATH=stubs + ":/usr/bin:/bin")
    # The scripts test for deb-systemd-helper by its absolute path; run them with the stub
    # in that place by rewriting the path only.
    text = open(os.path.join(scripts, script)).read().replace("/usr/bin/deb-systemd-helper",
                                                              os.path.join(stubs, "deb-systemd-helper"))
    copy = os.path.join(scripts, script + ".run")
    with open(copy, "w") as f:
        f.write(text)
    subprocess.run(["sh", "-e", copy, *args], check=True, env=env)
    return open(log).read().splitlines() if os.path.exists(log) else []


def main():
    if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        print("SKIP: dpkg-deb or dpkg-shlibdeps missing")
        return 77
    scratch = tempfile.mkdtemp(prefix="pvs-package-")
    try:
        subprocess.run(["cpack", "-G", "DEB", "-B", scratch, "--config",
                        os.path.join(BUILD, "CPackConfig.cmake")], check=True, cwd=BUILD,
                       stdout=subprocess.DEVNULL)
        debs = sorted(f for f in os.listdir(scratch) if f.endswith(".deb"))
        print("packages:", debs)
        server = [os.path.join(scratch, f) for f in debs if f.startswith("pellmar-video-server_")]
        tools = [os.path.join(scratch, f) for f in debs if f.startswith("pellmar-video-server-tools_")]
        check(len(server) == 1 and len(tools) == 1, "one server and one tools package")
        if len(server) != 1:
            return 1
        server = server[0]

        print(run("dpkg-deb", "-I", server))
        # Dependencies come from the libraries the program links: the camera, JPEG, Qt and
        # systemd libraries among them, each the name of a real package of this system
        # (the build machine has them all), and no development package.
        names = depends_names(server)
        for lib in ("libavformat", "libavcodec", "libswscale", "libjpeg62-turbo", "libsystemd0",
                    "libqt6widgets6", "libfmt", "libc6", "adduser"):
            check(any(n.startswith(lib) for n in names), f"Depends names {lib}: {names}")
        for n in names:
            check(not n.endswith("-dev"), f"development package {n} in Depends")
            check(subprocess.run(["dpkg-query", "-W", n], capture_output=True).returncode == 0,
                  f"Depends names {n}, which is no package here")

        root = os.path.join(scratch, "root")
        run("dpkg", "-x", server, root)
        listing = sorted(os.path.relpath(os.path.join(d, f), root)
                         for d, _, fs in os.walk(root) for f in fs)
        print("files:", *listing, sep="\n  ")
        program = os.path.join(root, "usr/bin/pellmar_video_server")
        for f in ("usr/bin/pellmar_video_server", "usr/lib/systemd/system/" + UNIT,
                  "usr/share/doc/pellmar_video_server/README.md",
                  "usr/share/doc/pellmar_video_server/examples/pellmar_video_server.xml.example",
                  "usr/share/doc/pellmar_video_server/examples/pellmar_video_server.ini.example"):
            check(f in listing, f"{f} in the package")
        check(not any(f.startswith(("usr/bin/scada-sim", "usr/bin/fake-camera")) for f in listing),
              "the tools are in their own package")
        check(os.access(program, os.X_OK), "the program is executable")
        # Every library it needs resolves on this system (the ones Depends names).
        version = subprocess.run([program, "--version"], capture_output=True, text=True)
        check(version.returncode == 0 and version.stdout.strip(), f"--version: {version!r}")

        unit = open(os.path.join(root, "usr/lib/systemd/system", UNIT)).read()
        settings = dict(re.findall(r"^(\w+)=(.*)$", unit, re.M))
        check(settings.get("Type") == "notify", "Type=notify")
        check(settings.get("WatchdogSec", "0") not in ("0", ""), "WatchdogSec set")
        check(settings.get("User") == "pellmar", "User=pellmar")
        exec_start = settings.get("ExecStart", "").split()
        check(exec_start[:1] == ["/usr/bin/pellmar_video_server"]
              and os.path.exists(root + exec_start[0]), f"ExecStart names the installed program: {exec_start}")
        check(exec_start[1:] == ["--dir", DATA, "--headless"], f"ExecStart arguments: {exec_start}")
        check(settings.get("WantedBy") == "multi-user.target", "WantedBy")
        # Files it creates are not for every user; a private /tmp; systemd's own rating of
        # the sandbox (0 = fully confined, 10 = not at all) stays at 3.0 or below.
        check(settings.get("UMask") == "0027", "UMask=0027")
        check(settings.get("PrivateTmp") == "true", "PrivateTmp=true")
        if shutil.which("systemd-analyze"):
            rating = subprocess.run(
                ["systemd-analyze", "security", "--offline=yes", "--threshold=30", "--no-pager",
                 os.path.join(root, "usr/lib/systemd/system", UNIT)],
                capture_output=True, text=True)
            overall = re.search(r"Overall exposure level for \S+: ([0-9.]+)", rating.stdout)
            print("systemd-analyze security:", overall.group(1) if overall else rating.stderr.strip())
            check(rating.returncode == 0 and overall and float(overall.group(1)) <= 3.0,
                  f"systemd-analyze security rates the unit at most 3.0: {overall and overall.group(1)}")
        else:
            print("systemd-analyze is missing; the unit's sandbox is not rated")

        # Maintainer scripts: a first install creates the user and the private data folder
        # and enables the unit without starting it; removal and purge keep the data.
        scripts = os.path.join(scratch, "control")
        run("dpkg-deb", "-e", server, scripts)
        for s in ("postinst", "prerm", "postrm"):
            check(os.stat(os.path.join(scripts, s)).st_mode & 0o111, f"{s} executable")
        calls = maintainer_calls(scripts, "postinst", "configure", "")
        print("postinst configure:", *calls, sep="\n  ")
        check(any(c.startswith("adduser --system --group") and c.endswith(" pellmar") for c in calls),
              "postinst adds the system user pellmar")
        check(f"install -d -m 0750 -o pellmar -g pellmar {DATA}" in calls,
              "postinst makes the data folder 0750")
        check(f"deb-systemd-helper enable {UNIT}" in calls, "postinst enables the unit")
        check(not any(c.startswith(("systemctl start", "systemctl restart", "deb-systemd-invoke start"))
                      for c in calls), "postinst starts nothing")
        for args in (("remove",), ("purge",)):
            calls = maintainer_calls(scripts, "postrm", *args) + maintainer_calls(scripts, "prerm", *args)
            print(f"prerm/postrm {args[0]}:", *calls, sep="\n  ")
            check(not any(c.startswith(("rm", "userdel", "deluser")) for c in calls),
                  f"{args[0]} keeps the data folder and the user")

        troot = os.path.join(scratch, "tools-root")
        run("dpkg", "-x", tools[0], troot)
        for f in ("usr/bin/scada-sim", "usr/bin/fake-camera"):
            check(os.access(os.path.join(troot, f), os.X_OK), f"{f} in the tools package")
        print("tools Depends:", control(tools[0], "Depends"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
