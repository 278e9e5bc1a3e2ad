#!/usr/bin/python3
"""One run of the CarPlay start-up steps over the simulated iPhone's NCM link, inside the test's
sandbox: vyn_sim_iphone bridges the link to tap0, so the kernel's IPv6, TCP and UDP are the
iPhone's; cp_link_check runs its stack with test echo services on it. Everything here runs in the
sandbox's own network namespace.

usage: ncm_tap_run.py OUT_DIR SIM_IPHONE CP_LINK_CHECK SCENARIO [MB] [phone options...]
  SCENARIO  traffic: ping, TCP echo (64 KB, 8 MB), UDP both ways (100 B, 16 KB), a quiet
                     connection, then a clean stop
            unplug:  the iPhone is unplugged during an 8 MB echo
            bench:   MB megabytes (default 64) into the program's TCP sink, and the
                     same between two kernel sockets over loopback; prints both times
Writes OUT_DIR/iphone.log, OUT_DIR/steps.log, OUT_DIR/link.pcap and prints one JSON object.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

out_dir, sim_iphone, cp_link_check, scenario = sys.argv[1:5]
phone_options = sys.argv[5:]
bench_mb = int(phone_options.pop(0)) if scenario == "bench" and phone_options else 64
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_link import Link, runner_dirs  # noqa: E402

env, sim_dir, _ = runner_dirs(out_dir, CP_LINK_ECHO="1")
result = {}

link = Link(out_dir, sim_iphone, cp_link_check, env)
read = link.read
wait_for = link.wait_for
why = link.start_phone(phone_options)
if why:
    print(json.dumps({"error": why}))
    sys.exit(1)
phone = link.phone
why = link.start_steps(["--pcap", os.path.join(out_dir, "link.pcap")])
if why:
    link.stop(phone)
    print(json.dumps({"error": why}))
    sys.exit(1)
steps = link.steps
address = link.address
result["address"] = address
scope = socket.if_nametoindex("tap0")


def tcp_echo(size, chunk=65536):
    data = os.urandom(size)
    s = socket.create_connection((address + "%tap0", 7000), timeout=60)
    got = bytearray()

    def reader():
        try:
            while len(got) < size:
                b = s.recv(1 << 20)
                if not b:
                    break
                got.extend(b)
        except OSError:
            pass

    t = threading.Thread(target=reader)
    t.start()
    for at in range(0, size, chunk):
        s.sendall(data[at:at + chunk])
    t.join()
    s.close()
    return bytes(got) == data


def udp_echo(size):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(5)
    data = os.urandom(size)
    for _ in range(3):
        s.sendto(data, (address, 7001, 0, scope))
        try:
            back, _ = s.recvfrom(65536)
            if back == data:
                s.close()
                return True
        except socket.timeout:
            pass
    s.close()
    return False


if scenario == "traffic":
    ping = subprocess.run(["ping", "-6", "-c", "3", "-W", "10", address + "%tap0"],
                          capture_output=True, text=True)
    result["ping"] = ping.returncode
    result["ping_out"] = ping.stdout[-400:]
    result["tcp_64k"] = tcp_echo(64 * 1024)
    result["tcp_8m"] = tcp_echo(8 * 1024 * 1024)
    result["udp_100"] = udp_echo(100)
    result["udp_16k"] = udp_echo(16 * 1024)
    # A connection that stays quiet: the receive times out, then the close gives 0.
    q = socket.create_connection((address + "%tap0", 7000), timeout=30)
    result["quiet_timeout"] = wait_for("steps.log", "cp_link_check: receive time-out: -2", 30)
    q.close()
    result["closed_zero"] = wait_for("steps.log", "echoed 0 bytes, then receive gave 0", 30)
    result["accept_timeout"] = wait_for("steps.log", "cp_link_check: accept with nothing pending: -2",
                                        30)
    # The phone stops first: it hands over what it queued, takes in what came, and leaves; what
    # the program sends after that fails (and is counted so).
    result["phone_status"] = link.stop(phone)
    result["steps_status"] = link.stop(steps)
elif scenario == "unplug":
    done = {}

    def big():
        try:
            done["echo"] = tcp_echo(8 * 1024 * 1024)
        except OSError as e:
            done["echo"] = str(e)

    t = threading.Thread(target=big, daemon=True)  # its connection dies with the link
    t.start()
    wait_for("steps.log", "cp_link_check: connection from", 30)
    time.sleep(0.2)
    phone.send_signal(signal.SIGUSR1)
    try:
        result["steps_status"] = steps.wait(60)
    except subprocess.TimeoutExpired:
        result["steps_status"] = "running"
        steps.kill()
    result["phone_status"] = link.stop(phone)
elif scenario == "bench":
    size = bench_mb * 1024 * 1024
    data = os.urandom(1 << 20)

    def push(sock):
        left = size
        while left > 0:
            n = min(left, len(data))
            sock.sendall(data[:n])
            left -= n

    s = socket.create_connection((address + "%tap0", 7003), timeout=120)
    push(s)
    s.close()
    wait_for("steps.log", "cp_link_check: sink took %d bytes" % size, 300)
    took = [l for l in read("steps.log").splitlines() if "cp_link_check: sink took" in l][-1]
    result["ncm_ms"] = int(took.split(" in ")[1].split()[0])
    # The reference: the same bytes between two kernel sockets over loopback, received in C-like
    # 64 KB pieces by a plain loop.
    server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    server.bind(("::1", 0))
    server.listen(1)
    got = {}

    def sink():
        c, _ = server.accept()
        t0 = time.monotonic()
        total = 0
        while True:
            b = c.recv(65536)
            if not b:
                break
            total += len(b)
        got["ms"] = int((time.monotonic() - t0) * 1000)
        got["bytes"] = total
        c.close()

    t = threading.Thread(target=sink)
    t.start()
    s = socket.create_connection(("::1", server.getsockname()[1]))
    push(s)
    s.close()
    t.join()
    result["loopback_ms"] = got["ms"]
    result["bytes"] = size
    link.stop(steps)
    link.stop(phone)
print(json.dumps(result))
