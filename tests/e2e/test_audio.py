"""A camera's microphone is recorded beside its pictures: G.711 A-law converted to AAC, AAC as
it comes, and G.711 from a camera that sends RTP over UDP only. Each file has an AAC track that decodes without a word from ffmpeg, audio and video
last alike and as long as the alarm, and the camera's ticks (one at every second of its own
time, where its key frames also fall) sit on the key frames in the file too. A camera without
a microphone records pictures only."""
import os
import subprocess
import sys
import time

from pvs_e2e import check, eventinfo, hold_for_checks, run, settings_xml, wait_for

SAVING_TIME = 6
GOP_S = 1.0  # --gop 25 at 25 fps
SYNC_S = 0.1  # the camera's own AAC encoder alone delays its samples by 64 ms
CAMERAS = (("Pcma", "127.0.0.21", "pcma", ()), ("Aac", "127.0.0.22", "aac", ()),
           ("PcmaUdp", "127.0.0.24", "pcma", ("--transport", "udp-only")),
           ("Mute", "127.0.0.23", None, ()))


def streams(path):
    """{codec_type: (codec_name, start_time, duration)} of the file's streams."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,start_time,duration", "-of", "csv=p=0",
                        path], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, f"ffprobe {path}: {r.stderr.strip()}")
    out = {}
    for line in r.stdout.split():
        name, kind, start, duration = line.split(",")[:4]
        out[kind] = (name, float(start), float(duration))
    return out


def tick_onsets(path, rate=16000):
    """Times (s) at which the file's audio turns loud after a quiet half second."""
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                          "-ac", "1", "-ar", str(rate), "-"], capture_output=True, timeout=60)
    check(pcm.returncode == 0, f"audio of {path}: {pcm.stderr.decode().strip()}")
    samples = memoryview(pcm.stdout).cast("h")
    onsets, last_loud = [], -rate
    for i, v in enumerate(samples):
        if abs(v) > 3000:
            if i - last_loud > rate // 2:
                onsets.append(i / rate)
            last_loud = i
    return onsets


def test(make):
    tags = "ALARM 0 0 1\n" + "".join(f"LINK{i} 9 0 10\nREC{i} 9 0 10\n"
                                     for i in range(len(CAMERAS)))
    rig = make(tags)
    rig.start_sim()
    for _, address, audio, transport in CAMERAS:
        rig.start_camera(address, extra=("--gop", "25") + (("--audio", audio) if audio else ()) +
                         transport)
    rig.write_settings(settings_xml([
        dict(name=name, ip_address=address, CheckConnectionTagName=f"LINK{i}",
             RecordStateTagName=f"REC{i}", conditions=eventinfo(5, "ALARM > 0"),
             saving_time=SAVING_TIME)
        for i, (name, address, _, _) in enumerate(CAMERAS)]))
    rig.start_server()
    for i in range(len(CAMERAS)):
        rig.wait_tag(f"LINK{i}", 0, 30)
    hold_for_checks()

    rig.sim("set", "ALARM", "1")
    for i in range(len(CAMERAS)):
        rig.wait_tag(f"REC{i}", 1, 10)
    began = time.monotonic()
    time.sleep(1)  # the alarm holds a second
    rig.sim("set", "ALARM", "0")
    for i in range(len(CAMERAS)):
        rig.wait_tag(f"REC{i}", 0, SAVING_TIME + 10)
    lasted = time.monotonic() - began
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")

    for name, _, audio, _ in CAMERAS:
        folder = os.path.join(rig.dir, "VideoData", name)
        files = wait_for(f"{name}'s file", lambda: [f for f in os.listdir(folder)
                                                    if f.endswith(".mp4")], 5)
        check(len(files) == 1, f"{name}: files {files}")
        path = os.path.join(folder, files[0])
        info = streams(path)
        decode = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                                capture_output=True, text=True, timeout=120)
        check(decode.returncode == 0 and not decode.stderr.strip(),
              f"{name}: ffmpeg says {decode.stderr.strip()[:500]!r}")
        check(info.get("video", ("",))[0] == "h264", f"{name}: streams {info}")
        _, video_start, video_duration = info["video"]
        check(abs(video_duration - lasted) <= GOP_S + 0.5,
              f"{name}: video lasts {video_duration:.2f} s, the alarm {lasted:.2f} s")
        if audio is None:
            check("audio" not in info, f"{name}: an audio track without a microphone: {info}")
            continue
        check(info.get("audio", ("",))[0] == "aac", f"{name}: streams {info}")
        _, audio_start, audio_duration = info["audio"]
        check(abs(audio_duration - video_duration) <= 0.5 and
              abs(audio_start - video_start) <= 0.5,
              f"{name}: audio {audio_start:.2f}+{audio_duration:.2f} s, "
              f"video {video_start:.2f}+{video_duration:.2f} s")
        # The file begins at a key frame, on a second of the camera's time: so do the ticks.
        onsets = tick_onsets(path)
        check(len(onsets) >= SAVING_TIME - 1, f"{name}: ticks at {onsets}")
        late = [round((t - video_start + 0.5) % 1.0 - 0.5, 3) for t in onsets]
        check(all(abs(d) <= SYNC_S for d in late),
              f"{name}: ticks off the camera's seconds by {late} s")
    log = rig.log()
    check("звук не записывается" not in log, "audio refused:\n" + log[-3000:])


sys.exit(run(test))
