"""The simulated iPhone's NCM link to the program side (vyn_carplay or cp_link_check) over tap0,
inside a test's sandbox (its own network namespace): the runners' folders and environment, starting
both programs and waiting for their log lines, the stop, the runners' polled waits and their one
JSON line of results."""
import json
import os
import signal
import subprocess
import sys
import time
import traceback

RUNTIME = "/fs/ram3/vyn-aa-native"
VIDEO_FIFO = os.path.join(RUNTIME, "annexb.fifo")
INPUT_FIFO = os.path.join(RUNTIME, "input.fifo")
STATE = "/var/opt/hmi/data/rw/CorvaneRT/carplay"  # the accessory's AirPlay identity and pairings


def runner_dirs(out_dir, **settings):
    """OUT_DIR, its simulators' folder "sim" and the iPhone's home "sim/iphone" made; the
    programs' environment: ours with SIM_DIR and the settings given (CP_LINK_ECHO only when
    given). Returns (env, sim_dir, home)."""
    sim_dir = os.path.join(out_dir, "sim")
    home = os.path.join(sim_dir, "iphone")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, SIM_DIR=sim_dir)
    env.pop("CP_LINK_ECHO", None)
    env.update(settings)
    return env, sim_dir, home


def fresh_fifo(path):
    """A new FIFO at path (its folder made; an old one, with what was left in it, removed)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    os.mkfifo(path, 0o600)


def report(result, link, scenario):
    """Runs scenario(); an exception becomes result["error"] with its trace. Then both programs
    are stopped, result is printed as one JSON object and the runner exits (1 with an "error")."""
    try:
        scenario()
    except Exception:  # noqa: BLE001
        result["error"] = traceback.format_exc()
    link.stop(link.steps)
    link.stop(link.phone)
    print(json.dumps(result, sort_keys=True))
    sys.stdout.flush()
    sys.exit(1 if "error" in result else 0)


def until(cond, seconds=60, step=0.01):
    """Whether cond() became true (polled) within the seconds: what must come, at most."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def start_file_ready(path):
    """Whether the simulated iPhone's CarPlay start file at path holds the accessory's key."""
    try:
        with open(path, encoding="utf-8") as f:
            return "key=" in f.read()
    except OSError:
        return False


class Link:
    def __init__(self, out_dir, sim_iphone, program, env):
        self.out_dir, self.sim_iphone, self.program, self.env = out_dir, sim_iphone, program, env
        self.phone = self.steps = None
        self.address = None

    def read(self, name):
        try:
            with open(os.path.join(self.out_dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, name, text, seconds=60, proc=None, count=1):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.read(name).count(text) >= count:
                return True
            if proc is not None and proc.poll() is not None:
                return self.read(name).count(text) >= count
            time.sleep(0.02)
        return False

    def start(self, argv, log, mode="wb"):
        return subprocess.Popen(argv, stdout=open(os.path.join(self.out_dir, log), mode),
                                stderr=subprocess.STDOUT, env=self.env)

    def start_phone(self, options, log="iphone.log"):
        """vyn_sim_iphone bridged to tap0; None when it does not come up."""
        self.phone = self.start([self.sim_iphone, "--switched", "--tap", "tap0"] + options, log)
        if not self.wait_for(log, "serving", 30, self.phone):
            return "the simulated iPhone did not start: " + self.read(log)
        return None

    def start_steps(self, options, log="steps.log", mode="wb"):
        """cp_link_check with its link kept; the accessory's address from its interface line."""
        before = self.read(log).count("ncm: interface up") if mode == "ab" else 0
        self.steps = self.start([self.program, "--stop-after", "usb", "--seconds", "600"] +
                                options, log, mode)
        if not self.wait_for(log, "ncm: interface up", 60, self.steps, before + 1):
            return "no interface: " + self.read(log)
        line = [l for l in self.read(log).splitlines() if "ncm: interface up" in l][-1]
        self.address = line.split("address ")[1].strip()
        return None

    def stop(self, proc, seconds=60):
        """SIGTERM, then its end waited for, at most the seconds: its own clean-up runs. SIGKILL
        only when it has not ended by then. Its exit status (negative: the signal that ended it),
        None without a process."""
        if proc is None:
            return None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()
