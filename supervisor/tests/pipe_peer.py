#!/usr/bin/env python3
"""Scripted peer of vyn_pipe_server, run inside one sandbox (same network namespace).

usage: pipe_peer.py SERVER STEP...

Starts SERVER with "annexb.fifo" "http.ready" in the working directory, waits until it listens on
127.0.0.1:18765, runs the steps in order, waits for the server to end and prints what it saw as
key=value lines. Received bytes and client outputs are left as files in the working directory.

Steps:
  ready:LABEL          ready.LABEL=none, or ready.LABEL=<octal mode>:<content as hex>
  connect              the main client connects (TCP_NODELAY, so each send is its own packet)
  connect2             a second client tries: second=refused | second=accepted | second=<errno>
  send:TEXT            send TEXT (Python escapes such as \\r\\n allowed)
  fill:N:C             send N bytes of the character C
  sleep:MS
  recv:N               receive up to N bytes (10 s at most) into recv.bin; recv=<count so far>
  eof                  receive until the server closes (10 s at most) into recv.bin; eof=1|0
  close                the main client closes its connection
  write:FILE[:FROM:LEN] write the file (or a slice) into the FIFO, then close the FIFO
  flood                write into the FIFO until the server ends (30 s at most); flood=<bytes>
  curl                 start curl on the stream, head and body into curl.bin
  ffmpeg               start ffmpeg on the stream, frame checksums into frames.crc
  size:FILE:N          wait (10 s at most) until FILE holds N bytes; size.FILE=<bytes>
  drain                wait until the FIFO is empty and every byte the server sent was read
  term[:INT]           SIGTERM (or SIGINT) to the server; term_ms=<ms until it ended> (-1: still
                       running)
  clients              wait for curl and ffmpeg; curl=<status> ffmpeg=<status>
  spawn:NAME:COMMAND   start the shell command COMMAND in the background, output into NAME.log
  reap:NAME            wait (20 s at most) for what spawn started; NAME=<status>, -1 when killed
At the end: server=<exit status> (-1: it did not end within 15 s and was killed).
"""
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

PORT = 18765
URL = "http://127.0.0.1:%d/live.h264" % PORT
FIFO = "annexb.fifo"
READY = "http.ready"


def say(key, value):
    print("%s=%s" % (key, value), flush=True)


def tcp_rows():
    rows = []
    for name in ("/proc/net/tcp",):
        with open(name) as f:
            next(f)
            for line in f:
                parts = line.split()
                local, remote, state = parts[1], parts[2], parts[3]
                tx, rx = parts[4].split(":")
                rows.append((int(local.split(":")[1], 16), int(remote.split(":")[1], 16),
                             int(state, 16), int(tx, 16), int(rx, 16)))
    return rows


def listening():
    return any(l == PORT and st == 0x0A for l, _, st, _, _ in tcp_rows())


def status_of(proc):
    rc = proc.returncode
    return 128 - rc if rc < 0 else rc


