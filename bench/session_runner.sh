#!/usr/bin/env bash
# Benchmark: the Android Auto session runner's processor time per megabyte of 41.5 Mbit/s video,
# with AES-128-GCM and with ChaCha20-Poly1305, against mbed TLS's decryption of as many bytes and
# against the floor (that decryption plus two thread hand-offs per USB IN transfer), measured in
# the same run (bench/handoff.cpp, vyn_bench_handoff --runner), in the build the product ships.
# Goal: the program's own threads at most 1.25x the floor.
#
# usage: bench/session_runner.sh [BUILD_DIR] [FRAMES [RUNS [aes|chacha]]]
#   BUILD_DIR  a RelWithDebInfo build without sanitizers (default build/bench; configured and the
#              programs built there)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
shift || true
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_SANITIZE=OFF > /dev/null
cmake --build "$build" -j6 --target vyn_bench_handoff > /dev/null
if grep -q '^VYN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "note: $build is a sanitizer build; its figures are not the product's"
fi
exec "$build/bin/vyn_bench_handoff" --runner "$@"
