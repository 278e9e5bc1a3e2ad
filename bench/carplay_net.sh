#!/usr/bin/env bash
# Benchmark: TCP bulk throughput from the kernel through the simulated iPhone's NCM bridge (TAP,
# NTB-16 blocks on the virtual USB bus) into the CarPlay program's stack and net_recv (cp_link_check's
# sink), against the same transfer between two kernel sockets over loopback in the same sandbox
# run. Prints both rates, their ratio, and the NCM rate beside the rate of a 60 fps 1280x480
# screen stream (x264 at its default quality on a moving test picture: the stream's own rate is
# not fixed anywhere, so this is the yardstick; the link must carry it with room).
#
# usage: bench/carplay_net.sh [BUILD_DIR] [MB]
#   BUILD_DIR  a RelWithDebInfo build without sanitizers (default build/rel; configured and the
#              programs built there when missing); MB megabytes to send, default 64
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/prepare.sh"
mb=${2:-64}
bench_build "${1:-$here/build/rel}" tests/cp_link_check bin/vyn_sim_iphone platform/bin/acp-chip -- \
  cp_link_check vyn_sim_iphone vyn_platform_acp_chip
bench_work "$build" vyn-bench-net

# The program opens the authentication chip first: its stand-in, with a key of its own.
mkdir -p "$work/chip"
openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=vyn-acp-bench -days 2 \
  -keyout "$work/chip/acp-key.pem" -outform DER -out "$work/chip/acp-cert.der" 2>/dev/null
json=$(SIM_DIR=$work/chip VYN_BUILD_DIR=$build "$here/tests/sandbox" -- /opt/sys/bin/acp-chip -- \
  /usr/bin/python3 \
  "$here/carplay/tests/ncm_tap_run.py" "$work/run" "$build/bin/vyn_sim_iphone" \
  "$build/tests/cp_link_check" bench "$mb")
ncm_ms=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ncm_ms"])' "$json")
lo_ms=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["loopback_ms"])' "$json")

ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x480:rate=60 -t 5 -c:v libx264 \
  -preset veryfast -tune zerolatency -pix_fmt yuv420p -f h264 "$work/screen.h264"
screen_bytes=$(stat -c %s "$work/screen.h264")

awk -v mb="$mb" -v ncm="$ncm_ms" -v lo="$lo_ms" -v sb="$screen_bytes" 'BEGIN {
  bits = mb * 1048576 * 8
  ncm_rate = bits / (ncm > 0 ? ncm : 1) / 1000
  lo_rate = bits / (lo > 0 ? lo : 1) / 1000
  screen = sb * 8 / 5 / 1e6
  printf "NCM link into net_recv: %d MB in %d ms = %.1f Mbit/s\n", mb, ncm, ncm_rate
  printf "kernel loopback:        %d MB in %d ms = %.1f Mbit/s\n", mb, lo, lo_rate
  printf "ratio NCM / loopback:   %.3f\n", ncm_rate / lo_rate
  printf "60 fps screen stream:   %.1f Mbit/s (x264 veryfast, testsrc2 1280x480); link / stream = %.1f\n", screen, ncm_rate / screen
}'
