"""The iPhone's side of AirPlay pairing and of the sealed framing: TLV8, pair-setup (SRP-6a of RFC
5054 from the crypto tests' srp_client), pair-verify, auth-setup with the chip's certificate, and
the ChaCha20-Poly1305 frames of the control and event connections.

Everything here works on a `Channel` (rtsp.py) and raises nothing on a refusal: each step returns
its result text ("paired B=255+129", "verified", "error <state>", ...), as the tests compare them.
"""
import hashlib
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_here, "..", "..", "..", "carplay", "crypto", "tests"))
import srp_client  # noqa: E402

TLV8 = "application/pairing+tlv8"


def hkdf(ikm, salt, info, n=32):
    return HKDF(algorithm=hashes.SHA512(), length=n, salt=salt.encode(),
                info=info.encode()).derive(ikm)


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
    for t, v in tlv_items(b or b""):
        m[t] = m[t] + v if t == last else v
        last = t
    return m


def raw_pub(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def nonce(label):
    return b"\0\0\0\0" + label.encode()


def counter_nonce(n):
    return b"\0\0\0\0" + n.to_bytes(8, "little")


class Keys:
    """One direction pair of a sealed byte stream: frames of at most 16384 bytes, u16
    little-endian length (the additional data), ciphertext, tag; the nonce counts frames."""

    def __init__(self, read_key, write_key):
        self.read_key, self.write_key = read_key, write_key
        self.read_counter = self.write_counter = 0
        self.pending = b""
        self.frames = []  # plaintext lengths of the frames opened, for the tests

    def seal(self, msg, flip=False):
        out = b""
        for i in range(0, max(len(msg), 1), 16384):
            part = msg[i:i + 16384]
            n = len(part).to_bytes(2, "little")
            frame = n + ChaCha20Poly1305(self.write_key).encrypt(
                counter_nonce(self.write_counter), part, n)
            if flip:
                frame = bytes([frame[0] ^ 1]) + frame[1:]
            out += frame
            self.write_counter += 1
        return out

    def open(self, data):
        """The plaintext of every whole frame buffered so far."""
        self.pending += data
        out = b""
        while len(self.pending) >= 2:
            n = int.from_bytes(self.pending[:2], "little")
            if len(self.pending) < n + 18:
                break
            out += ChaCha20Poly1305(self.read_key).decrypt(
                counter_nonce(self.read_counter), self.pending[2:n + 18], self.pending[:2])
            self.frames.append(n)
            self.read_counter += 1
            self.pending = self.pending[n + 18:]
        return out


def identity_key(key_dir, name):
    """Our long-term Ed25519 key of that name, kept in key_dir/<name>.seed (made once)."""
    os.makedirs(key_dir, exist_ok=True)
    path = os.path.join(key_dir, name + ".seed")
    if not os.path.exists(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(32))
    with open(path, "rb") as f:
        return Ed25519PrivateKey.from_private_bytes(f.read())


def pair(c, accessory_key, ident, ltsk, code, retry_m3=False):
    """Pair-setup M1..M6 with the setup code; checks M2 and the M6 signature against the key the
    accessory announced."""
    st, body = c.request("POST", "/pair-setup", tlv((6, b"\x01")), TLV8)
    if st is None:
        return "closed"
    items = tlv_items(body)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    sizes = "+".join(str(len(v)) for t, v in items if t == 3)
    c.log("pair-setup M2: B in items of %s bytes, salt %d bytes" % (sizes, len(m[2])))
    salt, B = m[2], m[3]
    a = int.from_bytes(os.urandom(32), "big")
    A, M1, K, M2, _ = srp_client.client(b"Pair-Setup", code.encode(), salt, B, a)
    st, body = c.request("POST", "/pair-setup", tlv((6, b"\x03"), (3, A), (4, M1)), TLV8)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    if m.get(4) != M2:
        return "bad M2"
    if retry_m3:
        # A second, wrong M3 after the good one: the M5 below is built from the good one's K.
        bad = bytes([M1[0] ^ 1]) + M1[1:]
        st, body = c.request("POST", "/pair-setup", tlv((6, b"\x03"), (3, A), (4, bad)), TLV8)
        if not tlv_map(body).get(7):
            return "wrong M3 accepted"
    key = hkdf(K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info")
    ltpk = raw_pub(ltsk.public_key())
    signed = hkdf(K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info") + \
        ident + ltpk
    sub = tlv((1, ident), (3, ltpk), (10, ltsk.sign(signed)))
    enc = ChaCha20Poly1305(key).encrypt(nonce("PS-Msg05"), sub, None)
    st, body = c.request("POST", "/pair-setup", tlv((6, b"\x05"), (5, enc)), TLV8)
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
    except Exception:  # noqa: BLE001
        return "M6 signature wrong"
    return "paired B=" + sizes


def verify(c, accessory_key, ident, ltsk):
    """Pair-verify; on success the control connection is sealed from the next request on and
    c.shared holds the secret every later key comes from."""
    own = X25519PrivateKey.generate()
    own_pub = raw_pub(own.public_key())
    st, body = c.request("POST", "/pair-verify", tlv((6, b"\x01"), (3, own_pub)), TLV8)
    if st is None:
        return "closed"
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    acc_pub = m[3]
    shared = own.exchange(X25519PublicKey.from_public_bytes(acc_pub))
    key = hkdf(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info")
    sub = tlv_map(ChaCha20Poly1305(key).decrypt(nonce("PV-Msg02"), m[5], None))
    try:
        Ed25519PublicKey.from_public_bytes(accessory_key).verify(sub[10],
                                                                 acc_pub + sub[1] + own_pub)
    except Exception:  # noqa: BLE001
        return "M2 signature wrong"
    sig = ltsk.sign(own_pub + ident + acc_pub)
    enc = ChaCha20Poly1305(key).encrypt(nonce("PV-Msg03"), tlv((1, ident), (10, sig)), None)
    st, body = c.request("POST", "/pair-verify", tlv((6, b"\x03"), (5, enc)), TLV8)
    m = tlv_map(body)
    if m.get(7):
        return "error %d" % m[6][0]
    # Our reading key is the accessory's writing key and the other way round.
    c.keys = Keys(hkdf(shared, "Control-Salt", "Control-Read-Encryption-Key"),
                  hkdf(shared, "Control-Salt", "Control-Write-Encryption-Key"))
    c.shared = shared
    return "verified"


def event_keys(shared):
    """Our keys of the event connection (reading: the accessory's writing key)."""
    return Keys(hkdf(shared, "Events-Salt", "Events-Write-Encryption-Key"),
                hkdf(shared, "Events-Salt", "Events-Read-Encryption-Key"))


def auth(c, digest_name):
    """Auth-setup with a fresh X25519 key; the decrypted signature must verify with the
    certificate's RSA key over the digest of both X25519 keys."""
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
