#!/usr/bin/env bash
# Benchmark: processor time per megabyte of the CarPlay screen path (cp_screen's receiver opening
# each sealed frame, converting it to Annex-B and writing it into a FIFO that another process reads
# and discards) against mbed TLS's ChaCha20-Poly1305 opening the same frames alone, in the same
# run. The frames are a 60 fps 1280x480 x264 stream of a moving test picture, repeated up to MB.
# Also prints, as checked figures, the allocations and working-buffer growths while streaming (0)
# and the FIFO writes per frame (at most 3); the exit status is 1 when a check fails.
#
# usage: bench/carplay_screen.sh [BUILD_DIR] [MB]
#   BUILD_DIR  a RelWithDebInfo build without sanitizers (default build/rel; configured and the
#              program built there when missing); MB megabytes of frames, default 256
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/prepare.sh"
mb=${2:-256}
bench_build "${1:-$here/build/rel}" bench/carplay_screen_bench -- carplay_screen_bench
bench_work "$build" vyn-bench-screen
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x480:rate=60 -t 5 -c:v libx264 \
  -profile:v baseline -preset veryfast -tune zerolatency -pix_fmt yuv420p -f h264 "$work/screen.h264"
"$build/bench/carplay_screen_bench" "$work/screen.h264" "$mb" | grep -v '^ *[0-9]*\.[0-9]* screen: '
