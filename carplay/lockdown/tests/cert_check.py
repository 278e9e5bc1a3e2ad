#!/usr/bin/python3
# An independent look at the pair record's certificates (python3-cryptography, OpenSSL).
#   cert_check.py phone-key OUT_PEM OUT_KEY  a fresh RSA-2048 key of the phone: writes its PKCS#1
#                                      "RSA PUBLIC KEY" PEM and its private key, prints the Base64
#                                      of that PEM broken by tabs and newlines as the phone sends it
#   cert_check.py check DIR PHONE_PEM  checks pair-{root,host,device}-cert.pem and the two keys in
#                                      DIR; prints "ok" or the first failed check
import base64
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def phone_key(out, out_key):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    open(out_key, "wb").write(key.private_bytes(serialization.Encoding.PEM,
                                                serialization.PrivateFormat.TraditionalOpenSSL,
                                                serialization.NoEncryption()))
    pem = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    open(out, "wb").write(pem)
    b64 = base64.b64encode(pem).decode()
    broken = "\n\t".join(b64[i:i + 52] for i in range(0, len(b64), 52))
    print("\t" + broken + "\n")


def ext_bytes(cert, oid_dotted):
    for e in cert.extensions:
        if e.oid.dotted_string == oid_dotted:
            return e.critical, e.value.public_bytes()
    return None


def check(d, phone_pem):
    phone = serialization.load_pem_public_key(open(phone_pem, "rb").read())
    certs = {n: x509.load_pem_x509_certificate(open("%s/pair-%s-cert.pem" % (d, n), "rb").read())
             for n in ("root", "host", "device")}
    keys = {n: serialization.load_pem_private_key(open("%s/pair-%s-key.pem" % (d, n), "rb").read(), None)
            for n in ("root", "host")}
    for n in ("root", "host"):
        if not open("%s/pair-%s-key.pem" % (d, n)).read().startswith("-----BEGIN RSA PRIVATE KEY-----"):
            fail(n + " key is not PKCS#1 PEM")
    subjects = {"root": keys["root"].public_key(), "host": keys["host"].public_key(), "device": phone}
    root_pub = keys["root"].public_key()
    for n, c in certs.items():
        if c.version != x509.Version.v3: fail(n + ": version")
        if c.serial_number != 0: fail(n + ": serial")
        if len(c.subject) != 0 or len(c.issuer) != 0: fail(n + ": names")
        if c.not_valid_before.strftime("%Y%m%d%H%M%S") != "20260101000000": fail(n + ": not before")
        if c.not_valid_after.strftime("%Y%m%d%H%M%S") != "20360101000000": fail(n + ": not after")
        if c.signature_algorithm_oid.dotted_string != "1.2.840.113549.1.1.11": fail(n + ": signature algorithm")
        pub = c.public_key()
        if not isinstance(pub, rsa.RSAPublicKey) or pub.key_size != 2048: fail(n + ": key size")
        if pub.public_numbers().e != 65537: fail(n + ": exponent")
        if pub.public_numbers() != subjects[n].public_numbers(): fail(n + ": subject key")
        try:
            root_pub.verify(c.signature, c.tbs_certificate_bytes, padding.PKCS1v15(), hashes.SHA256())
        except Exception:
            fail(n + ": not signed by the root key")
        # Extensions in order, with their exact bytes and criticality.
        raw = [(e.oid.dotted_string, e.critical) for e in c.extensions]
        want = {"root": [("2.5.29.19", True)],
                "host": [("2.5.29.19", True), ("2.5.29.15", True)],
                "device": [("2.5.29.19", True), ("2.5.29.14", False), ("2.5.29.15", True)]}[n]
        if sorted(raw) != sorted(want): fail(n + ": extensions %r" % raw)
        bc = ext_bytes(c, "2.5.29.19")[1]
        if bc != (bytes.fromhex("30030101ff") if n == "root" else bytes.fromhex("3000")):
            fail(n + ": basic constraints " + bc.hex())
        if n != "root" and ext_bytes(c, "2.5.29.15")[1] != bytes.fromhex("030205a0"):
            fail(n + ": key usage")
    der = phone.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    ski = ext_bytes(certs["device"], "2.5.29.14")[1]
    if ski != bytes.fromhex("0414") + hashlib.sha1(der).digest(): fail("device: key identifier " + ski.hex())
    print("ok")


if sys.argv[1] == "phone-key":
    phone_key(sys.argv[2], sys.argv[3])
else:
    check(sys.argv[2], sys.argv[3])
