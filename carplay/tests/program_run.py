#!/usr/bin/python3
"""vyn_carplay against the simulated iPhone over its NCM link (tap0), inside the test's sandbox:
the iPhone's USB, lockdown and iAP2 side (vyn_sim_iphone) and its AirPlay side with the screen
(sim/iphone/airplay/client.py with screen.py).

usage: program_run.py OUT_DIR SIM_IPHONE PROGRAM STREAM SCENARIO
  video          --stop-after video --seconds 2 with a FIFO reader that reads, and the iPhone's
                 sound (3 s of a 1 kHz media tone at 44.1 kHz, the car's microphone asked for):
                 the program ends by itself once the screen stream ran 2 s; the main output's
                 WAV (the A2I stand-in's) fitted as a sine ("media_fit", sine_fit.py's lines)
                 and what the iPhone's side sent and received ("audio")
  stops:N        N sessions in a row, each ended while the screen stream runs and the FIFO's
                 reader has stopped reading (the FIFO full): SIGTERM to the program in the even
                 ones, the iPhone unplugged in the odd ones; the time from the signal to the exit
Logs in OUT_DIR (program-<n>.log, iphone-<n>.log, the client's in OUT_DIR/sim/iphone); prints one
JSON object: {"runs": [{"status", "seconds", "how", "phone_status", "error"?}, ...], "error"?};
"phone_status" is the simulated iPhone's exit status once SIGTERM ended it after the session.
"""
import fcntl
import json
import os
import select
import signal
import struct
import sys
import termios
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "sim", "iphone", "airplay"))
import client  # noqa: E402
from tap_link import (  # noqa: E402
    Link, VIDEO_FIFO, fresh_fifo, report, runner_dirs, start_file_ready, until)

out_dir, sim_iphone, program, stream, scenario = sys.argv[1:6]
env, sim_dir, home = runner_dirs(out_dir)
fifo = VIDEO_FIFO
start_path = os.path.join(home, "carplay-start.txt")
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
result = {"runs": []}
link = Link(out_dir, sim_iphone, program, env)


