"""rtsp-server-perl as the camera: it relays what ffmpeg ANNOUNCEs and RECORDs to its source
port, serves RTP over UDP only and answers a request for TCP with 400, so the server's default
auto transport must fall back to UDP; an alarm records a file that decodes and lasts as long
as the alarm, give or take one key-frame interval."""
import os
import socket
import sys

from pvs_e2e import (check_alarm_recording, free_ports, make_clip, require_program, run,
                     wait_for, wait_listening)

KEY_INTERVAL_S = 1


def describes(rig, source):
    """Whether the relay answers DESCRIBE of the camera's stream with 200: it has the source."""
    if source.poll() is not None:
        raise AssertionError(f"the ffmpeg source exited with {source.returncode}")
    url = f"rtsp://127.0.0.1:{rig.rtsp_port}{rig.rtsp_path}"
    with socket.create_connection(("127.0.0.1", rig.rtsp_port), timeout=5) as s:
        s.sendall(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        return s.recv(64).startswith(b"RTSP/1.0 200")


def test(make):
    rig = make("TEMP 20 0 100\nLINK 9 0 10\nREC 9 0 10\n")
    clip = os.path.join(rig.dir, "clip.mp4")
    # The source goes round the short clip several times during the recording: the relay
    # passes on its continuing timestamps, and the file must decode across every seam.
    make_clip(clip, seconds=4, key_interval_s=KEY_INTERVAL_S)
    # The relay's UDP ports count up from rtp_port; a free one keeps them off its default
    # range, which another run of this test may be using.
    source_port, rtp_port = free_ports(2)
    relay = rig.start_process("rtsp-server-perl", [
        "rtsp-server-perl", "--clientport", str(rig.rtsp_port), "--serverport", str(source_port),
        "--client_listen_address", "127.0.0.1", "--source_listen_address", "127.0.0.1",
        "--rtp_start_port", str(rtp_port), "--loglevel", "3"])
    wait_listening("rtsp-server-perl's source port", source_port, relay)
    wait_listening("rtsp-server-perl's client port", rig.rtsp_port, relay)
    source = rig.start_process("ffmpeg-source", [
        "ffmpeg", "-nostdin", "-v", "warning", "-re", "-stream_loop", "-1", "-i", clip,
        "-c", "copy", "-f", "rtsp", f"rtsp://127.0.0.1:{source_port}{rig.rtsp_path}"])
    wait_for("the source stream at the relay", lambda: describes(rig, source), 20)
    rig.start_sim()
    check_alarm_recording(rig, KEY_INTERVAL_S)


require_program("rtsp-server-perl", "rtsp-server-perl")
sys.exit(run(test))
