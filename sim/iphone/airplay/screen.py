#!/usr/bin/python3
"""The simulated iPhone's screen stream.

An H.264 Annex-B stream is turned into what the iPhone sends on its screen connection: one codec
configuration message (four bytes, "avcC", the AVC decoder configuration record with the SPS and
PPS), then one message per picture whose payload is the picture's NAL units, each after its length
(4, 2 or 1 bytes, big-endian), sealed with ChaCha20-Poly1305 under the stream key. Every message
has a 128-byte header: the payload length (u32 little-endian) and the type (0 picture, 1
configuration, 2 the message that comes every second); the header is the additional data of the
seal, and the nonce is four zero bytes and the count of pictures sent (u64 little-endian).

Used by the AirPlay client (client.py's step "stream:screen:PATH[,NAL_LEN[,FPS[,ID]]]" calls run():
a stream SETUP of type 110, the stream over the answered data port, forceKeyFrame commands from
the event connection, then TEARDOWN of the stream), as a module (ScreenSender over any socket), or
on its own:
    screen.py STREAM --key HEX [--nal-len 4|2|1] [--fps N] [--out FILE]
sends to standard output (or writes FILE unpaced); a line on standard input asks for a key frame
(forceKeyFrame): the stream then jumps to its next IDR picture. The count of pictures sent goes to
standard error as "screen: sent N pictures".
"""

import argparse
import os
import select
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HEADER = 128
TYPE_PICTURE, TYPE_CONFIG, TYPE_SECOND = 0, 1, 2


def split_nals(data):
    """The NAL units of an Annex-B stream, without their start codes."""
    starts = []
    i, n = 0, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while e > s and data[e - 1] == 0:  # the zero of a four-byte start code, trailing zeros
            e -= 1
        units.append(bytes(data[s:e]))
    return units


def pictures(units):
    """(SPS list, PPS list, pictures): each picture is the list of its units (SEI and slices);
    parameter sets go to the configuration and delimiters are left out. A picture starts at a
    slice whose first_mb_in_slice is 0 (the first bit after the header is 1)."""
    sps, pps, pics, cur, cur_has_slice = [], [], [], [], False
    for u in units:
        t = u[0] & 0x1F
        if t == 7:
            if u not in sps:
                sps.append(u)
            continue
        if t == 8:
            if u not in pps:
                pps.append(u)
            continue
        if t == 9:
            continue
        if 1 <= t <= 5:
            if cur_has_slice and len(u) > 1 and u[1] & 0x80:
                pics.append(cur)
                cur, cur_has_slice = [], False
            cur.append(u)
            cur_has_slice = True
        else:
            if cur_has_slice:
                pics.append(cur)
                cur, cur_has_slice = [], False
            cur.append(u)
    if cur_has_slice:
        pics.append(cur)
    return sps, pps, pics


def is_key(picture):
    return any(u[0] & 0x1F == 5 for u in picture)


def avcc_record(sps, pps, nal_len):
    first = sps[0]
    rec = bytearray([1, first[1], first[2], first[3], 0xFC | (nal_len - 1), 0xE0 | len(sps)])
    for s in sps:
        rec += struct.pack(">H", len(s)) + s
    rec.append(len(pps))
    for p in pps:
        rec += struct.pack(">H", len(p)) + p
    return bytes(rec)


def config_payload(sps, pps, nal_len):
    rec = avcc_record(sps, pps, nal_len)
    return struct.pack(">I", 8 + len(rec)) + b"avcC" + rec


def prefixed(picture, nal_len):
    out = bytearray()
    for u in picture:
        if len(u) >= 1 << (8 * nal_len):
            if u[0] & 0x1F == 6:
                continue  # an encoder's text SEI, longer than short lengths carry; not decoded
            raise ValueError("a unit of %d bytes does not fit %d-byte lengths" % (len(u), nal_len))
        out += len(u).to_bytes(nal_len, "big") + u
    return bytes(out)


def header(length, kind):
    return struct.pack("<IB", length, kind) + bytes(HEADER - 5)


