#!/usr/bin/env python3
"""Test equipment of bench/presenter_ffmpeg.sh: writes an Annex-B stream into the presenter's
video FIFO the way the session runner does (the parameter sets as one unit, each picture followed
by the access unit delimiter 00 00 00 01 09 F0), one unit per write, paced at a picture rate, and
keeps the session state file fresh for the whole run. When everything is written and the display
stand-in has shown what it will show, it reads the presenter's threads' processor time
(/proc/PID/task/*/schedstat; the decoding thread is the one found waiting for the FIFO)
and the stand-in's own record, prints one line of figures and closes
the FIFO.

usage: au_feed.py STREAM FIFO RATE PID STATE_FILE SCREEN_DIR
"""
import os
import sys
import time

AUD = b"\x00\x00\x00\x01\x09\xf0"
# i386 system calls that wait for a descriptor: read, poll, select, pselect6, ppoll.
# Pictures written before the steady state is measured.
SETTLED = 45
WAITS_FOR_INPUT = {"3", "168", "142", "308", "309"}


def units(data):
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    nals = []
    for k, s in enumerate(starts):
        begin = s - 4 if s >= 4 and data[s - 4] == 0 else s - 3
        end = len(data) if k + 1 == len(starts) else (starts[k + 1] - 4 if data[starts[k + 1] - 4] == 0 else starts[k + 1] - 3)
        nals.append((data[s] & 0x1F, data[begin:end]))
    out, config, frame = [], b"", b""
    for t, n in nals:
        if t in (7, 8):
            if frame:
                out.append((False, frame))
                frame = b""
            config += n
        elif t in (1, 5):
            first = len(n) > 5 and (n[n.index(b"\x00\x00\x01") + 4] & 0x80)
            if first and frame:
                out.append((False, frame))
                frame = b""
            if config:
                out.append((True, config))
                config = b""
            frame += n
    if frame:
        out.append((False, frame))
    return out


def lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def sample_readers(pid, counts):
    """Counts, per thread, the samples that found it waiting for a descriptor: the decoding thread
    waits for the FIFO between pictures, the uploader and the stand-in's threads on conditions."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                nr = f.read().split()[0]
        except (OSError, IndexError):
            continue
        if nr in WAITS_FOR_INPUT:
            counts[int(tid)] = counts.get(int(tid), 0) + 1


def thread_ns(pid):
    ns = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return ns
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns[int(tid)] = int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return ns


def standin(screen):
    try:
        words = open(os.path.join(screen, "standin.cpu")).read().split()
        return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    except (OSError, ValueError, IndexError):
        return {}


def refresh(state):
    tmp = state + ".tmp"
    with open(tmp, "w") as f:
        f.write("state=running\n")
    os.replace(tmp, state)


def main():
    stream, fifo, rate, pid, state, screen = sys.argv[1:7]
    frames = os.path.join(screen, "frames.txt")
    rate, pid = float(rate), int(pid)
    us = units(open(stream, "rb").read())
    fd = os.open(fifo, os.O_WRONLY)
    t0 = time.monotonic()
    next_state = t0
    k = 0
    readers = {}
    start = (0, {}, 0)
    for config, u in us:
        now = time.monotonic()
        if now >= next_state:
            refresh(state)
            next_state = now + 1.0
        if not config:
            due = t0 + k / rate
            if due > now:
                time.sleep(max(0.0, due - now - 0.005))
                sample_readers(pid, readers)
                due_left = due - time.monotonic()
                if due_left > 0:
                    time.sleep(due_left)
            k += 1
            u = u + AUD
            if k == SETTLED:  # start-up is over: the steady state is measured from here
                start = (lines(frames), thread_ns(pid), standin(screen).get("cpu_us", 0))
        view = memoryview(u)
        while view:
            view = view[os.write(fd, view):]
    # Wait until the stand-in has shown what it will show (no new picture for 0.5 s).
    seen, since = lines(frames), time.monotonic()
    while time.monotonic() - since < 0.5:
        time.sleep(0.05)
        refresh(state)
        n = lines(frames)
        if n != seen:
            seen, since = n, time.monotonic()
    ns = thread_ns(pid)
    rec = standin(screen)
    shown0, ns0, standin0 = start
    uploader, png = rec.get("caller_tid", 0), rec.get("png_tid", 0)
    reader = max(readers, key=readers.get) if readers else 0
    sys.stderr.write("threads (ns): %r, waiting for input: %r\n" % (ns, readers))
    def since_start(t):
        return ns.get(t, 0) - ns0.get(t, 0)
    print("shown %d decode_ns %d uploader_ns %d png_ns %d process_ns %d standin_ns %d" % (
        seen - shown0, since_start(reader), since_start(uploader), since_start(png),
        sum(since_start(t) for t in ns), (rec.get("cpu_us", 0) - standin0) * 1000))
    sys.stdout.flush()
    os.close(fd)


if __name__ == "__main__":
    main()