class Peer:
    def __init__(self, server):
        self.log = open("server.log", "wb")
        self.server = subprocess.Popen([server, FIFO, READY], stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.client = None
        self.others = []
        self.curl = None
        self.ffmpeg = None
        self.spawned = {}
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.server.poll() is None and not listening():
            time.sleep(0.01)
        say("listening", 1 if listening() else 0)

    def recv_into(self, limit, timeout_s, until_eof):
        got = 0
        end = time.monotonic() + timeout_s
        self.client.settimeout(0.1)
        with open("recv.bin", "ab") as out:
            while time.monotonic() < end and (until_eof or got < limit):
                try:
                    data = self.client.recv(65536 if until_eof else limit - got)
                except socket.timeout:
                    continue
                except OSError:
                    return got, True
                if not data:
                    return got, True
                out.write(data)
                got += len(data)
        return got, False

    def step(self, text):
        name, _, arg = text.partition(":")
        if name == "ready":
            try:
                st = os.stat(READY)
                with open(READY, "rb") as f:
                    say("ready." + arg, "%o:%s" % (st.st_mode & 0o7777, f.read().hex()))
            except FileNotFoundError:
                say("ready." + arg, "none")
        elif name == "connect":
            self.client = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        elif name == "connect2":
            s = socket.socket()
            try:
                s.settimeout(2)
                s.connect(("127.0.0.1", PORT))
                self.others.append(s)
                say("second", "accepted")
            except ConnectionRefusedError:
                say("second", "refused")
            except OSError as e:
                say("second", e.errno)
        elif name == "send":
            self.client.sendall(arg.encode("latin-1").decode("unicode_escape").encode("latin-1"))
        elif name == "fill":
            n, ch = arg.split(":")
            self.client.sendall(ch.encode() * int(n))
        elif name == "sleep":
            time.sleep(int(arg) / 1000.0)
        elif name == "recv":
            got, _ = self.recv_into(int(arg), 10, False)
            say("recv", got)
        elif name == "eof":
            _, closed = self.recv_into(0, 10, True)
            say("eof", 1 if closed else 0)
        elif name == "close":
            self.client.close()
            self.client = None
        elif name == "write":
            parts = arg.split(":")
            with open(parts[0], "rb") as f:
                data = f.read()
            if len(parts) == 3:
                data = data[int(parts[1]):int(parts[1]) + int(parts[2])]
            # Without a reader taking the bytes the write gives up after 20 s (write=short).
            fd = os.open(FIFO, os.O_WRONLY | os.O_NONBLOCK)
            end = time.monotonic() + 20
            while data and time.monotonic() < end:
                try:
                    data = data[os.write(fd, data[:65536]):]
                except BlockingIOError:
                    time.sleep(0.005)
            os.close(fd)
            if data:
                say("write", "short")
        elif name == "flood":
            fd = os.open(FIFO, os.O_WRONLY | os.O_NONBLOCK)
            block = b"\0\0\0\1" + b"\x55" * (1 << 20)
            written = 0
            end = time.monotonic() + 30
            while self.server.poll() is None and time.monotonic() < end:
                try:
                    written += os.write(fd, block)
                except BlockingIOError:
                    time.sleep(0.01)
                except BrokenPipeError:
                    break
            os.close(fd)
            say("flood", written)
        elif name == "curl":
            self.curl = subprocess.Popen(["curl", "-s", "-S", "--include", "-o", "curl.bin", URL])
        elif name == "ffmpeg":
            self.ffmpeg = subprocess.Popen(
                ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "h264",
                 "-i", URL, "-f", "framecrc", "-y", "frames.crc"])
        elif name == "size":
            path, n = arg.split(":")
            end = time.monotonic() + 10
            size = 0
            while time.monotonic() < end:
                size = os.path.getsize(path) if os.path.exists(path) else 0
                if size >= int(n):
                    break
                time.sleep(0.01)
            say("size." + path, size)
        elif name == "drain":
            self.drain()
        elif name == "term":
            t0 = time.monotonic()
            self.server.send_signal(signal.SIGINT if arg == "INT" else signal.SIGTERM)
            try:
                self.server.wait(10)
                say("term_ms", int((time.monotonic() - t0) * 1000))
            except subprocess.TimeoutExpired:
                say("term_ms", -1)
        elif name == "clients":
            for key, proc in (("curl", self.curl), ("ffmpeg", self.ffmpeg)):
                if proc is None:
                    continue
                try:
                    proc.wait(15)
                    say(key, status_of(proc))
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    say(key, "timeout")
        elif name == "spawn":
            key, _, command = arg.partition(":")
            with open(key + ".log", "wb") as log:
                self.spawned[key] = subprocess.Popen(["/bin/sh", "-c", command], stdout=log,
                                                     stderr=subprocess.STDOUT)
        elif name == "reap":
            proc = self.spawned.pop(arg)
            try:
                proc.wait(20)
                say(arg, status_of(proc))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                say(arg, -1)
        else:
            raise SystemExit("unknown step " + text)

    def drain(self):
        # Every byte written into the FIFO was taken, and every byte on a connection of the
        # stream was read by its receiver, for a few looks in a row.
        fd = os.open(FIFO, os.O_WRONLY | os.O_NONBLOCK)
        quiet = 0
        end = time.monotonic() + 20
        while quiet < 5 and time.monotonic() < end:
            pending = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
            for local, remote, state, tx, rx in tcp_rows():
                if state == 0x01 and PORT in (local, remote):
                    pending += tx + rx
            quiet = quiet + 1 if pending == 0 else 0
            time.sleep(0.05)
        os.close(fd)
        say("drained", 1 if quiet >= 5 else 0)

    def finish(self):
        try:
            self.server.wait(15)
            say("server", status_of(self.server))
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
            say("server", -1)
        for proc in [self.curl, self.ffmpeg] + list(self.spawned.values()):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    peer = Peer(sys.argv[1])
    try:
        for text in sys.argv[2:]:
            peer.step(text)
    finally:
        peer.finish()


if __name__ == "__main__":
    main()
