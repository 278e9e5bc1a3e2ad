"""The simulated iPhone's NCM link to cp_link_check over tap0, inside a test's sandbox (its own network
namespace): starting both programs and waiting for their log lines; the runners' polled waits."""
import os
import signal
import subprocess
import time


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

    def stop(self, proc):
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        return proc.wait(60) if proc is not None else None
