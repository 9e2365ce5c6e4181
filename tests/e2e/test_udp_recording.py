"""A camera that serves RTP over UDP only: in the default auto mode the server connects over
UDP, and an alarm records a file that decodes and lasts as long as the alarm, give or take
one key-frame interval."""
import sys

from pvs_e2e import check_alarm_recording, run

KEY_INTERVAL_S = 1.0  # the fake camera's default: a key frame every second


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    rig.start_sim()
    rig.start_camera("127.0.0.1", extra=("--transport", "udp-only"))
    check_alarm_recording(rig, KEY_INTERVAL_S)


sys.exit(run(test))
