"""VLC's own RTSP server as the camera: it serves RTP over UDP only and answers a request for
TCP with 461, so the server's default auto transport must fall back to UDP; an alarm records
a file that decodes and lasts as long as the alarm, give or take one key-frame interval."""
import os
import sys

from pvs_e2e import check_alarm_recording, make_clip, require_program, run, wait_listening

KEY_INTERVAL_S = 1
CLIP_S = 90


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    clip = os.path.join(rig.dir, "clip.mp4")
    # VLC ends the stream with each pass through the file (ffmpeg as a viewer stops there
    # too), so the clip outlasts the test and the recording sees one unbroken stream.
    make_clip(clip, seconds=CLIP_S, key_interval_s=KEY_INTERVAL_S)
    argv = ["cvlc", "--no-audio", "--aout=adummy", "--no-dbus", "--loop", clip,
            "--sout", f"#rtp{{sdp=rtsp://127.0.0.1:{rig.rtsp_port}{rig.rtsp_path}}}"]
    # VLC refuses to run as root: it runs as nobody, with a home of its own it can write.
    home = os.path.join(rig.dir, "vlc-home")
    os.mkdir(home)
    env = dict(os.environ, HOME=home)
    if os.geteuid() == 0:
        os.chmod(rig.dir, 0o711)
        os.chmod(clip, 0o644)
        os.chmod(home, 0o777)
        argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]
    vlc = rig.start_process("vlc", argv, env=env)
    wait_listening("VLC's RTSP server", rig.rtsp_port, vlc)
    rig.start_sim()
    check_alarm_recording(rig, KEY_INTERVAL_S)


require_program("cvlc", "vlc-bin")
sys.exit(run(test))
