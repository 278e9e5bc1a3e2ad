#!/usr/bin/python3
"""The iPhone reading the accessory's /info, for the accessory's tests.

info_client.py DRIVER STATE_DIR LOG STEP...

DRIVER serves one control connection over its standard input and output (pairing_client.py's
Connection); every "connect" step starts it anew. The answer is read with plistlib. Each step that
asks prints one line; the file steps print nothing.

  connect[:OPTION,...]     -> "connected" (the options go to the driver, e.g. --no-audio)
  file:PATH:HEX            writes the bytes (folders made)
  rm:PATH                  removes the file
  png:PATH:W:H[:PAD]       writes an RGBA PNG of W x H made here with zlib (PAD zero bytes after)
  logo:PATH:W:H:STRIDE:X0:Y0:X1:Y1[:CUT]
                           writes a car logo (RGB565): light colours, and dark ones in the ellipse
                           inside the box X0..X1, Y0..Y1 (none when X0 is -1); CUT bytes less
  keys                     -> "keys K1,K2,..." (the top level in order)
  features                 -> "features 0x..." (and " negative" when it came back below 0)
  audio                    -> "latencies T[/AUDIOTYPE],... formats T/AUDIOTYPE/OUT[/IN],..."
                              ("none" for a list that is missing)
  display                  -> "display K=V,..." (viewAreas and safeArea flattened in order)
  hid                      -> "hid ID/NAME/PRODUCT/VENDOR/COUNTRY/DISPLAY/DESCRIPTORHEX,..."
  label                    -> "label HEX" (the label's UTF-8 bytes) or "label none"
  icon                     -> "icon WxH N bytes visible=V prerendered=P" or "icon none"
  same:PATH                -> "same" when the icon's bytes are the file's, else "differs"
  save:PATH                -> "saved N" (the icon's bytes written to PATH)
  pngfacts                 -> "png N ihdr WxH depth D type T idat N filters F,... crc ok|bad
                              adler ok|bad chunks IHDR,IDAT,IEND"
  model:disc               -> "pixels match" when the icon is the drawn disc computed here, else
                              the first difference
  model:PATH               -> the same for the round logo of the car logo file PATH, computed here
                              from the circle, the 4 x 4 samples and the means in exact fractions
  pixel:ROW:COL            -> "pixel ROW,COL R,G,B,A"
"""
import math
import os
import plistlib
import struct
import sys
import zlib
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pairing_client import Connection  # noqa: E402


def info(c):
    st, body = c.request("GET", "/info")
    if st != 200:
        raise SystemExit("status %s" % st)
    return plistlib.loads(body)


def make_png(w, h):
    raw = b""
    for y in range(h):
        raw += b"\0" + bytes((x * 7 + y * 3) & 255 for x in range(w * 4))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def make_logo(w, h, stride, x0, y0, x1, y1):
    out = bytearray(struct.pack("<HHI", w, h, stride))
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    rx, ry = max((x1 - x0) / 2, 0.5), max((y1 - y0) / 2, 0.5)
    for y in range(h):
        row = bytearray(max(stride, 2 * w))
        for x in range(w):
            inside = x0 >= 0 and x0 <= x <= x1 and y0 <= y <= y1 and \
                ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0 and (x + y) % 11 != 0
            # The box's corners are ink, so the box is exactly the one given.
            if inside or (x0 >= 0 and (x, y) in ((x0, y0), (x1, y1))):
                # Dark: ((r + g) * 3 + b) * 8 <= 479
                r, g = (x * 3 + y) % 8, (x + 2 * y) % 9
                b = min((x * y) % 21, 59 - 3 * (r + g))
            else:
                r, g, b = 10 + (x % 22), 25 + (y % 39), (x + y) % 32
            struct.pack_into("<H", row, 2 * x, r << 11 | g << 5 | b)
        out += row[:stride]
    return bytes(out)


def rgb(v):
    return (v >> 11) * 255 // 31, ((v >> 5) & 63) * 255 // 63, (v & 31) * 255 // 31


