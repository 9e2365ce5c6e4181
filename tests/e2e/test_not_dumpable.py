"""The program holds camera and HTTP passwords in memory, so it makes itself not dumpable
at start: no core file, and no other process of its user may read its memory. Seen from
outside, the /proc files of a process that is not dumpable belong to root, whoever runs
it; a process that stays dumpable keeps its user's. Run as an unprivileged user in a mode
that reads a password and then waits for it."""
import os
import shutil
import subprocess
import sys
import tempfile

from pvs_e2e import SERVER, SKIP, check, wait_for

NOBODY = 65534


def as_nobody(cmd):
    return subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                             "--clear-groups", *cmd],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def status_owner(p, program):
    """Owner of /proc/PID/status once p runs program (not setpriv before its exec)."""
    try:
        if os.path.realpath(f"/proc/{p.pid}/exe") != os.path.realpath(program):
            return None
        return os.stat(f"/proc/{p.pid}/status").st_uid
    except OSError:
        return None


def main():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("needs root and setpriv to run the program as another user; skipping")
        return SKIP
    folder = tempfile.mkdtemp(prefix="pvs-e2e-")
    os.chmod(folder, 0o755)
    procs = []
    try:
        # The check tells the two apart: an ordinary program run the same way is dumpable.
        sleeper = as_nobody([shutil.which("sleep"), "30"])
        procs.append(sleeper)
        wait_for("an ordinary program owning its /proc files",
                 lambda: status_owner(sleeper, shutil.which("sleep")) == NOBODY, 10)

        server = as_nobody([SERVER, "--dir", folder, "--test-connection", "127.0.0.1", "admin"])
        procs.append(server)
        wait_for("the server to run", lambda: status_owner(server, SERVER) is not None, 10)
        wait_for("the server to be not dumpable",
                 lambda: status_owner(server, SERVER) == 0, 10)
        check(server.poll() is None, "the server ended before its password was given")
        print("PASS")
        return 0
    except AssertionError as e:
        print("FAIL:", e)
        return 1
    finally:
        for p in procs:
            p.kill()
            p.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


sys.exit(main())
