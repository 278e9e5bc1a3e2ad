#!/usr/bin/python3
"""The whole simulated iPhone from its one command line, inside the test's sandbox: vyn_sim_iphone
with --screen runs USB, lockdown, iAP2, NCM over tap0 and starts its own AirPlay client once the
program announces CarPlay; nothing here speaks AirPlay. A reader takes the video FIFO into one
file per session. SIGUSR1 unplugs the iPhone (the program ends), SIGUSR2 plugs it in again and the
program is started again: the second session must come up on the stored records; the third after
the accessory lost its list of paired iPhones, which the iPhone gets over by pairing again.

usage: iphone_whole_run.py OUT_DIR SIM_IPHONE PROGRAM STREAM
Writes OUT_DIR/iphone.log, OUT_DIR/steps.log, OUT_DIR/fifo1.264 to fifo3.264 (what the FIFO
carried in each session), car1.wav to car3.wav (what the car played) and mic1.wav to mic3.wav
(the car's microphone as the iPhone got it), the client's log in OUT_DIR/sim/iphone/airplay-client.log, and prints
one JSON object of results.
"""
import os
import re
import signal
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "carplay", "tests"))
from tap_link import (  # noqa: E402
    Link, INPUT_FIFO, STATE, VIDEO_FIFO, fresh_fifo, report, runner_dirs)

out_dir, sim_iphone, program, stream = sys.argv[1:5]
# no real-time audio threads on a shared test machine
env, sim_dir, home = runner_dirs(out_dir, VYN_CP_AUDIO_RT="0")
fifo = VIDEO_FIFO
input_fifo = INPUT_FIFO
client_log = os.path.join("sim", "iphone", "airplay-client.log")
r = {}
link = Link(out_dir, sim_iphone, program, env)
sessions = []  # what the FIFO carried, one bytearray per writer
ended = threading.Condition()


def reader():
    # The presenter's part: each time the program opens the FIFO, a session of bytes until EOF.
    while True:
        fd = os.open(fifo, os.O_RDONLY)
        got = bytearray()
        while True:
            b = os.read(fd, 65536)
            if not b:
                break
            got.extend(b)
        os.close(fd)
        with ended:
            sessions.append(got)
            ended.notify_all()


def fifo_sessions(n, seconds=120):
    deadline = time.monotonic() + seconds
    with ended:
        while len(sessions) < n and time.monotonic() < deadline:
            ended.wait(deadline - time.monotonic())
        return len(sessions) >= n


def client_pids():
    return [int(p) for p in re.findall(r"airplay client started for .* \(pid (\d+)\)",
                                       link.read("iphone.log"))]


def gone(pid):
    """Neither the client nor anything of its process group is left."""
    try:
        os.killpg(pid, 0)
        return False
    except ProcessLookupError:
        return True


def session(n):
    """Waits for the n-th client's screen stream through the FIFO; its results under "s<n>_"."""
    p = "s%d_" % n
    r[p + "client_started"] = link.wait_for("iphone.log", "airplay client started", 60,
                                            link.phone, n)
    r[p + "up"] = link.wait_for(client_log, "session: up", 120, link.phone, n)
    r[p + "screen_sent"] = link.wait_for(client_log, "session: screen sent", 120, link.phone, n)
    # The tone all sent, or no audio stream at all (a program side that offers none).
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and link.phone.poll() is None:
        c = link.read(client_log)
        if c.count("session: media sent") >= n or c.count("session: audio: no stream") >= n:
            break
        time.sleep(0.02)
    r[p + "media_sent"] = link.read(client_log).count("session: media sent") >= n
    r[p + "fifo"] = fifo_sessions(n)
    if r[p + "fifo"]:
        with open(os.path.join(out_dir, "fifo%d.264" % n), "wb") as f:
            f.write(sessions[n - 1])


def keep_sound(n):
    """Session n's sound, once its client and program ended: what the car played (the A2I
    stand-in's main output) as carN.wav, what the iPhone got of the car's microphone as micN.wav."""
    for src, dst in ((os.path.join(sim_dir, "a2i", "input_stereo_1-1.wav"), "car%d.wav" % n),
                     (os.path.join(home, "mic.wav"), "mic%d.wav" % n)):
        if os.path.exists(src):
            os.replace(src, os.path.join(out_dir, dst))


