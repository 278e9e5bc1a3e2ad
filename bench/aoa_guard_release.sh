#!/usr/bin/env bash
# Benchmark: how long the six stock paths stay refused after vyn_aoa_guard is killed with SIGKILL
# (the goal is 100 ms), and after SIGTERM, measured in the head unit's sandbox over several rounds.
# Prints the minimum, median and maximum in milliseconds and how many rounds went over 100 ms.
#
# usage: bench/aoa_guard_release.sh [BUILD_DIR] [ROUNDS]
#   BUILD_DIR  a build tree with vyn_aoa_guard (default build/asan); ROUNDS default 20
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/prepare.sh"
bench_build "${1:-$here/build/asan}"
rounds=${2:-20}
script=$(cat <<'PY'
import os, signal, statistics, subprocess, sys, time
guard, rounds = sys.argv[1], int(sys.argv[2])
paths = ['/opt/mm/bin/aoap-switch', '/fs/sda0/opt/mm/bin/aoap-switch',
         '/opt/mm/bin/devc-serusb-aoap', '/fs/sda0/opt/mm/bin/devc-serusb-aoap',
         '/opt/share/bin/io-fs-media', '/fs/sda0/opt/share/bin/io-fs-media']
for p in paths:
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'w').write('stock\n')
def readable():
    for p in paths:
        try: os.close(os.open(p, os.O_RDONLY))
        except OSError: return False
    return True
for name, sig in (('SIGKILL', signal.SIGKILL), ('SIGTERM', signal.SIGTERM)):
    times = []
    for _ in range(rounds):
        g = subprocess.Popen([guard, '--owned-window'], stdout=subprocess.PIPE, text=True)
        g.stdout.readline()
        start = time.monotonic()
        g.send_signal(sig)
        g.wait()
        while not readable(): time.sleep(0.0002)
        times.append((time.monotonic() - start) * 1000)
        g.stdout.close()
    print('%s: min %.1f ms, median %.1f ms, max %.1f ms, over 100 ms: %d of %d' % (
        name, min(times), statistics.median(times), max(times),
        sum(t > 100 for t in times), rounds))
PY
)
VYN_BUILD_DIR=$build "$here/tests/sandbox" -- python3 -c "$script" "$build/bin/vyn_aoa_guard" "$rounds"