def queued(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def session(n, options, paired, sound=False):
    """Phone and program up, the AirPlay session with its screen stream started; returns
    (program process, iphone client, stream thread) or raises with what failed."""
    if os.path.exists(start_path):
        os.unlink(start_path)
    why = link.start_phone([], "iphone-%d.log" % n)
    if why:
        raise RuntimeError(why)
    log = "program-%d.log" % n
    proc = link.start([program] + options, log)
    link.steps = proc
    if not link.wait_for(log, "airplay: listening on port 7000", 60, proc):
        raise RuntimeError("no AirPlay server: " + link.read(log))
    # The CarPlay start message: the iAP2 session authenticated the accessory.
    if not until(lambda: start_file_ready(start_path)):
        raise RuntimeError("no CarPlay start message: " + link.read(log))
    start = client.start_file(home)
    phone = client.Iphone(start["address"], int(start.get("port", 7000)), start["key"], "tap0",
                          home)
    step = phone.step
    for s in ["1/connect"] + ([] if paired else ["1/pair:phone-1:k1:6172"]) + \
            ["1/verify:phone-1:k1", "1/setup", "1/event"]:
        got = step(s)
        if got.startswith("error") or got.startswith("no ") or got == "event refused":
            raise RuntimeError("%s: %s" % (s, got))
    box = {}

    def send():
        try:
            box["screen"] = step("1/stream:screen:%s,4,30,7" % stream)
        except Exception as e:  # noqa: BLE001  (the program going away ends the stream)
            box["screen"] = "ended: %r" % e

    if sound:
        import audio  # noqa: PLC0415
        box["sound"] = audio.SessionAudio(phone, phone.connections["1"], 3.0, True)
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return proc, phone, t, log, box


def end(proc, phone):
    """The program stopped, then the simulated iPhone (SIGTERM: its own clean-up runs); the
    iPhone's exit status."""
    link.stop(proc)
    status = link.stop(link.phone)
    phone.close()
    return status


def run_video():
    reading = [True]

    def reader():
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        while reading[0]:
            try:
                if not os.read(fd, 65536):
                    time.sleep(0.005)
            except BlockingIOError:
                time.sleep(0.005)
        os.close(fd)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    proc, phone, sender, log, box = session(
        0, ["--stop-after", "video", "--seconds", "2", "--fifo", fifo], False, True)
    status = proc.wait(120)
    result["runs"].append({"status": status, "how": "itself"})
    reading[0] = False
    sound = box["sound"]
    result["audio"] = sound.error or sound.stop()
    result["runs"][-1]["phone_status"] = end(proc, phone)
    result["media_fit"] = media_fit()


def media_fit():
    """sine_fit.py over half a second of the main output's WAV, from 0.2 s after its first
    sound."""
    import glob  # noqa: PLC0415
    import subprocess  # noqa: PLC0415
    import wave  # noqa: PLC0415
    wavs = sorted(glob.glob(os.path.join(sim_dir, "a2i", "input_stereo_1-*.wav")))
    if not wavs:
        return "no WAV"
    with wave.open(wavs[0], "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        pcm = w.readframes(w.getnframes())
    frame = 2 * channels
    first = next((i for i in range(0, len(pcm) - 1, 2) if pcm[i] or pcm[i + 1]), None)
    if first is None:
        return "silence"
    start = (first // frame + rate // 5) * frame
    raw = os.path.join(out_dir, "media.raw")
    with open(raw, "wb") as f:
        f.write(pcm[start:start + rate // 2 * frame])
    fit = os.path.join(here, "..", "..", "tests", "support", "sine_fit.py")
    done = subprocess.run(["/usr/bin/python3", fit, raw, str(rate), str(channels), "--freq",
                           "1000", "--skip", "0", "--length", "0.5"], capture_output=True, text=True, check=False)
    return (done.stdout + done.stderr).strip().replace("\n", "; ")


def run_stops(count):
    for n in range(count):
        how = "sigterm" if n % 2 == 0 else "unplug"
        # The presenter's end, opened but never read after this: the program's writes fill it (one
        # page of room, so the first picture does). Full is what poll says of a write end of ours
        # that never writes: no room for the program's next write either.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        room = fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
        probe = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        run = {"how": how, "room": room}

        def full():
            return queued(fd) > 0 and not select.select([], [probe], [], 0)[1]

        try:
            proc, phone, sender, log, _ = session(n, ["--fifo", fifo], n > 0)
            if not until(lambda: full() or proc.poll() is not None):
                raise RuntimeError("the FIFO did not fill: %d bytes" % queued(fd))
            if proc.poll() is not None:
                raise RuntimeError("the program ended early: " + link.read(log))
            t0 = time.monotonic()
            if how == "sigterm":
                proc.send_signal(signal.SIGTERM)
            else:
                link.phone.send_signal(signal.SIGUSR1)
            run["status"] = proc.wait(60)
            run["seconds"] = round(time.monotonic() - t0, 3)
            run["queued"] = queued(fd)
            run["phone_status"] = end(proc, phone)
        except Exception as e:  # noqa: BLE001
            run["error"] = str(e)
            link.stop(link.steps)
            link.stop(link.phone)
        os.close(probe)
        os.close(fd)
        result["runs"].append(run)
        sys.stderr.write("%.3f %d %s\n" % (time.monotonic(), n, json.dumps(run, sort_keys=True)))
        sys.stderr.flush()
        if "error" in run:
            break


def scenario_of_the_command_line():
    fresh_fifo(fifo)
    if scenario == "video":
        run_video()
    elif scenario.startswith("stops:"):
        run_stops(int(scenario.split(":")[1]))
    else:
        result["error"] = "unknown scenario " + scenario


report(result, link, scenario_of_the_command_line)
