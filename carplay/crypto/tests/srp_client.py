#!/usr/bin/python3
"""SRP-6a client (RFC 5054: 3072-bit group, g = 5, SHA-512) for the server's tests.

Reads lines "user password salt B a [forms]" (salt, B and the secret a in hexadecimal) and prints
for each "A=<hex> M1=<hex> K=<hex> M2=<hex>": A as 384 bytes, M1 = H(H(N) xor H(g), H(user),
salt, A, B, K) and the M2 = H(A, M1, K) it expects back. forms is a word of two letters: the first
"s" (K from S in its shortest form, the default) or "p" (S padded to 384 bytes), the second "p"
(A padded to 384 bytes in M1 and M2, the default) or "s" (A stripped of leading zeros).
A line "forge user salt B A forms" prints "A=<hex> M1=<hex>" for the given A (hexadecimal) as a client
would compute it that knows no password and assumes S = 0, as it is for A = 0 or A = N (the
word N stands for N as 384 bytes).
"""
import hashlib
import sys

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF", 16)
g = 5
W = 384


def H(*parts):
    h = hashlib.sha512()
    for p in parts:
        h.update(p)
    return h.digest()


def num(b):
    return int.from_bytes(b, "big")


def pad(n):
    return n.to_bytes(W, "big")


def short(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def client(user, password, salt, B_bytes, a, forms="sp"):
    B = num(B_bytes)
    if B % N == 0:
        raise ValueError("B mod N is 0")
    A = pow(g, a, N)
    k = num(H(pad(N), pad(g)))
    u = num(H(pad(A), B_bytes))
    x = num(H(salt, H(user, b":", password)))
    S = pow((B - k * pow(g, x, N)) % N, a + u * x, N)
    K = H(short(S) if forms[0] == "s" else pad(S))
    a_form = pad(A) if forms[1] == "p" else short(A)
    hn, hg = H(pad(N)), H(bytes([g]))
    M1 = H(bytes(p ^ q for p, q in zip(hn, hg)), H(user), salt, a_form, B_bytes, K)
    M2 = H(a_form, M1, K)
    return pad(A), M1, K, M2, S


def forge(user, salt, B_bytes, A_bytes, forms):
    K = H(b"" if forms[0] == "s" else pad(0))
    A = num(A_bytes)
    a_form = pad(A) if forms[1] == "p" else short(A)
    hn, hg = H(pad(N)), H(bytes([g]))
    return H(bytes(p ^ q for p, q in zip(hn, hg)), H(user), salt, a_form, B_bytes, K)


def main():
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "forge":
            A_bytes = pad(N) if f[4] == "N" else bytes.fromhex(f[4])
            M1 = forge(f[1].encode(), bytes.fromhex(f[2]), bytes.fromhex(f[3]), A_bytes, f[5])
            print("A=%s M1=%s" % (A_bytes.hex(), M1.hex()), flush=True)
            continue
        user, password, salt, B_bytes = f[0].encode(), f[1].encode(), bytes.fromhex(f[2]), bytes.fromhex(f[3])
        a = num(bytes.fromhex(f[4]))
        forms = f[5] if len(f) > 5 else "sp"
        A, M1, K, M2, _ = client(user, password, salt, B_bytes, a, forms)
        print("A=%s M1=%s K=%s M2=%s" % (A.hex(), M1.hex(), K.hex(), M2.hex()), flush=True)


if __name__ == "__main__":
    main()
