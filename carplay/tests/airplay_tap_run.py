#!/usr/bin/python3
"""AirPlay over the simulated iPhone's NCM link, inside the test's sandbox: cp_link_check runs its AirPlay
server on port 7000 of its stack, the simulated iPhone's AirPlay side (sim/iphone/airplay/client.py)
and hap-controller (an independent controller, under node) reach it through tap0.

usage: airplay_tap_run.py OUT_DIR SIM_IPHONE CP_LINK_CHECK NODE NODE_PATH
Writes OUT_DIR/iphone.log, OUT_DIR/steps.log (and steps2.log after the restart), the client's log
in OUT_DIR/sim/iphone/airplay.log, and prints one JSON object of results.
"""
import json
import os
import signal
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "sim", "iphone", "airplay"))
import client  # noqa: E402
from tap_link import Link, INPUT_FIFO, STATE, report, runner_dirs, until  # noqa: E402

out_dir, sim_iphone, cp_link_check, node, node_path = sys.argv[1:6]
env, sim_dir, home = runner_dirs(out_dir)
state = STATE
voice, oem = "/fs/ram3/vyn-aa-voice", "/fs/ram3/vyn-aa-oem"
input_fifo = INPUT_FIFO
r = {}
link = Link(out_dir, sim_iphone, cp_link_check, env)


def up(log, mode):
    why = link.start_phone([], "iphone.log" if mode == "wb" else "iphone2.log") or \
        link.start_steps([], log, mode)
    if why or not link.wait_for(log, "airplay: listening on port 7000", 30, link.steps):
        raise RuntimeError(why or "no AirPlay server: " + link.read(log))


def accessory_key():
    """The key the CarPlay start message would carry: the public half of the identity's seed."""
    with open(os.path.join(state, "airplay-identity"), encoding="ascii") as f:
        seed = f.read().split("\n")[0].split("=")[1]
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed)).public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def last_connected(log):
    lines = [l for l in link.read(log).splitlines() if "cp_link_check: airplay connected" in l]
    return lines[-1].split()[-1] if lines else None


