#!/usr/bin/python3
"""The screen stream over the simulated iPhone's NCM link, inside the test's sandbox: cp_link_check runs
its AirPlay server with the screen stream into the video FIFO, the simulated iPhone's AirPlay side
(sim/iphone/airplay/client.py with screen.py) pairs, sets up the session and the event connection
and sends an x264 stream; a reader here takes the FIFO into a file. Midway the decoder's marker
"keyframe.req" is made: the accessory removes it and sends forceKeyFrame, and the iPhone jumps to
its next IDR picture.

usage: screen_tap_run.py OUT_DIR SIM_IPHONE CP_LINK_CHECK STREAM
Writes OUT_DIR/steps.log, OUT_DIR/iphone.log, OUT_DIR/fifo.264 (what the FIFO carried) and
prints one JSON object of results.
"""
import os
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "sim", "iphone", "airplay"))
import client  # noqa: E402
from tap_link import Link, RUNTIME, STATE, VIDEO_FIFO, fresh_fifo, report, runner_dirs  # noqa: E402

out_dir, sim_iphone, cp_link_check, stream = sys.argv[1:5]
env, sim_dir, home = runner_dirs(out_dir)
fifo = VIDEO_FIFO
marker = os.path.join(RUNTIME, "keyframe.req")
r = {}
link = Link(out_dir, sim_iphone, cp_link_check, env)
received = bytearray()
lock = threading.Lock()


def reader():
    # The presenter's part: reads the FIFO until the writer closes it.
    fd = os.open(fifo, os.O_RDONLY)
    while True:
        b = os.read(fd, 65536)
        if not b:
            break
        with lock:
            received.extend(b)
    os.close(fd)


def ask_midway():
    # Once a few pictures have come (the stream is under way), the decoder asks for a key frame.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with lock:
            if len(received) > 60000:
                break
        time.sleep(0.01)
    fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.close(fd)


def scenario():
    fresh_fifo(fifo)
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    why = link.start_phone([]) or link.start_steps(["--fifo", fifo], "steps.log")
    if why or not link.wait_for("steps.log", "airplay: listening on port 7000", 30, link.steps):
        r["error"] = why or "no AirPlay server: " + link.read("steps.log")
        return
    with open(os.path.join(STATE, "airplay-identity"), encoding="ascii") as f:
        seed = bytes.fromhex(f.read().split("\n")[0].split("=")[1])
    key = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    phone = client.Iphone(link.address, 7000, key, "tap0", home)
    step = phone.step
    r["connect"] = step("1/connect")
    r["pair"] = step("1/pair:phone-1:k1:6172")
    r["verify"] = step("1/verify:phone-1:k1")
    r["setup"] = step("1/setup")
    r["event"] = step("1/event")
    r["event_up"] = link.wait_for("steps.log", "airplay: event connection up")
    asker = threading.Thread(target=ask_midway, daemon=True)
    asker.start()
    r["screen"] = step("1/stream:screen:%s,4,30,7" % stream)
    asker.join(60)
    t.join(60)
    r["reader_ended"] = not t.is_alive()
    r["marker_gone"] = not os.path.exists(marker)
    log = link.read("steps.log")
    r["asked_logged"] = "screen: the decoder asked for a key frame" in log
    r["port_logged"] = "airplay: screen stream on port " in log
    r["connected_logged"] = "screen: the iPhone connected" in log
    with lock:
        with open(os.path.join(out_dir, "fifo.264"), "wb") as f:
            f.write(received)
    r["commands"] = step("1/commands:1")
    step("1/close")
    r["steps_status"] = link.stop(link.steps)
    r["phone_status"] = link.stop(link.phone)
    phone.close()


report(r, link, scenario)
