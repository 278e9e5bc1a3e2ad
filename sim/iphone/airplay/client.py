#!/usr/bin/python3
"""The simulated iPhone's AirPlay side: control connection, pairing, session SETUP, the event
connection, timing both ways, and the commands it sends. Over the network (the TAP of the
simulated iPhone's NCM link, in the test's sandbox).

client.py [options] STEP...
  --address ADDR   the accessory's address (link-local IPv6)    } from the CarPlay start message;
  --port N         its AirPlay port (7000)                      } "$SIM_DIR/iphone/carplay-start.txt"
  --key HEX        its Ed25519 public key (64 hex digits)       } (lines name=value) fills gaps
  --ifname NAME    the interface of the link-local address (default tap0)
  --dir DIR        where our identities and the log live (default "$SIM_DIR/iphone")
Every exchange is logged to DIR/airplay.log. What the car's controller sends is decoded into
DIR/hid.log, one line per command of the event connection:
  "hid <device uuid> <report as hex> cseq <n>"     a hidSendReport
  "siri <siriAction> cseq <n>"                     a requestSiri

Steps print one result line each. A step may start with "<name>/" to pick a connection (default
"1"; several may be live at once):
  connect                  -> "connected"
  close                    -> "closed"
  info                     -> "status <code>" (", frames=<plaintext lengths>" once sealed)
  pair:<id>:<key>:<code>   -> "paired B=<sizes>" / "error <state>"  (<id> may hold \\n escapes)
  verify:<id>:<key>        -> "verified" / "error <state>"
  auth:<sha1|sha256>       -> "auth ok cert=<len>" / what failed
  unverified               -> the statuses of SETUP, SETUP with streams, RECORD, TEARDOWN,
                              POST /command and POST /feedback, blank-separated
  flip                     -> a sealed request with a flipped length bit: "closed" / "answered"
  setup                    -> session SETUP (timingPort, features, keepAliveLowPower):
                              "setup event=<0|1> timing=<0|1> keepalive=<0|1> features=<list>"
  event[:<source>]         -> opens the event connection (from <source> when given): "event open",
                              or "event refused" when the accessory closes it
  cmd:<type>[:<json>]      -> POST /command of {"type", "params"} on the control connection:
                              "status <code>"
  expect:<type>            -> waits for that command on the event connection:
                              "got <type> <params as JSON>" (or "none" when the connection ends)
  received                 -> "received <n>": commands that came on the event connection so far
  commands:<n>             -> waits for n commands in all: "[[cseq, command], ...]" as JSON (data
                              values in hexadecimal)
  timing                   -> waits until the accessory answered one of our requests and we
                              answered one of its: "timing both ways"
  stream:<module>[:<args>] -> <module>.run(iphone, connection, args) of a stream sender module in
                              this folder (screen, audio); prints what it returns
client.py --session [--code CODE] [--screen FILE [--fps N]] [--no-audio] [--no-mic]
          [--audio-seconds S]
  the whole iPhone's session instead of steps (started by vyn_sim_iphone at each CarPlay start):
  pair-verify, with pair-setup first when DIR/airplay-peers does not hold the accessory's key (or
  the accessory no longer knows us), SETUP, the event connection, timing, then the screen stream
  (screen.py) and the sound (audio.py's SessionAudio: a 1 kHz media stream, the car's microphone
  into DIR/mic.wav) until SIGTERM or the accessory's end of the event connection.
The pairing steps and the framing are pairing.py's; the formats follow the accessory's documented
protocol, written apart from its code.
"""
import argparse
import importlib
import json
import os
import plistlib
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairing  # noqa: E402
from rtsp import Channel  # noqa: E402

NTP_EPOCH = 2208988800
WAIT = 60  # seconds a step waits for what must come, at most (the test fails then)