class ScreenSender:
    """Sends a stream's configuration and pictures through `write` (bytes -> None)."""

    def __init__(self, write, key, nal_len=4, fps=30):
        if nal_len not in (1, 2, 3, 4):
            raise ValueError("nal_len")
        self.write = write
        self.aead = ChaCha20Poly1305(bytes(key))
        self.nal_len = nal_len
        self.fps = fps
        self.counter = 0
        self.sent = []  # indices of the pictures sent, in order

    def message(self, kind, payload):
        self.write(header(len(payload), kind) + payload)

    def picture(self, plain):
        head = header(len(plain) + 16, TYPE_PICTURE)
        nonce = bytes(4) + struct.pack("<Q", self.counter)
        self.counter += 1
        self.write(head + self.aead.encrypt(nonce, plain, head))

    def run(self, stream, want_key=lambda: False, pace=True):
        """Sends the whole stream (Annex-B bytes): the configuration, then each picture at the
        frame rate with a type-2 message every second; when want_key() is true the stream jumps
        to its next IDR picture. Returns the indices of the pictures sent."""
        sps, pps, pics = pictures(split_nals(stream))
        self.message(TYPE_CONFIG, config_payload(sps, pps, self.nal_len))
        start = time.monotonic()
        i, n = 0, 0
        while i < len(pics):
            if want_key() and not is_key(pics[i]):
                j = next((k for k in range(i + 1, len(pics)) if is_key(pics[k])), None)
                if j is None:
                    break
                i = j
            if n % (self.fps or 30) == 0:
                self.message(TYPE_SECOND, bytes(16))
            self.picture(prefixed(pics[i], self.nal_len))
            self.sent.append(i)
            i += 1
            n += 1
            if pace and self.fps > 0:
                delay = start + n / self.fps - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        return self.sent


def stream_key(shared, connection_id, info="DataStream-Output-Encryption-Key"):
    """HKDF-SHA512 of the pair-verify secret, salt "DataStream-Salt<id>"."""
    return HKDF(algorithm=hashes.SHA512(), length=32,
                salt=("DataStream-Salt%d" % connection_id).encode(),
                info=info.encode()).derive(shared)


def run(iphone, c, args):
    """client.py's stream step on connection `c`: "PATH[,NAL_LEN[,FPS[,ID]]]" (4, 30, 1 by
    default). Returns "screen sent N pictures: i j ..." or what failed."""
    f = args.split(",")
    path = f[0]
    nal_len = int(f[1]) if len(f) > 1 and f[1] else 4
    fps = int(f[2]) if len(f) > 2 and f[2] else 30
    cid = int(f[3]) if len(f) > 3 and f[3] else 1
    st, ans = c.plist_request("SETUP", "rtsp://%s/1" % iphone.address,
                              {"streams": [{"type": 110, "streamConnectionID": cid}]})
    ports = [e.get("dataPort", 0) for e in (ans or {}).get("streams", [])
             if isinstance(e, dict) and e.get("type") == 110]
    if st != 200 or not ports or not ports[0]:
        return "screen: no stream (status %s, %r)" % (st, ans)
    with open(path, "rb") as fh:
        data = fh.read()
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(iphone.target(ports[0]))
    seen = [0]

    def want_key():
        # Each forceKeyFrame that came on the event connection since the last look.
        with c.cond:
            n = sum(1 for _, cmd in c.commands
                    if isinstance(cmd, dict) and cmd.get("type") == "forceKeyFrame")
        asked, seen[0] = n > seen[0], n
        return asked

    sender = ScreenSender(sock.sendall, stream_key(c.ch.shared, cid), nal_len, fps)
    try:
        sender.run(data, want_key, fps > 0)
    finally:
        sock.close()
    st = c.plist_request("TEARDOWN", "rtsp://%s/1" % iphone.address,
                         {"streams": [{"type": 110}]})[0]
    c.log("screen: sent %d pictures, TEARDOWN %s" % (len(sender.sent), st))
    return "screen sent %d pictures: %s" % (len(sender.sent), " ".join(map(str, sender.sent)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("stream")
    ap.add_argument("--key", required=True)
    ap.add_argument("--nal-len", type=int, default=4)
    ap.add_argument("--fps", type=int, default=30, help="0: as fast as the reader takes it")
    ap.add_argument("--out")
    a = ap.parse_args()
    with open(a.stream, "rb") as f:
        stream = f.read()
    key = bytes.fromhex(a.key)
    if a.out:
        out = open(a.out, "wb")
        write, pace = out.write, False
    else:
        fd = sys.stdout.fileno()

        def write(b):
            view = memoryview(b)
            while view:
                view = view[os.write(fd, view):]

        pace = True
    asked = [False]

    def want_key():
        # A line on standard input is a forceKeyFrame; each asks once.
        while select.select([sys.stdin], [], [], 0)[0]:
            line = sys.stdin.buffer.readline()
            if not line:
                break
            asked[0] = True
        got, asked[0] = asked[0], False
        return got

    sender = ScreenSender(write, key, a.nal_len, a.fps)
    try:
        sender.run(stream, want_key if not a.out else (lambda: False), pace)
    except BrokenPipeError:
        pass
    if a.out:
        out.close()
    sys.stderr.write("screen: sent %d pictures: %s\n" % (len(sender.sent),
                                                        " ".join(map(str, sender.sent))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
