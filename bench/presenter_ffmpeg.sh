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
# such a run mean nothing). Both counts are taken from the first picture on: each side also runs,
# under callgrind, the stream's first access unit alone, and the difference of the two counts is
# divided by the difference of the pictures decoded, so that neither process start, library set-up
# nor the first picture (for the presenter also its program start: the volume pop-up's font and
# first image) is counted as a cost per picture.
#
# usage: bench/presenter_ffmpeg.sh [BUILD_DIR] [WxH] [PICTURES]
#   BUILD_DIR  a build tree with vyn_gpu_video and the stand-ins (default build/asan; a build
#              without sanitizers gives the figures that matter)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/prepare.sh"
bench_build "${1:-$here/build/asan}"
size=${2:-1280x720}
pictures=${3:-300}
bench_work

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

# The presenter in the head unit's sandbox, fed by the test equipment: run_presenter STREAM TAG
# feeds /fs/ram3/STREAM; what the run leaves is named with TAG (feed.outTAG, presenter.logTAG,
# cgTAG.out-*).
cp "$here/bench/au_feed.py" "$work/root/fs/ram3/au_feed.py"
run_presenter() {
  local wrap=""
  if [ "${CALLGRIND:-0}" = 1 ]; then
    wrap="valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=/fs/ram3/cg$2.out"
  fi
  VYN_BUILD_DIR=$build "$here/tests/sandbox" --root "$work/root" -- bash -c '
    set -e
    rm -f annexb.fifo http.ready
    mkfifo annexb.fifo
    echo 0 > gpu.bootwait
    printf "state=running\n" > /fs/ram3/vyn-aa-state
    export LD_LIBRARY_PATH=/opt/sys/lib SIM_DIR=/fs/ram3/sim'"$2"'
    mkdir -p $SIM_DIR
    '"$wrap $build"'/bin/vyn_gpu_video --fifo annexb.fifo --ready http.ready --sw > presenter.log'"$2"' 2>&1 &
    pid=$!
    while [ ! -e http.ready ]; do sleep 0.01; done
    if [ -n "'"$wrap"'" ]; then callgrind_control -z $pid > /fs/ram3/cg'"$2"'.zero 2>&1 || true; fi
    python3 /fs/ram3/au_feed.py /fs/ram3/'"$1"' annexb.fifo 30 $pid /fs/ram3/vyn-aa-state \
      $SIM_DIR/screen > feed.out'"$2"' 2> feed.err'"$2"'
    wait
  ' >/dev/null 2>&1 || true
}
if [ "${CALLGRIND:-0}" = 1 ]; then
  # The stream's first access unit alone (the parameter sets and the first picture).
  first=$work/root/fs/ram3/first.264
  python3 - "$here/bench" "$stream" "$first" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import au_feed
units = au_feed.units(open(sys.argv[2], "rb").read())
head = b""
for config, unit in units:
    head += unit
    if not config:
        break
open(sys.argv[3], "wb").write(head)
PY
  run_presenter first.264 1
fi
run_presenter bench.264 ""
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
  # Instructions of a whole bare decode: callgrind_bare STREAM OUT prints "<instructions> <pictures>".
  callgrind_bare() {
    local all
    all=$(valgrind --tool=callgrind --callgrind-out-file="$2" "$bare" "$1" 2>/dev/null |
      sed -n 's/.* all \([0-9]*\)$/\1/p')
    echo "$(sed -n 's/^summary: //p' "$2") ${all:-0}"
  }
  read -r b_ir b_n < <(callgrind_bare "$stream" "$work/bare.cg")
  read -r b1_ir b1_n < <(callgrind_bare "$first" "$work/bare1.cg")
  # The decoding thread's part: the thread whose profile holds the presenter's decoding calls.
  # Under callgrind the threads run one at a time, so pictures are counted as decoded.
  thread_ir() {
    for f in "$work/root/fs/ram3/cg$1.out"-*; do
      if grep -Eq '^c?fn=.*ff_decode_au' "$f"; then
        sed -n 's/^summary: //p' "$f"
        return
      fi
    done
    echo 0
  }
  decoded() {
    local n
    n=$(sed -n 's/.*sw stop ([a-z ]*): \([0-9]*\) pictures.*/\1/p' "$native/presenter.log$1" |
      tail -1)
    echo "${n:-0}"
  }
  awk -v b="$b_ir" -v bn="$b_n" -v b1="$b1_ir" -v b1n="$b1_n" -v d="$(thread_ir "")" \
      -v dn="$(decoded "")" -v d1="$(thread_ir 1)" -v d1n="$(decoded 1)" 'BEGIN {
    bk = bn - b1n; dk = dn - d1n
    if (bk < 1 || dk < 1 || d1 == 0) {
      printf "callgrind: no figures (bare %d and %d pictures, presenter %d and %d)\n", bn, b1n, dn, d1n
      exit
    }
    bp = (b - b1) / bk; dp = (d - d1) / dk
    printf "callgrind, from the first picture on: bare %.0f, decoding thread %.0f instructions " \
           "per decoded picture (%d and %d pictures), ratio %.3f x\n", bp, dp, bk, dk, dp / bp }'
fi