def scenario():
    # The car's controller input: the input FIFO the controller bridge writes, made before the
    # program starts (its input thread opens it once).
    os.makedirs(os.path.dirname(input_fifo), exist_ok=True)
    if not os.path.exists(input_fifo):
        os.mkfifo(input_fifo, 0o600)
    up("steps.log", "wb")
    global key, phone
    key = accessory_key()
    r["key_logged"] = ("key %s..." % key[:16]) in link.read("steps.log")
    # Where to connect, from the CarPlay start message the simulated iPhone's iAP2 side kept.
    start_path = os.path.join(home, "carplay-start.txt")
    until(lambda: "key=" in (read(start_path) or ""))
    start = client.start_file(home)
    r["start_key_matches"] = start.get("key") == key
    r["start_address_matches"] = start.get("address") == link.address
    r["start_port"] = start.get("port")
    phone = client.Iphone(start.get("address", link.address), int(start.get("port", 7000)),
                          start.get("key", key), "tap0", home)
    step = phone.step

    # Plain, pairing, verification, sealed requests.
    r["connect"] = step("1/connect")
    r["info_plain"] = step("1/info")
    r["unverified"] = step("1/unverified")
    r["auth"] = step("1/auth:sha1")
    r["pair"] = step("1/pair:phone-1:k1:6172")
    pairings = os.path.join(state, "airplay-pairings")
    r["pairings_mode"] = oct(os.stat(pairings).st_mode & 0o777)
    r["verify"] = step("1/verify:phone-1:k1")
    r["info_sealed"] = step("1/info")
    r["code_not_logged"] = "6172" not in link.read("steps.log")

    # Session SETUP, timing both ways, the event connection (refused from another address first).
    r["setup"] = step("1/setup")
    # A second address on our side of the link, for an event connection the accessory must refuse
    # (there only while that step runs, so no other connection comes from it).
    ip = ["ip", "-6", "addr"]
    subprocess.run(ip + ["add", "fe80::2/64", "dev", "tap0", "nodad"], check=False)
    r["event_other_address"] = step("1/event:fe80::2")
    subprocess.run(ip + ["del", "fe80::2/64", "dev", "tap0"], check=False)
    r["event_other_address_logged"] = "refused: not this session's iPhone" in link.read("steps.log")
    r["event"] = step("1/event")
    # A second session SETUP answers the ports bound by the first.
    c1 = phone.connections["1"]
    st, again = c1.plist_request("SETUP", "rtsp://x/1", {"timingPort": c1.timing.getsockname()[1]})
    r["setup_again_same_ports"] = st == 200 and again.get("eventPort") == c1.event_port and \
        again.get("timingPort") == c1.timing_port
    r["event_up"] = link.wait_for("steps.log", "airplay: event connection up")
    r["timing"] = step("1/timing")
    r["clock_synchronised"] = link.wait_for("steps.log", "airplay: clock synchronised")
    r["connected_1"] = until(lambda: last_connected("steps.log") == "1")

    # Commands of the iPhone, and the accessory's answer on the event connection.
    r["view_area_cmd"] = step('1/cmd:requestViewArea:{"viewAreaIndex": 0}')
    r["view_area"] = step("1/expect:updateViewArea")
    r["speech_2"] = step('1/cmd:modesChanged:{"appStates": [{"appStateID": 1, "speechMode": 2}]}')
    r["voice_after_2"] = os.path.exists(voice)
    step('1/cmd:modesChanged:{"appStates": [{"appStateID": 2, "speechMode": -1}]}')
    r["voice_after_other_app"] = os.path.exists(voice)
    step('1/cmd:modesChanged:{"appStates": [{"appStateID": 1, "speechMode": -1}]}')
    r["voice_after_minus_1"] = os.path.exists(voice)
    r["request_ui"] = step("1/cmd:requestUI")
    r["oem"] = read(oem)

    # A second live connection: it pair-verifies without pair-setup and takes the commands.
    r["second_connect"] = step("2/connect")
    r["second_verify"] = step("2/verify:phone-1:k1")
    r["second_setup"] = step("2/setup")
    r["second_event"] = step("2/event")
    r["second_event_up"] = link.wait_for("steps.log", "airplay: event connection up", count=2)
    r["received_1_before"] = step("1/received")
    step('1/cmd:requestViewArea:{"viewAreaIndex": 0}')
    r["second_view_area"] = step("2/expect:updateViewArea")
    r["received_1_after"] = step("1/received")
    # What other parts send: Siri (two commands), a key frame, a HID report, to the newer only.
    link.steps.send_signal(signal.SIGUSR1)
    r["sent"] = link.wait_for("steps.log", "cp_link_check: commands sent (0 0)")
    r["sent_commands"] = step("2/commands:5")
    r["received_1_after_sent"] = step("1/received")
    r["connected_before_newer_ends"] = until(lambda: last_connected("steps.log") == "1")
    # Lines of the controller bridge reach the newer session as HID reports and Siri requests
    # (decoded by the client into hid.log, after the three SIGUSR1 sent there).
    hid_log = os.path.join(home, "hid.log")
    fd = os.open(input_fifo, os.O_WRONLY | os.O_NONBLOCK)
    for line in (b"R 65536 300\n", b"K 84 1\n", b"K 84 0\n", b"K 21 1\n", b"K 21 0\n"):
        os.write(fd, line)
    os.close(fd)
    until(lambda: (read(hid_log) or "").count("\n") >= 11)
    r["hid_log"] = read(hid_log)
    ends = link.read("steps.log").count("airplay: session over")
    step("2/close")
    link.wait_for("steps.log", "airplay: session over", count=ends + 1)
    r["connected_after_newer_ends"] = until(lambda: last_connected("steps.log") == "0")
    r["older_event_still_open"] = not phone.connections["1"].event_ended
    r["older_info"] = step("1/info")

    # A flipped length bit ends the session.
    r["flip"] = step("1/flip")
    r["flip_logged"] = "airplay: control frame not authentic" in link.read("steps.log")
    step("1/close")

    # Refusals: an unknown iPhone, an identifier with a newline, a code file with another code.
    step("3/connect")
    r["unknown"] = step("3/verify:stranger:ks")
    r["unknown_logged"] = "iPhone stranger is not paired with us (it pairs again)" in \
        link.read("steps.log")
    before = read(pairings)
    r["newline"] = step("3/pair:evil\\nphone-x:k2:6172")
    r["newline_file_unchanged"] = read(pairings) == before
    code_file = os.path.join(state, "airplay-setup-code")
    fd = os.open(code_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, b"4321\n")
    os.close(fd)
    r["wrong_code"] = step("3/pair:phone-2:k2:6172")
    r["wrong_proof_logged"] = "airplay: pair-setup M3: wrong proof" in link.read("steps.log")
    r["right_code"] = step("3/pair:phone-2:k2:4321")
    os.unlink(code_file)
    # Fifteen more iPhones: the seventeenth pushes out the first.
    r["more_pairs"] = sorted(set(step("3/pair:phone-%d:k%d:6172" % (i, i)) for i in range(3, 18)))
    lines = (read(pairings) or "").splitlines()
    r["pairings_count"] = len(lines)
    r["pairings_first"] = lines[0].split()[0] if lines else ""
    r["first_pushed_out"] = step("3/verify:phone-1:k1")
    step("3/close")

    # Shutdown with a session live (event and timing threads running): everything ends.
    step("4/connect")
    step("4/verify:phone-17:k17")
    step("4/setup")
    step("4/event")
    link.wait_for("steps.log", "airplay: event connection up", count=3)
    r["steps_status"] = link.stop(link.steps)
    r["phone_status"] = link.stop(link.phone)
    phone.close()
    r["stopped_cleanly"] = "vyn_carplay: over" in link.read("steps.log")

    # The same identity after a restart: an iPhone paired before still verifies.
    up("steps2.log", "ab")
    r["same_key"] = accessory_key() == key
    phone = client.Iphone(link.address, 7000, key, "tap0", home)
    r["restart_connect"] = phone.step("1/connect")
    r["restart_verify"] = phone.step("1/verify:phone-17:k17")
    r["restart_info"] = phone.step("1/info")
    phone.close()

    # hap-controller: pair-setup with the code, pair-verify and /info sealed.
    hap = subprocess.run([node, os.path.join(here, "..", "airplay", "tests", "hap_peer.js"),
                          link.address + "%tap0", "7000", "6172", key],
                         capture_output=True, text=True, timeout=120,
                         env=dict(env, NODE_PATH=node_path))
    try:
        r["hap"] = json.loads(hap.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        r["hap"] = {"error": hap.stdout + hap.stderr}
    r["hap_paired_logged"] = link.read("steps2.log").count("airplay: pair-setup M5: iPhone ")

    r["steps2_status"] = link.stop(link.steps)
    r["phone2_status"] = link.stop(link.phone)


report(r, link, scenario)
