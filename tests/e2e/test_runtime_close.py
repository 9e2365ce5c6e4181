"""The runtime's close request shuts the server down with exit code 0; without a
runtime the server exits with code 1 before printing anything."""
import subprocess
import sys

from pvs_e2e import SERVER, check, run, settings_xml


def test(make):
    alone = make("LINK 9 0 10\n")
    alone.write_settings(settings_xml([]))
    r = subprocess.run([SERVER, "--dir", alone.dir, "--headless"], env=alone.env,
                       capture_output=True, timeout=20)
    check(r.returncode == 1, f"no runtime: exit code {r.returncode}")
    check(r.stdout == b"", f"no runtime: printed {r.stdout[:200]!r}")

    rig = make("LINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.write_settings(settings_xml([dict(icmp_enabled=False)]))
    server = rig.start_server()
    rig.wait_tag("LINK", 1, 30)  # no camera answers: the link is reported lost
    rig.sim("close", "2")
    try:
        code = server.wait(30)
    except subprocess.TimeoutExpired:
        raise AssertionError("server did not close on the runtime's request")
    check(code == 0, f"exit code {code} after the close request")


sys.exit(run(test))
