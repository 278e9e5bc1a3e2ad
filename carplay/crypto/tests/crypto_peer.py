#!/usr/bin/python3
"""The primitives as python3-cryptography (OpenSSL) computes them, for the wrappers' tests.

One request a line, hexadecimal fields, "-" for an empty one; one answer line each:
  hkdf IKM SALT INFO LENGTH   -> HKDF-SHA512 output
  seal KEY NONCE AAD PLAIN    -> ChaCha20-Poly1305 ciphertext and tag
  x25519 SECRET PEER          -> shared secret, or "refused" when OpenSSL refuses an all-zero one
  ladder SECRET PEER          -> X25519 computed here by the Montgomery ladder of RFC 7748
  ed25519 SEED MESSAGE        -> public key and signature
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def field(f):
    return b"" if f == "-" else bytes.fromhex(f)


def ladder(k, u):
    """X25519 as RFC 7748 section 5 writes it."""
    p = 2**255 - 19
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    k = int.from_bytes(k, "little")
    x1 = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        kt = (k >> t) & 1
        swap ^= kt
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = kt
        A = (x2 + z2) % p
        AA = A * A % p
        B = (x2 - z2) % p
        BB = B * B % p
        E = (AA - BB) % p
        C = (x3 + z3) % p
        D = (x3 - z3) % p
        DA = D * A % p
        CB = C * B % p
        x3 = (DA + CB) ** 2 % p
        z3 = x1 * (DA - CB) ** 2 % p
        x2 = AA * BB % p
        z2 = E * (AA + 121665 * E) % p
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, p - 2, p) % p).to_bytes(32, "little")


def answer(f):
    op = f[0]
    if op == "hkdf":
        salt = field(f[2])
        kdf = HKDF(algorithm=hashes.SHA512(), length=int(f[4]), salt=salt or None, info=field(f[3]))
        return kdf.derive(field(f[1])).hex()
    if op == "seal":
        return ChaCha20Poly1305(field(f[1])).encrypt(field(f[2]), field(f[4]), field(f[3])).hex()
    if op == "x25519":
        own = X25519PrivateKey.from_private_bytes(field(f[1]))
        try:
            return own.exchange(X25519PublicKey.from_public_bytes(field(f[2]))).hex()
        except ValueError:
            return "refused"
    if op == "ladder":
        return ladder(field(f[1]), field(f[2])).hex()
    if op == "ed25519":
        key = Ed25519PrivateKey.from_private_bytes(field(f[1]))
        pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return pub.hex() + " " + key.sign(field(f[2])).hex()
    raise ValueError("unknown request " + op)


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()), flush=True)
