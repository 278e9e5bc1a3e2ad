#!/usr/bin/env bash
# Benchmark: the presenter's FFmpeg path (vyn_gpu_video --sw: decoding, hand-off and upload to the
# display stand-in) against a bare single-thread libavcodec decode of the same stream, built here
# for the same ABI against the same libavcodec:i386 (bench/ff_bare_decode.cpp).
#
# The stream goes into the presenter's FIFO as the session runner writes it, one unit at a time,
# paced at 30 pictures per second, with the session state kept fresh (bench/au_feed.py). Only
# pictures the display stand-in showed count. Printed per shown picture: the decoding thread's and
# the whole process's processor time, and the display stand-in's own share, each as a ratio
# against the bare decode's time per picture measured in the same run; the decoding thread also
# against the same bare decode taking its pictures at 30 per second (waking up for each). With
# CALLGRIND=1 the presenter runs under callgrind and the decoding thread's instructions per
# decoded picture are printed against the bare decode's under callgrind (the processor times of
# such a run mean nothing). The counts start when the presenter is ready for a stream: what it does once at
# program start (the volume pop-up's font and first image among it) is not a cost per picture.
#
# usage: bench/presenter_ffmpeg.sh [BUILD_DIR] [WxH] [PICTURES]
#   BUILD_DIR  a build tree with vyn_gpu_video and the stand-ins (default build/asan; a build
#              without sanitizers gives the figures that matter)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/asan}" && pwd)
size=${2:-1280x720}
pictures=${3:-300}
work=$(mktemp -d /tmp/vyn-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

if grep -q '^VYN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "note: $build is a sanitizer build; its figures are not the product's"
fi

native=$work/root/fs/ram3/vyn-aa-native
stream=$work/root/fs/ram3/bench.264
mkdir -p "$native"
ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v "$pictures" \
  -pix_fmt yuv420p -f yuv4mpegpipe - |
  x264 --quiet --profile baseline --preset veryfast --keyint 30 --bitrate 4000 --threads 1 \
    --demuxer y4m -o "$stream" - 2>/dev/null

bare=$work/ff_bare_decode
g++ -m32 -O2 -std=c++17 -o "$bare" "$here/bench/ff_bare_decode.cpp" \
  -I/usr/include/i386-linux-gnu -L/usr/lib/i386-linux-gnu -lavcodec -lavutil
read -r _ b_pictures _ b_us _ b_all < <("$bare" "$stream")
# The same decode taking the pictures at the presenter's pace (it sleeps between them as well).
read -r _ bp_pictures _ bp_us _ < <("$bare" "$stream" 30)

# The presenter in the head unit's sandbox, fed by the test equipment.
cp "$here/bench/au_feed.py" "$work/root/fs/ram3/au_feed.py"
wrap=""
if [ "${CALLGRIND:-0}" = 1 ]; then
  wrap="valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=/fs/ram3/cg.out"
fi
VYN_BUILD_DIR=$build "$here/tests/sandbox" --root "$work/root" -- bash -c '
  set -e
  mkfifo annexb.fifo
  echo 0 > gpu.bootwait
  printf "state=running\n" > /fs/ram3/vyn-aa-state
  export LD_LIBRARY_PATH=/opt/sys/lib SIM_DIR=/fs/ram3/sim
  mkdir -p $SIM_DIR
  '"$wrap $build"'/bin/vyn_gpu_video --fifo annexb.fifo --ready http.ready --sw > presenter.log 2>&1 &
  pid=$!
  while [ ! -e http.ready ]; do sleep 0.01; done
  if [ -n "'"$wrap"'" ]; then callgrind_control -z $pid > /fs/ram3/cg.zero 2>&1 || true; fi
  python3 /fs/ram3/au_feed.py /fs/ram3/bench.264 annexb.fifo 30 $pid /fs/ram3/vyn-aa-state \
    $SIM_DIR/screen > feed.out 2> feed.err
  wait
' >/dev/null 2>&1 || true
if [ ! -s "$native/feed.out" ]; then
  echo "no figures from the run:"; cat "$native/feed.err" "$native/presenter.log" 2>/dev/null | tail -20
  exit 1
fi
read -r _ shown _ d_ns _ u_ns _ g_ns _ p_ns _ s_ns < "$native/feed.out"

awk -v n="$b_pictures" -v bus="$b_us" -v pn="$bp_pictures" -v pus="$bp_us" -v shown="$shown" -v d="$d_ns" -v u="$u_ns" -v g="$g_ns" \
    -v p="$p_ns" -v s="$s_ns" -v sz="$size" -v want="$pictures" '
BEGIN {
  ref = bus / (n > 0 ? n : 1)            # us per picture, bare decode
  k = shown > 0 ? shown : 1
  dec = d / 1000 / k; proc = p / 1000 / k; st = s / 1000 / k
  printf "stream: %s, %d pictures (x264 Baseline), paced at 30/s\n", sz, want
  printf "bare libavcodec decode (i386, 1 thread): %8.1f us per picture (%d pictures)\n", ref, n
  pref = pus / (pn > 0 ? pn : 1)         # us per picture, bare decode at 30/s
  printf "bare decode at 30 pictures/s:            %8.1f us per picture (%d pictures)\n", pref, pn
  printf "presenter, %d pictures shown:\n", shown
  printf "  decoding thread:        %8.1f us per shown picture, ratio %5.2f x (%.2f x the paced decode)\n", dec, dec / ref, dec / pref
  printf "  whole process:          %8.1f us per shown picture, ratio %5.2f x\n", proc, proc / ref
  printf "  of it display stand-in: %8.1f us per shown picture, ratio %5.2f x (%.0f%% of the process)\n", st, st / ref, 100 * st / (proc > 0 ? proc : 1)
  printf "  without the stand-in:   %8.1f us per shown picture, ratio %5.2f x\n", proc - st, (proc - st) / ref
}'
sed -n 's/^threads/  threads/p' "$native/feed.err"

if [ "${CALLGRIND:-0}" = 1 ]; then
  valgrind --tool=callgrind --callgrind-out-file="$work/bare.cg" "$bare" "$stream" >/dev/null 2>&1
  b_ir=$(sed -n 's/^summary: //p' "$work/bare.cg")
  # The decoding thread's part: the thread whose profile holds the presenter's decoding calls.
  # Under callgrind the threads run one at a time, so pictures are counted as decoded (all of
  # them, start-up included, as in the bare decode's figure).
  d_ir=0
  for f in "$work/root/fs/ram3/cg.out"-*; do
    if grep -Eq '^c?fn=.*ff_decode_au' "$f"; then
      d_ir=$(sed -n 's/^summary: //p' "$f")
      break
    fi
  done
  decoded=$(sed -n 's/.*sw stop ([a-z ]*): \([0-9]*\) pictures.*/\1/p' "$native/presenter.log" |
    tail -1)
  awk -v b="$b_ir" -v n="$b_all" -v d="$d_ir" -v k="${decoded:-0}" 'BEGIN {
    printf "callgrind: bare %.0f, decoding thread %.0f instructions per decoded picture (%d), " \
           "ratio %.3f x\n",
           b / n, d / (k > 0 ? k : 1), k, (d / (k > 0 ? k : 1)) / (b / n) }'
fi
