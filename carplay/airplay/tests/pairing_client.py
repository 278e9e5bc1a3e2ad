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

SRP-6a is RFC 5054's (srp_client.py of the crypto tests); the sub-messages, keys, labels and
signatures follow the accessory's documented pairing protocol, written apart from its code.
"""
import hashlib
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "crypto",
                                "tests"))
import srp_client  # noqa: E402


def hkdf(ikm, salt, info, n=32):
    return HKDF(algorithm=hashes.SHA512(), length=n, salt=salt.encode(), info=info.encode()).derive(ikm)


def tlv(*items):
    out = b""
    for t, v in items:
        if not v:
            out += bytes([t, 0])
        while v:
            out += bytes([t, min(len(v), 255)]) + v[:255]
            v = v[255:]
    return out


def tlv_items(b):
    items, i = [], 0
    while i + 2 <= len(b) and i + 2 + b[i + 1] <= len(b):
        items.append((b[i], b[i + 2:i + 2 + b[i + 1]]))
        i += 2 + b[i + 1]
    return items


def tlv_map(b):
    m, last = {}, None
    for t, v in tlv_items(b):
        m[t] = m[t] + v if t == last else v
        last = t
    return m


def raw_pub(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def nonce(label):
    return b"\0\0\0\0" + label.encode()


class Connection:
    def __init__(self, driver, state, log, code, opts=()):
        args = [driver, state] + ([code] if code else []) + list(opts)
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(log, "ab"), bufsize=0)
        self.cseq = 0
        self.keys = None  # (read key, write key, read counter, write counter) once sealed
        self.buf = b""

    def send_raw(self, data):
        try:
            self.p.stdin.write(data)
            self.p.stdin.flush()
        except BrokenPipeError:
            pass

    def read_some(self):
        return self.p.stdout.read1(65536) if hasattr(self.p.stdout, "read1") else os.read(
            self.p.stdout.fileno(), 65536)

    def plain_bytes(self):
        """More answer bytes, opened when sealed; b"" when the accessory closed."""
        data = self.read_some()
        if not data or not self.keys:
            return data
        self.sealed_in = getattr(self, "sealed_in", b"") + data
        out = b""
        while len(self.sealed_in) >= 2:
            n = int.from_bytes(self.sealed_in[:2], "little")
            if len(self.sealed_in) < n + 18:
                break
            rk, wk, rc, wc = self.keys
            aead = ChaCha20Poly1305(rk)
            out += aead.decrypt(b"\0\0\0\0" + rc.to_bytes(8, "little"), self.sealed_in[2:n + 18],
                                self.sealed_in[:2])
            self.frames.append(n)
            self.keys = (rk, wk, rc + 1, wc)
            self.sealed_in = self.sealed_in[n + 18:]
        return out if out else self.plain_bytes()

    def request(self, method, url, body=b"", ctype=None):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        if ctype:
            head += "Content-Type: %s\r\n" % ctype
        head += "Content-Length: %d\r\n\r\n" % len(body)
        msg = head.encode() + body
        if self.keys:
            msg = self.seal(msg)
        self.send_raw(msg)
        return self.answer()

    def seal(self, msg, flip=False):
        rk, wk, rc, wc = self.keys
        out = b""
        for i in range(0, max(len(msg), 1), 16384):
            part = msg[i:i + 16384]
            n = len(part).to_bytes(2, "little")
            out_frame = n + ChaCha20Poly1305(wk).encrypt(b"\0\0\0\0" + wc.to_bytes(8, "little"),
                                                         part, n)
            if flip:
                out_frame = bytes([out_frame[0] ^ 1]) + out_frame[1:]
            out += out_frame
            wc += 1
        self.keys = (rk, wk, rc, wc)
        return out

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            more = self.plain_bytes()
            if not more:
                return None, None
            self.buf += more
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(rest) < length:
            more = self.plain_bytes()
            if not more:
                return None, None
            rest += more
        self.buf = rest[length:]
        return status, rest[:length]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def identity_key(key_dir, name):
    path = os.path.join(key_dir, name + ".seed")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(os.urandom(32))
    with open(path, "rb") as f:
        return Ed25519PrivateKey.from_private_bytes(f.read())


def pair(c, accessory_key, ident, ltsk, code, retry_m3=False):
    tlv8 = "application/pairing+tlv8"
    st, body = c.request("POST", "/pair-setup", tlv((6, b"\x01")), tlv8)
    items = tlv_items(body)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    sizes = "+".join(str(len(v)) for t, v in items if t == 3)
    salt, B = m[2], m[3]
    a = int.from_bytes(os.urandom(32), "big")
    A, M1, K, M2, _ = srp_client.client(b"Pair-Setup", code.encode(), salt, B, a)
    st, body = c.request("POST", "/pair-setup", tlv((6, b"\x03"), (3, A), (4, M1)), tlv8)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    if m.get(4) != M2:
        return "bad M2"
    if retry_m3:
        # A second, wrong M3 after the good one: the M5 below is built from the good one's K.
        bad = bytes([M1[0] ^ 1]) + M1[1:]
        st, body = c.request("POST", "/pair-setup", tlv((6, b"\x03"), (3, A), (4, bad)), tlv8)
        if not tlv_map(body).get(7):
            return "wrong M3 accepted"
    key = hkdf(K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info")
    ltpk = raw_pub(ltsk.public_key())
    signed = hkdf(K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info") + \
        ident + ltpk
    sub = tlv((1, ident), (3, ltpk), (10, ltsk.sign(signed)))
    enc = ChaCha20Poly1305(key).encrypt(nonce("PS-Msg05"), sub, None)
    st, body = c.request("POST", "/pair-setup", tlv((6, b"\x05"), (5, enc)), tlv8)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    sub = tlv_map(ChaCha20Poly1305(key).decrypt(nonce("PS-Msg06"), m[5], None))
    if sub[3] != accessory_key:
        return "M6 carries another key"
    signed = hkdf(K, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info") + \
        sub[1] + sub[3]
    try:
        Ed25519PublicKey.from_public_bytes(accessory_key).verify(sub[10], signed)
    except Exception:
        return "M6 signature wrong"
    return "paired B=" + sizes


def verify(c, accessory_key, ident, ltsk):
    tlv8 = "application/pairing+tlv8"
    own = X25519PrivateKey.generate()
    own_pub = raw_pub(own.public_key())
    st, body = c.request("POST", "/pair-verify", tlv((6, b"\x01"), (3, own_pub)), tlv8)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    acc_pub = m[3]
    shared = own.exchange(X25519PublicKey.from_public_bytes(acc_pub))
    key = hkdf(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info")
    sub = tlv_map(ChaCha20Poly1305(key).decrypt(nonce("PV-Msg02"), m[5], None))
    try:
        Ed25519PublicKey.from_public_bytes(accessory_key).verify(sub[10], acc_pub + sub[1] + own_pub)
    except Exception:
        return "M2 signature wrong"
    sig = ltsk.sign(own_pub + ident + acc_pub)
    enc = ChaCha20Poly1305(key).encrypt(nonce("PV-Msg03"), tlv((1, ident), (10, sig)), None)
    st, body = c.request("POST", "/pair-verify", tlv((6, b"\x03"), (5, enc)), tlv8)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    # Our reading key is the accessory's writing key and the other way round.
    c.keys = (hkdf(shared, "Control-Salt", "Control-Read-Encryption-Key"),
              hkdf(shared, "Control-Salt", "Control-Write-Encryption-Key"), 0, 0)
    c.frames = []
    return "verified"


def auth(c, digest_name):
    own = X25519PrivateKey.generate()
    own_pub = raw_pub(own.public_key())
    st, body = c.request("POST", "/auth-setup", b"\x01" + own_pub, "application/octet-stream")
    if st != 200:
        return "status %s" % st
    acc_pub = body[:32]
    n = int.from_bytes(body[32:36], "big")
    cert = body[36:36 + n]
    m = int.from_bytes(body[36 + n:40 + n], "big")
    enc = body[40 + n:40 + n + m]
    shared = own.exchange(X25519PublicKey.from_public_bytes(acc_pub))
    key = hashlib.sha1(b"AES-KEY" + shared).digest()[:16]
    iv = hashlib.sha1(b"AES-IV" + shared).digest()[:16]
    dec = Cipher(algorithms.AES(key), modes.CTR(iv)).decryptor()
    sig = dec.update(enc) + dec.finalize()
    algo = hashes.SHA1() if digest_name == "sha1" else hashes.SHA256()
    digest = (hashlib.sha1 if digest_name == "sha1" else hashlib.sha256)(acc_pub + own_pub).digest()
    try:
        x509.load_der_x509_certificate(cert).public_key().verify(
            sig, digest, padding.PKCS1v15(), utils.Prehashed(algo))
    except Exception as e:  # noqa: BLE001
        return "signature wrong (%s)" % type(e).__name__
    return "auth ok cert=%d" % len(cert)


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
                frames = " frames=" + ",".join(str(n) for n in c.frames)
                c.frames = []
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
            c.send_raw(c.seal(msg, flip=True) + bytes(64))
            st, _ = c.answer()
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