def model_logo(data):
    w, h, stride = struct.unpack_from("<HHI", data)

    def px(x, y):
        return struct.unpack_from("<H", data, 8 + y * stride + 2 * x)[0]
    xs, ys = [], []
    for y in range(h):
        for x in range(w):
            v = px(x, y)
            if ((v >> 11) + ((v >> 5) & 63)) * 3 + (v & 31) <= 59:
                xs.append(x)
                ys.append(y)
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    n = Fraction(max(x1 - x0, y1 - y0) + 1, 2)
    cx, cy = Fraction(x0 + x1 + 1, 2), Fraction(y0 + y1 + 1, 2)
    q = 2 * n / 120
    # Per icon column i and sample b: the source column and (x - Cx)^2; the same for rows.
    col = [[(cx - n) + q * (i + Fraction(2 * b + 1, 8)) for b in range(4)] for i in range(120)]
    row = [[(cy - n) + q * (j + Fraction(2 * a + 1, 8)) for a in range(4)] for j in range(120)]
    clamp = lambda v, top: min(max(math.trunc(v), 0), top - 1)  # noqa: E731
    colx = [[(clamp(x, w), (x - cx) ** 2) for x in c] for c in col]
    rowy = [[(clamp(y, h), (y - cy) ** 2) for y in r] for r in row]
    nn = n * n
    out = []
    for j in range(120):
        for i in range(120):
            m, sr, sg, sb = 0, 0, 0, 0
            for sy, dy in rowy[j]:
                for sx, dx in colx[i]:
                    if dx + dy <= nn:
                        r, g, b = rgb(px(sx, sy))
                        sr, sg, sb, m = sr + r, sg + g, sb + b, m + 1
            out.append((sr // m, sg // m, sb // m, m * 255 // 16) if m else (0, 0, 0, 0))
    return out


def model_disc():
    out = []
    for j in range(120):
        for i in range(120):
            d = math.hypot(i - 59.5, j - 59.5)
            c = 200 if d > 54 else 32
            a = 255 if d < 58.5 else (0 if d > 59.5 else int((59.5 - d) * 255))
            out.append((c, c, c, a))
    return out


def chunks(png):
    at, out = 8, []
    while at + 8 <= len(png):
        n = struct.unpack_from(">I", png, at)[0]
        t = png[at + 4:at + 8]
        d = png[at + 8:at + 8 + n]
        crc = struct.unpack_from(">I", png, at + 8 + n)[0]
        out.append((t.decode("latin-1"), d, crc == zlib.crc32(t + d)))
        at += 12 + n
    return out


def pixels(png):
    raw = zlib.decompress(b"".join(d for t, d, _ in chunks(png) if t == "IDAT"))
    w = struct.unpack_from(">I", png, 16)[0]
    line = 1 + 4 * w
    return [tuple(raw[r * line + 1 + 4 * x:r * line + 5 + 4 * x]) for r in range(len(raw) // line)
            for x in range(w)]


def icon_bytes(c):
    icons = info(c).get("oemIcons")
    return icons[0]["imageData"] if icons else None


def main():
    driver, state, log = sys.argv[1:4]
    c = None
    for step in sys.argv[4:]:
        f = step.split(":")
        op = f[0]
        if op == "connect":
            if c:
                c.close()
            opts = f[1].split(",") if len(f) > 1 and f[1] else []
            c = Connection(driver, state, log, "", opts)
            print("connected", flush=True)
        elif op in ("file", "png", "logo"):
            os.makedirs(os.path.dirname(f[1]), exist_ok=True)
            if op == "file":
                data = bytes.fromhex(f[2])
            elif op == "png":
                data = make_png(int(f[2]), int(f[3])) + bytes(int(f[4]) if len(f) > 4 else 0)
            else:
                data = make_logo(*[int(v) for v in f[2:9]])
                if len(f) > 9:
                    data = data[:len(data) - int(f[9])]
            with open(f[1], "wb") as out:
                out.write(data)
        elif op == "rm":
            if os.path.exists(f[1]):
                os.unlink(f[1])
        elif op == "keys":
            print("keys " + ",".join(info(c).keys()), flush=True)
        elif op == "features":
            v = info(c)["features"]
            print("features %s%s" % (hex(v & (2 ** 64 - 1)), " negative" if v < 0 else ""),
                  flush=True)
        elif op == "audio":
            d = info(c)
            lat = d.get("audioLatencies")
            fmt = d.get("audioFormats")
            lat_t = "none" if lat is None else ",".join(
                "%d%s%s" % (e["type"], "/" + e["audioType"] if "audioType" in e else "",
                            "" if (e["inputLatencyMicros"], e["outputLatencyMicros"]) == (0, 0)
                            else "/latency") for e in lat)
            fmt_t = "none" if fmt is None else ",".join(
                "%d/%s/%s%s" % (e["type"], e["audioType"], hex(e["audioOutputFormats"]),
                                "/" + hex(e["audioInputFormats"]) if "audioInputFormats" in e
                                else "") for e in fmt)
            print("latencies %s formats %s" % (lat_t, fmt_t), flush=True)
        elif op == "display":
            (disp,) = info(c)["displays"]
            items = []
            for k, v in disp.items():
                if k == "viewAreas":
                    (area,) = v
                    for ak, av in area.items():
                        if ak == "safeArea":
                            items += ["safeArea." + sk + "=" + str(sv) for sk, sv in av.items()]
                        else:
                            items.append("viewArea." + ak + "=" + str(av))
                else:
                    items.append(k + "=" + str(v))
            print("display " + ",".join(items), flush=True)
        elif op == "hid":
            print("hid " + ",".join(
                "%s/%s/%d/%d/%d/%s/%s" % (e["uuid"], e["name"], e["hidProductID"],
                                          e["hidVendorID"], e["hidCountryCode"], e["displayUUID"],
                                          e["hidDescriptor"].hex())
                for e in info(c)["hidDevices"]), flush=True)
        elif op == "label":
            v = info(c).get("oemIconLabel")
            print("label " + ("none" if v is None else v.encode().hex()), flush=True)
        elif op == "icon":
            d = info(c)
            if "oemIcons" not in d:
                print("icon none", flush=True)
                continue
            (e,) = d["oemIcons"]
            print("icon %dx%d %d bytes visible=%s prerendered=%s" % (
                e["widthPixels"], e["heightPixels"], len(e["imageData"]), d["oemIconVisible"],
                e["prerendered"]), flush=True)
        elif op == "same":
            with open(f[1], "rb") as fin:
                print("same" if icon_bytes(c) == fin.read() else "differs", flush=True)
        elif op == "save":
            data = icon_bytes(c)
            with open(f[1], "wb") as out:
                out.write(data)
            print("saved %d" % len(data), flush=True)
        elif op == "pngfacts":
            png = icon_bytes(c)
            ch = chunks(png)
            ihdr = ch[0][1]
            w, h, depth, ctype = struct.unpack_from(">IIBB", ihdr)
            idat = b"".join(d for t, d, _ in ch if t == "IDAT")
            raw = zlib.decompress(idat)
            filters = sorted({raw[r * (1 + 4 * w)] for r in range(h)})
            adler = struct.unpack_from(">I", idat, len(idat) - 4)[0] == zlib.adler32(raw)
            print("png %d ihdr %dx%d depth %d type %d idat %d filters %s crc %s adler %s chunks %s"
                  % (len(png), w, h, depth, ctype, len(raw), ",".join(map(str, filters)),
                     "ok" if all(ok for _, _, ok in ch) else "bad", "ok" if adler else "bad",
                     ",".join(t for t, _, _ in ch)), flush=True)
        elif op == "model":
            got = pixels(icon_bytes(c))
            if f[1] == "disc":
                want = model_disc()
            else:
                with open(f[1], "rb") as fin:
                    want = model_logo(fin.read())
            bad = [k for k in range(len(want)) if k >= len(got) or got[k] != want[k]]
            if not bad and len(got) == len(want):
                print("pixels match", flush=True)
            else:
                k = bad[0] if bad else len(want)
                print("pixel %d,%d got %s want %s (%d differ)" % (
                    k // 120, k % 120, got[k] if k < len(got) else None,
                    want[k] if k < len(want) else None, len(bad)), flush=True)
        elif op == "pixel":
            r, col = int(f[1]), int(f[2])
            png = icon_bytes(c)
            w = struct.unpack_from(">I", png, 16)[0]
            print("pixel %d,%d %s" % (r, col, ",".join(map(str, pixels(png)[r * w + col]))),
                  flush=True)
    if c:
        c.close()


if __name__ == "__main__":
    main()
