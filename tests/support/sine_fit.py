#!/usr/bin/env python3
"""Least-squares sine fit of raw 16-bit little-endian PCM (standard library only).

usage: sine_fit.py FILE RATE CHANNELS [--freq HZ] [--skip S] [--length S]

Fits A cos(wt) + B sin(wt) + C to each channel of the window (four-parameter fit, Gauss-Newton
on the frequency, starting from --freq) and prints one line per channel:
  channel=N freq=HZ level_db=DB thdn_db=DB
level_db is the fitted amplitude against full scale (32768); thdn_db is the power of everything
the sine does not explain (harmonics and noise) against the sine's power.
"""
import argparse
import array
import math
import sys


def solve(m, v):
    n = len(v)
    a = [row[:] + [v[i]] for i, row in enumerate(m)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        if a[c][c] == 0:
            raise ValueError('singular')
        for r in range(n):
            if r != c:
                f = a[r][c] / a[c][c]
                for k in range(c, n + 1):
                    a[r][k] -= f * a[c][k]
    return [a[i][n] / a[i][i] for i in range(n)]


def fit(x, rate, freq):
    n = len(x)
    t = [i / rate for i in range(n)]
    w = 2 * math.pi * freq
    a = b = c = 0.0
    for iteration in range(8):
        cols_w = iteration > 0
        size = 4 if cols_w else 3
        m = [[0.0] * size for _ in range(size)]
        v = [0.0] * size
        for ti, xi in zip(t, x):
            co, si = math.cos(w * ti), math.sin(w * ti)
            row = [co, si, 1.0]
            if cols_w:
                row.append(ti * (b * co - a * si))
                xi = xi - (a * co + b * si + c)
            for i in range(size):
                ri = row[i]
                v[i] += ri * xi
                mi = m[i]
                for k in range(i, size):
                    mi[k] += ri * row[k]
        for i in range(size):
            for k in range(i):
                m[i][k] = m[k][i]
        d = solve(m, v)
        if not cols_w:
            a, b, c = d
            continue
        a += d[0]
        b += d[1]
        c += d[2]
        w += d[3]
        if abs(d[3]) < 1e-9 * w:
            break
    resid = 0.0
    for ti, xi in zip(t, x):
        e = xi - (a * math.cos(w * ti) + b * math.sin(w * ti) + c)
        resid += e * e
    amplitude = math.hypot(a, b)
    signal = amplitude * amplitude / 2 * n
    thdn = 10 * math.log10(max(resid, 1e-30) / signal)
    return w / (2 * math.pi), 20 * math.log10(amplitude / 32768.0), thdn


def main():
    p = argparse.ArgumentParser()
    p.add_argument('file')
    p.add_argument('rate', type=float)
    p.add_argument('channels', type=int)
    p.add_argument('--freq', type=float, default=1000.0)
    p.add_argument('--skip', type=float, default=0.5)
    p.add_argument('--length', type=float, default=0.25)
    o = p.parse_args()
    data = array.array('h')
    with open(o.file, 'rb') as f:
        raw = f.read()
    data.frombytes(raw[:len(raw) // 2 * 2])
    if sys.byteorder != 'little':
        data.byteswap()
    first = int(o.skip * o.rate)
    count = int(o.length * o.rate)
    frames = len(data) // o.channels
    if first + count > frames:
        print('too short: %d frames' % frames, file=sys.stderr)
        return 1
    for ch in range(o.channels):
        x = [float(data[(first + i) * o.channels + ch]) for i in range(count)]
        freq, level, thdn = fit(x, o.rate, o.freq)
        print('channel=%d freq=%.5f level_db=%.4f thdn_db=%.2f' % (ch, freq, level, thdn))
    return 0


if __name__ == '__main__':
    sys.exit(main())
