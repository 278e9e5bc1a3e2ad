#!/usr/bin/python3
"""The iPhone's side of AirPlay pairing, for the accessory's tests.

pairing_client.py DRIVER STATE_DIR KEY_DIR LOG STEP...

DRIVER serves one control connection over its standard input and output; every "connect" step
starts it anew on STATE_DIR (its log lines are appended to LOG). The accessory's public key is
taken from "DRIVER STATE_DIR key", as the CarPlay start message would carry it. Each of our iPhone
identities has an Ed25519 key kept in KEY_DIR/<name>.seed.

Steps, each printing one result line:
  connect                  -> "connected"
  info                     -> "status <code>" (plain, or sealed once verified)
  pair:<id>:<key>:<code>   -> "paired B=<sizes>" or "error <state>" or what failed
  pairretry:<id>:<key>:<code> -> as pair, with a wrong M3 sent after the good one
  verify:<id>:<key>        -> "verified" or "error <state>"
  flip                     -> a sealed request with a flipped length bit: "closed" or "answered"
  raw:<hex body>:<url>     -> the answer body of one plain pairing request, in hexadecimal
  auth:<sha1|sha256>       -> auth-setup with a fresh X25519 key: "auth ok cert=<len>" once the
                              decrypted signature verifies with the certificate's RSA key over the
                              digest of both X25519 keys, else what failed
  authbody:<hex>           -> "status <code>" of an auth-setup with that body

The pairing steps and the sealed framing are the simulated iPhone's own (sim/iphone/airplay),
written apart from the accessory's code; SRP-6a is RFC 5054's (srp_client.py of the crypto tests).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "sim",
                                "iphone", "airplay"))
from pairing import auth, identity_key, pair, verify  # noqa: E402
from rtsp import Channel  # noqa: E402


class Connection(Channel):
    """A control connection to a fresh driver process over its standard input and output."""

    def __init__(self, driver, state, log, code, opts=()):
        args = [driver, state] + ([code] if code else []) + list(opts)
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(log, "ab"), bufsize=0)

        def send(data):
            try:
                self.p.stdin.write(data)
                self.p.stdin.flush()
            except BrokenPipeError:
                pass

        super().__init__(send, lambda: os.read(self.p.stdout.fileno(), 65536))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def main():
    driver, state, key_dir, log = sys.argv[1:5]
    c = None
    accessory_key = None
    for step in sys.argv[5:]:
        f = step.split(":")
        op = f[0]
        if op == "connect":
            if c:
                c.close()
            code = f[1] if len(f) > 1 else ""
            with open(log, "ab") as err:
                out = subprocess.run([driver, state, "key"], stdout=subprocess.PIPE, stderr=err,
                                     text=True, check=True).stdout
            accessory_key = bytes.fromhex(out.strip())
            c = Connection(driver, state, log, code)
            print("connected", flush=True)
        elif op == "info":
            st, body = c.request("GET", "/info")
            frames = ""
            if c.keys:
                frames = " frames=" + ",".join(str(n) for n in c.keys.frames)
                c.keys.frames = []
            print("status %s%s" % (st, frames), flush=True)
        elif op == "pair":
            ident = f[1].encode().decode("unicode_escape").encode("latin-1")
            print(pair(c, accessory_key, ident, identity_key(key_dir, f[2]), f[3]), flush=True)
        elif op == "pairretry":
            ident = f[1].encode()
            print(pair(c, accessory_key, ident, identity_key(key_dir, f[2]), f[3], True), flush=True)
        elif op == "verify":
            ident = f[1].encode().decode("unicode_escape").encode("latin-1")
            print(verify(c, accessory_key, ident, identity_key(key_dir, f[2])), flush=True)
        elif op == "flip":
            c.cseq += 1
            msg = ("GET /info RTSP/1.0\r\nCSeq: %d\r\n\r\n" % c.cseq).encode()
            c.send_raw(c.keys.seal(msg, flip=True) + bytes(64))
            st, _, _ = c.read_message()
            print("closed" if st is None else "answered", flush=True)
        elif op == "auth":
            print(auth(c, f[1]), flush=True)
        elif op == "authbody":
            st, _ = c.request("POST", "/auth-setup", bytes.fromhex(f[1]), "application/octet-stream")
            print("status %s" % st, flush=True)
        elif op == "raw":
            st, body = c.request("POST", f[2], bytes.fromhex(f[1]), "application/pairing+tlv8")
            print(body.hex() if body is not None else "closed", flush=True)
    if c:
        c.close()


if __name__ == "__main__":
    main()
