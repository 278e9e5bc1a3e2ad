#!/usr/bin/python3
"""The whole simulated iPhone from its one command line, inside the test's sandbox: vyn_sim_iphone
with --screen runs USB, lockdown, iAP2, NCM over tap0 and starts its own AirPlay client once the
program announces CarPlay; nothing here speaks AirPlay. A reader takes the video FIFO into one
file per session. SIGUSR1 unplugs the iPhone (the program ends), SIGUSR2 plugs it in again and the
program is started again: the second session must come up on the stored records.

usage: iphone_whole_run.py OUT_DIR SIM_IPHONE PROGRAM STREAM
Writes OUT_DIR/iphone.log, OUT_DIR/steps.log, OUT_DIR/fifo1.264 and fifo2.264 (what the FIFO
carried in each session), the client's log in OUT_DIR/sim/iphone/airplay-client.log, and prints
one JSON object of results.
"""
import json
import os
import re
import signal
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "carplay", "tests"))
from tap_link import Link  # noqa: E402

out_dir, sim_iphone, program, stream = sys.argv[1:5]
os.makedirs(out_dir, exist_ok=True)
sim_dir = os.path.join(out_dir, "sim")
home = os.path.join(sim_dir, "iphone")
os.makedirs(home, exist_ok=True)
env = dict(os.environ, SIM_DIR=sim_dir)
env.pop("CP_LINK_ECHO", None)
runtime = "/fs/ram3/vyn-aa-native"
fifo = os.path.join(runtime, "annexb.fifo")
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
    r[p + "fifo"] = fifo_sessions(n)
    if r[p + "fifo"]:
        with open(os.path.join(out_dir, "fifo%d.264" % n), "wb") as f:
            f.write(sessions[n - 1])


def scenario():
    os.makedirs(runtime, exist_ok=True)
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo, 0o600)
    threading.Thread(target=reader, daemon=True).start()
    why = link.start_phone(["--screen", stream, "--audio-seconds", "2"]) or \
        link.start_steps(["--fifo", fifo], "steps.log")
    if why:
        r["error"] = why
        return
    session(1)

    # Unplugged: the client goes with the iPhone, the program sees it gone and ends.
    link.phone.send_signal(signal.SIGUSR1)
    r["client_stopped_at_unplug"] = link.wait_for("iphone.log",
                                                  "airplay client stopped (unplugged", 60,
                                                  link.phone)
    pids = client_pids()
    r["client1_gone"] = len(pids) == 1 and gone(pids[0])
    r["program_status_at_unplug"] = link.steps.wait(60)

    # Plugged in again: a fresh iPhone that knows the accessory; the program is started again.
    link.phone.send_signal(signal.SIGUSR2)
    why = link.start_steps(["--fifo", fifo], "steps.log", "ab")
    if why:
        r["error"] = why
        return
    session(2)
    log = link.read("iphone.log")
    r["pair_requests"] = log.count("vyn_sim_iphone: lockdown Pair")
    r["start_sessions"] = log.count("vyn_sim_iphone: lockdown StartSession")
    c = link.read(client_log)
    r["pair_setups"] = c.count("session: pair-setup")
    r["verified"] = c.count("session: verify verified")
    r["accessory_pair_setups"] = link.read("steps.log").count("airplay: pair-setup M1")
    r["accessory_verifies"] = link.read("steps.log").count("airplay: pair-verify M1 -> M2")

    # SIGTERM: the client is ended and reaped, vyn_sim_iphone exits 0.
    r["phone_status"] = link.stop(link.phone)
    pids = client_pids()
    r["client2_gone"] = len(pids) == 2 and gone(pids[1])
    r["client_stopped_at_end"] = "airplay client stopped (the end" in link.read("iphone.log")
    r["program_status"] = link.stop(link.steps)


try:
    scenario()
except Exception:  # noqa: BLE001
    import traceback
    r["error"] = traceback.format_exc()
link.stop(link.steps)
link.stop(link.phone)
print(json.dumps(r, sort_keys=True))
sys.exit(1 if "error" in r else 0)