def ntp_now():
    t = time.time_ns()
    return ((t // 10**9 + NTP_EPOCH) & 0xFFFFFFFF) << 32 | ((t % 10**9) << 32) // 10**9


class Log:
    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.f = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def __call__(self, text):
        with self.lock:
            self.f.write("%.3f %s\n" % (time.monotonic(), text))
            self.f.flush()


class Connection:
    """One control connection with its event connection and timing socket."""

    def __init__(self, iphone, name):
        self.iphone = iphone
        self.name = name
        self.log = lambda text: iphone.log("[%s] %s" % (name, text))
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(iphone.target(iphone.port))
        self.ch = Channel(self.sock.sendall, lambda: self.sock.recv(65536), self.log)
        self.request_lock = threading.Lock()
        self.event = None
        self.commands = []
        self.cond = threading.Condition()
        self.event_ended = False
        self.timing = None
        self.threads = []
        self.closing = False
        self.we_answered = threading.Event()
        self.they_answered = threading.Event()
        self.log("connected to %s port %d" % (iphone.address, iphone.port))

    # --- control requests ---
    def plist_request(self, method, url, value):
        body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
        with self.request_lock:  # the session's streams ask from threads of their own
            st, answer = self.ch.request(method, url, body, "application/x-apple-binary-plist")
        parsed = plistlib.loads(answer) if answer else None
        self.log("%s %s %r -> %s %r" % (method, url, value, st, parsed))
        return st, parsed

    def command(self, ctype, params):
        return self.plist_request("POST", "/command", {"type": ctype, "params": params})[0]

    def setup(self):
        self.timing = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.timing.bind(("::", 0, 0, 0))
        self.timing.settimeout(0.5)
        own_port = self.timing.getsockname()[1]
        st, ans = self.plist_request("SETUP", "rtsp://%s/1" % self.iphone.address, {
            "name": "vyn sim iPhone", "model": "iPhone14,5", "deviceID": "sim-iphone",
            "timingPort": own_port, "features": ["viewAreas", "other"],
            "keepAliveLowPower": True})
        if st != 200 or not isinstance(ans, dict):
            return "status %s" % st
        self.event_port = ans.get("eventPort", 0)
        self.timing_port = ans.get("timingPort", 0)
        t = threading.Thread(target=self.timing_loop, daemon=True)
        t.start()
        self.threads.append(t)
        return "setup event=%d timing=%d keepalive=%d features=%s" % (
            self.event_port > 0, self.timing_port > 0, ans.get("keepAlivePort", 0) > 0,
            ",".join(ans.get("enabledFeatures", [])))

    # --- timing: we answer the accessory's requests and send our own every second ---
    def timing_loop(self):
        to = self.iphone.target(self.timing_port)
        pending = 0
        next_send = 0
        while not self.closing:
            now = time.monotonic()
            if now >= next_send:
                pending = ntp_now()
                pkt = bytes([0x80, 0xD2]) + struct.pack(">H", 7) + bytes(20) + \
                    struct.pack(">Q", pending)
                self.timing.sendto(pkt, to)
                self.log("timing: -> request %016x" % pending)
                next_send = now + 1
            try:
                data, frm = self.timing.recvfrom(128)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 32:
                continue
            if data[1] == 0xD2:
                t2 = ntp_now()
                reply = bytes([0x80, 0xD3]) + struct.pack(">H", 7) + bytes(4) + data[24:32] + \
                    struct.pack(">QQ", t2, ntp_now())
                self.timing.sendto(reply, frm)
                self.log("timing: <- request %s, -> reply" % data[24:32].hex())
                if not self.we_answered.is_set():
                    self.log("timing: answered the accessory's request")
                self.we_answered.set()
            elif data[1] == 0xD3:
                origin = struct.unpack(">Q", data[8:16])[0]
                self.log("timing: <- reply to %016x%s" % (origin, "" if origin == pending
                                                            else " (not our last request)"))
                if origin == pending:
                    if not self.they_answered.is_set():
                        self.log("timing: the accessory answered our request")
                    self.they_answered.set()

    # --- the event connection: the accessory's commands, each answered "RTSP/1.0 200 OK" ---
    def open_event(self, source=None):
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.settimeout(WAIT)
        if source:
            s.bind((source, 0, 0, socket.if_nametoindex(self.iphone.ifname)))
        s.connect(self.iphone.target(self.event_port))
        self.event = Channel(s.sendall, lambda: s.recv(65536), self.log)
        self.event.keys = pairing.event_keys(self.ch.shared)
        self.event_sock = s
        if source:
            # A connection the accessory must refuse: it closes it at once.
            try:
                s.settimeout(WAIT)
                data = s.recv(1)
            except (socket.timeout, OSError):
                data = None
            s.close()
            self.event = None
            self.log("event connection from %s: %s" % (source, "refused" if data == b""
                                                       else "not refused"))
            return "event refused" if data == b"" else "event not refused"
        t = threading.Thread(target=self.event_loop, daemon=True)
        t.start()
        self.threads.append(t)
        self.log("event connection open")
        return "event open"

    def event_loop(self):
        self.event_sock.settimeout(None)
        while True:
            first, lines, body = self.event.read_message()
            if first is None:
                break
            seq = "0"
            for line in lines[1:]:
                if line.lower().startswith("cseq:"):
                    seq = line.split(":", 1)[1].strip()
            cmd = plistlib.loads(body) if body else {}
            self.log("event: <- %s %r" % (first, cmd))
            self.iphone.note_input(cmd, seq)
            answer = ("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Length: 0\r\n\r\n" % seq).encode()
            self.event.send_raw(self.event.keys.seal(answer))
            self.log("event: -> RTSP/1.0 200 OK (CSeq %s)" % seq)
            with self.cond:
                self.commands.append((int(seq), cmd))
                self.cond.notify_all()
        with self.cond:
            self.event_ended = True
            self.cond.notify_all()
        self.log("event connection closed by the accessory")

    def expect(self, ctype):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                for _, cmd in self.commands:
                    if isinstance(cmd, dict) and cmd.get("type") == ctype:
                        return "got %s %s" % (ctype, json.dumps(cmd.get("params"), sort_keys=True))
                left = deadline - time.monotonic()
                if self.event_ended or left <= 0:
                    return "none"
                self.cond.wait(left)

    def close(self):
        self.closing = True
        for s in (self.sock, getattr(self, "event_sock", None), self.timing):
            if s is not None:
                try:
                    if s.type == socket.SOCK_STREAM:
                        s.shutdown(socket.SHUT_RDWR)  # wakes our reader of it
                except OSError:
                    pass
                s.close()
        for t in self.threads:
            t.join(WAIT)
        self.log("closed")


class Iphone:
    def __init__(self, address, port, key, ifname, home):
        self.address, self.port, self.ifname, self.home = address, port, ifname, home
        self.key = bytes.fromhex(key) if key else None
        self.log = Log(os.path.join(home, "airplay.log"))
        self.hid_log = os.path.join(home, "hid.log")
        self.connections = {}

    def note_input(self, cmd, seq):
        """The controller's reports and Siri requests, decoded into hid.log."""
        if not isinstance(cmd, dict):
            return
        line = None
        if cmd.get("type") == "hidSendReport":
            line = "hid %s %s cseq %s" % (cmd.get("uuid"), bytes(cmd.get("hidReport", b"")).hex(),
                                          seq)
        elif cmd.get("type") == "requestSiri":
            line = "siri %s cseq %s" % ((cmd.get("params") or {}).get("siriAction"), seq)
        if line is not None:
            with open(self.hid_log, "a", encoding="ascii") as f:
                f.write(line + "\n")

    def target(self, port):
        return (self.address, port, 0, socket.if_nametoindex(self.ifname))

    def identity(self, name):
        return pairing.identity_key(self.home, name)

    def step(self, text):
        name, _, step = text.partition("/") if "/" in text.split(":")[0] else ("1", "", text)
        f = step.split(":")
        op = f[0]
        c = self.connections.get(name)
        self.log("step %s/%s" % (name, op))
        if op == "connect":
            if c:
                c.close()
            self.connections[name] = Connection(self, name)
            return "connected"
        if c is None:
            return "no connection %s" % name
        if op == "close":
            c.close()
            del self.connections[name]
            return "closed"
        if op == "info":
            st, body = c.ch.request("GET", "/info")
            frames = ""
            if c.ch.keys:
                frames = " frames=" + ",".join(str(n) for n in c.ch.keys.frames)
                c.ch.keys.frames = []
            if body:
                c.log("/info %r" % plistlib.loads(body))
            return "status %s%s" % (st, frames)
        if op == "pair":
            ident = f[1].encode().decode("unicode_escape").encode("latin-1")
            return pairing.pair(c.ch, self.key, ident, self.identity(f[2]), f[3])
        if op == "verify":
            ident = f[1].encode().decode("unicode_escape").encode("latin-1")
            return pairing.verify(c.ch, self.key, ident, self.identity(f[2]))
        if op == "auth":
            return pairing.auth(c.ch, f[1])
        if op == "unverified":
            stream = {"streams": [{"type": 110, "streamConnectionID": 1}]}
            out = [c.plist_request("SETUP", "rtsp://x/1", {"timingPort": 1})[0],
                   c.plist_request("SETUP", "rtsp://x/1", stream)[0],
                   c.ch.request("RECORD", "rtsp://x/1")[0],
                   c.ch.request("TEARDOWN", "rtsp://x/1")[0],
                   c.command("requestUI", {}),
                   c.ch.request("POST", "/feedback")[0]]
            return " ".join(str(s) for s in out)
        if op == "flip":
            c.ch.cseq += 1
            msg = ("GET /info RTSP/1.0\r\nCSeq: %d\r\n\r\n" % c.ch.cseq).encode()
            c.ch.send_raw(c.ch.keys.seal(msg, flip=True) + bytes(64))
            st, _, _ = c.ch.read_message()
            return "closed" if st is None else "answered"
        if op == "setup":
            return c.setup()
        if op == "event":
            return c.open_event(":".join(f[1:]) if len(f) > 1 else None)
        if op == "cmd":
            params = json.loads(":".join(f[2:])) if len(f) > 2 else {}
            return "status %s" % c.command(f[1], params)
        if op == "expect":
            return c.expect(f[1])
        if op == "received":
            with c.cond:
                return "received %d" % len(c.commands)
        if op == "commands":
            want = int(f[1])
            deadline = time.monotonic() + WAIT
            with c.cond:
                while len(c.commands) < want and not c.event_ended and \
                        time.monotonic() < deadline:
                    c.cond.wait(deadline - time.monotonic())
                return json.dumps(c.commands, sort_keys=True,
                                  default=lambda v: v.hex() if isinstance(v, bytes) else str(v))
        if op == "timing":
            ok = c.we_answered.wait(WAIT) and c.they_answered.wait(WAIT)
            return "timing both ways" if ok else "timing: we=%s they=%s" % (
                c.we_answered.is_set(), c.they_answered.is_set())
        if op == "stream":
            module = importlib.import_module(f[1])
            return module.run(self, c, ":".join(f[2:]))
        return "unknown step " + op

    def close(self):
        for c in list(self.connections.values()):
            c.close()
        self.connections = {}


def start_file(home):
    """The CarPlay start message as the iAP2 side wrote it: lines name=value."""
    values = {}
    try:
        with open(os.path.join(home, "carplay-start.txt"), encoding="utf-8") as f:
            for line in f:
                k, sep, v = line.strip().partition("=")
                if sep:
                    values[k.strip()] = v.strip()
    except OSError:
        pass
    return values


class Stop(Exception):
    """SIGTERM or SIGINT: the session ends."""


PEERS = "airplay-peers"  # the accessories' keys we paired with, one a line


def paired_with(home, key):
    try:
        with open(os.path.join(home, PEERS), encoding="ascii") as f:
            return key in f.read().split()
    except OSError:
        return False


def remember_peer(home, key):
    if paired_with(home, key):
        return
    fd = os.open(os.path.join(home, PEERS), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW,
                 0o600)
    with os.fdopen(fd, "a", encoding="ascii") as f:
        f.write(key + "\n")


def session(iphone, a):
    """The whole iPhone's AirPlay session, one line per stage on standard output: pair-verify
    (pair-setup first with an accessory not paired with before, or when it no longer knows us),
    session SETUP, the event connection, timing both ways, then the screen stream and the sound
    on threads of their own. Runs until SIGTERM/SIGINT or the accessory closes the event
    connection; 0 when the session came up."""
    def say(text):
        iphone.log("session: " + text)
        print("session: " + text, flush=True)

    def stop(signum, frame):  # noqa: ARG001
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    ident, name = "sim-iphone", "airplay"
    up = False
    sound = None
    threads = []
    try:
        say(iphone.step("1/connect"))
        c = iphone.connections["1"]
        r = None
        if paired_with(iphone.home, iphone.key.hex()):
            r = iphone.step("1/verify:%s:%s" % (ident, name))
            say("verify " + r)
        if r != "verified":
            r = iphone.step("1/pair:%s:%s:%s" % (ident, name, a.code))
            say("pair-setup " + r)
            if not r.startswith("paired"):
                return 1
            remember_peer(iphone.home, iphone.key.hex())
            r = iphone.step("1/verify:%s:%s" % (ident, name))
            say("verify " + r)
            if r != "verified":
                return 1
        say(iphone.step("1/setup"))
        r = iphone.step("1/event")
        say(r)
        if r != "event open":
            return 1
        say(iphone.step("1/timing"))
        up = True
        if a.screen:
            def screen_thread():
                import screen  # noqa: PLC0415
                say(screen.run(iphone, c, "%s,4,%d,1" % (a.screen, a.fps)))
            t = threading.Thread(target=screen_thread, daemon=True)
            t.start()
            threads.append(t)
        if a.audio:
            import audio  # noqa: PLC0415
            sound = audio.SessionAudio(iphone, c, a.audio_seconds, a.mic, say)
            say(sound.error or "audio stream on port %d%s" % (
                sound.port, ", microphone on port %d" % sound.mic.port if sound.mic else ""))
        say("up")
        while True:
            with c.cond:
                if c.event_ended:
                    break
                c.cond.wait(0.5)
        say("the accessory ended the session")
    except Stop:
        say("stopped")
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if sound is not None:
            say(sound.stop())
        iphone.close()
        for t in threads:
            t.join(5)
    return 0 if up else 1


def main(argv):
    ap = argparse.ArgumentParser(add_help=True)
    ap.add_argument("--address")
    ap.add_argument("--port", type=int)
    ap.add_argument("--key")
    ap.add_argument("--ifname", default="tap0")
    ap.add_argument("--dir", default=os.path.join(os.environ.get("SIM_DIR", "."), "iphone"))
    ap.add_argument("--session", action="store_true", help="the whole session (no steps)")
    ap.add_argument("--code", default="6172", help="the accessory's setup code (--session)")
    ap.add_argument("--screen", help="Annex-B H.264 file for the screen stream (--session)")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--no-audio", dest="audio", action="store_false")
    ap.add_argument("--no-mic", dest="mic", action="store_false")
    ap.add_argument("--audio-seconds", type=float, default=5)
    ap.add_argument("steps", nargs="*")
    a = ap.parse_args(argv)
    known = start_file(a.dir)
    iphone = Iphone(a.address or known.get("address"), a.port or int(known.get("port", 7000)),
                    a.key or known.get("key"), a.ifname, a.dir)
    if not iphone.address or not iphone.key:
        print("client.py: no address or key (options or carplay-start.txt)", file=sys.stderr)
        return 2
    if a.session:
        return session(iphone, a)
    try:
        for step in a.steps:
            print(iphone.step(step), flush=True)
    finally:
        iphone.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