def replug(n):
    """SIGUSR1, the program's end, SIGUSR2 and the program again: session n."""
    link.phone.send_signal(signal.SIGUSR1)
    p = "s%d_" % (n - 1)
    r[p + "client_stopped_at_unplug"] = link.wait_for(
        "iphone.log", "airplay client stopped (unplugged", 60, link.phone, n - 1)
    pids = client_pids()
    r[p + "client_gone"] = len(pids) == n - 1 and gone(pids[-1])
    r[p + "program_status_at_unplug"] = link.steps.wait(60)
    keep_sound(n - 1)
    link.phone.send_signal(signal.SIGUSR2)
    why = link.start_steps(["--fifo", fifo], "steps.log", "ab")
    if why:
        raise RuntimeError(why)
    session(n)


def scenario():
    fresh_fifo(fifo)
    if not os.path.exists(input_fifo):  # made before the program starts: it opens it once
        os.mkfifo(input_fifo, 0o600)
    threading.Thread(target=reader, daemon=True).start()
    why = link.start_phone(["--screen", stream, "--audio-seconds", "2"]) or \
        link.start_steps(["--fifo", fifo], "steps.log")
    if why:
        r["error"] = why
        return
    session(1)
    # The car's controller: the input FIFO's lines reach the iPhone as HID reports and Siri
    # requests, which its client decodes into hid.log.
    hid_log = os.path.join(home, "hid.log")
    fd = os.open(input_fifo, os.O_WRONLY | os.O_NONBLOCK)
    for line in (b"R 65536 300\n", b"K 84 1\n", b"K 84 0\n"):
        os.write(fd, line)
    os.close(fd)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and link.read(hid_log).count("\n") < 6:
        time.sleep(0.02)
    r["s1_hid_log"] = link.read(hid_log)

    # Unplugged: the client goes with the iPhone, the program sees it gone and ends.
    replug(2)
    log = link.read("iphone.log")
    c = link.read(client_log)
    steps = link.read("steps.log")
    r["s2_pair_requests"] = log.count("vyn_sim_iphone: lockdown Pair")
    r["s2_start_sessions"] = log.count("vyn_sim_iphone: lockdown StartSession")
    r["s2_pair_setups"] = c.count("session: pair-setup paired")
    r["s2_verified"] = c.count("session: verify verified")
    r["s2_accessory_pair_setups"] = steps.count("airplay: pair-setup M1")
    r["s2_accessory_verifies"] = steps.count("airplay: pair-verify M1 -> M2")

    # An accessory that lost its list of paired iPhones: the known iPhone's pair-verify is
    # refused, it pairs again and goes on; lockdown's records are untouched.
    os.unlink(os.path.join(STATE, "airplay-pairings"))
    replug(3)
    c = link.read(client_log)
    r["s3_pair_requests"] = link.read("iphone.log").count("vyn_sim_iphone: lockdown Pair")
    r["s3_verify_refused"] = c.count("session: verify error")
    r["s3_pair_setups"] = c.count("session: pair-setup paired")
    r["s3_verified"] = c.count("session: verify verified")

    # SIGTERM: the client is ended and reaped, vyn_sim_iphone exits 0, promptly even with the
    # program held (what the iPhone queued for it is never taken).
    os.kill(link.steps.pid, signal.SIGSTOP)
    t0 = time.monotonic()
    r["phone_status"] = link.stop(link.phone)
    r["phone_stop_ms"] = int((time.monotonic() - t0) * 1000)
    os.kill(link.steps.pid, signal.SIGCONT)
    pids = client_pids()
    r["s3_client_gone"] = len(pids) == 3 and gone(pids[-1])
    r["client_stopped_at_end"] = "airplay client stopped (the end" in link.read("iphone.log")
    r["program_status"] = link.stop(link.steps)
    keep_sound(3)


report(r, link, scenario)
