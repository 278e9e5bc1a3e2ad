#!/usr/bin/python3
"""The iPhone's sound through the CarPlay program, inside the test's sandbox: vyn_sim_iphone (USB,
lockdown, iAP2, NCM over tap0) and the iPhone's AirPlay side driven here (sim/iphone/airplay),
the program playing through the stand-in audio library at /opt/sys/lib and capturing the car's
microphone from SIM_A2I_CAPTURE.

usage: audio_program_run.py OUT_DIR SIM_IPHONE PROGRAM CAPTURE
  The session: pair, verify, SETUP, event, timing; then a main stream (type 100, "media",
  44.1 kHz stereo, 3 s of 1 kHz at -6 dBFS at the real rate) asking for the microphone with its
  own data port, and 1 s after its start a prompt (type 102, "alert", 48 kHz stereo, 0.6 s of the
  constant 2000); once the media has been sent and the microphone runs, TEARDOWN of type 100;
  then SIGTERM to the program.
Logs in OUT_DIR (program.log, iphone.log; the stand-in's a2i.log and a2i/*.wav and the client's
airplay.log and mic.wav under OUT_DIR/sim); prints one JSON object of results.
"""
import socket
import os
import struct
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "sim", "iphone", "airplay"))
import audio  # noqa: E402
import client  # noqa: E402
from tap_link import Link, report, runner_dirs, start_file_ready, until  # noqa: E402

out_dir, sim_iphone, program, capture = sys.argv[1:5]
env, sim_dir, home = runner_dirs(out_dir, SIM_A2I_CAPTURE=capture, VYN_CP_AUDIO_RT="0")
start_path = os.path.join(home, "carplay-start.txt")
mic_flag = "/fs/ram3/vyn-aa-mic"
PROMPT_ID, PROMPT_AT, PROMPT_SECONDS, PROMPT_VALUE = 3, 1.0, 0.6, 2000
r = {}
link = Link(out_dir, sim_iphone, program, env)


def prompt(phone, c, media_started):
    """A prompt of its own stream over the media: SETUP of type 102, the constant PROMPT_VALUE
    at 48 kHz stereo in 10 ms packets at the real rate from PROMPT_AT after the media's start."""
    stream = {"type": 102, "audioType": "alert", "audioFormat": audio.audio_format(48000, 2),
              "streamConnectionID": PROMPT_ID}
    st, ans = c.plist_request("SETUP", "rtsp://%s/1" % phone.address, {"streams": [stream]})
    ports = [e.get("dataPort", 0) for e in (ans or {}).get("streams", [])
             if isinstance(e, dict) and e.get("type") == 102]
    if st != 200 or not ports or not ports[0]:
        r["prompt"] = "no stream (status %s, %r)" % (st, ans)
        return
    key = audio.stream_key(c.ch.shared, PROMPT_ID, "DataStream-Output-Encryption-Key")
    pcm = struct.pack(">h", PROMPT_VALUE) * (2 * 480)
    to = phone.target(ports[0])
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    start = media_started + PROMPT_AT
    packets = int(PROMPT_SECONDS * 100)
    for n in range(packets):
        wait = start + n * 0.01 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        sock.sendto(audio.seal(key, pcm, n, n * 480, n), to)
    sock.close()
    r["prompt"] = "sent %d packets" % packets


def mic_closed_count():
    """N of the program's "mic: closed after N packets", None before it."""
    for line in link.read("program.log").splitlines():
        if "mic: closed after " in line:
            return int(line.split("mic: closed after ")[1].split()[0])
    return None


def scenario():
    why = link.start_phone([], "iphone.log")
    if why:
        r["error"] = why
        return
    link.steps = link.start([program], "program.log")
    if not link.wait_for("program.log", "airplay: listening on port 7000", 60, link.steps):
        r["error"] = "no AirPlay server: " + link.read("program.log")
        return
    if not until(lambda: start_file_ready(start_path)):
        r["error"] = "no CarPlay start message: " + link.read("program.log")
        return
    start = client.start_file(home)
    phone = client.Iphone(start["address"], int(start.get("port", 7000)), start["key"], "tap0",
                          home)
    try:
        for s in ["1/connect", "1/pair:phone-1:k1:6172", "1/verify:phone-1:k1", "1/setup",
                  "1/event", "1/timing"]:
            got = phone.step(s)
            r["step " + s] = got
            if got.startswith("error") or got.startswith("no ") or got == "event refused":
                r["error"] = "%s: %s" % (s, got)
                return
        c = phone.connections["1"]
        sound = audio.SessionAudio(phone, c, 3.0, True)
        media_started = time.monotonic()
        r["media"] = sound.error or "stream on port %d" % sound.port
        if sound.error:
            return
        p = threading.Thread(target=prompt, args=(phone, c, media_started), daemon=True)
        p.start()
        sound.threads[0].join(30)  # the media sent
        p.join(30)
        r["media_sent"] = sound.sent
        r["mic_running"] = until(lambda: sound.mic.packets >= 50, 30)
        r["mic_flag_while_running"] = os.path.exists(mic_flag)
        st, _ = c.plist_request("TEARDOWN", "rtsp://%s/1" % phone.address,
                                {"streams": [{"type": 100}]})
        r["teardown"] = st
        r["media_closed"] = link.wait_for("program.log", "audio: audio 100 (media): closed", 30)
        r["mic_flag_after_teardown"] = os.path.exists(mic_flag)
        sent = mic_closed_count()
        r["mic_sent"] = sent
        # every packet the microphone sent arrives, and no more
        r["mic_all_arrived"] = sent is not None and until(lambda: sound.mic.packets >= sent, 30)
        r["sound"] = sound.stop()
        r["mic_received"] = sound.mic.packets
        r["mic_errors"] = sound.mic.errors
    finally:
        r["program_status"] = link.stop(link.steps)
        phone.close()


report(r, link, scenario)
