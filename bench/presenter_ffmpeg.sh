#!/usr/bin/env bash
# Benchmark: the presenter's FFmpeg path (vyn_gpu_video --sw, decoding, hand-off and upload to the
# display stand-in) against `ffmpeg -threads 1` decoding the same stream to null. Prints pictures
# per second and CPU time per picture of both, and their ratios.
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

stream=$work/root/fs/ram3/bench.264
mkdir -p "$work/root/fs/ram3/vyn-aa-native"
ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v "$pictures" \
  -pix_fmt yuv420p -f yuv4mpegpipe - |
  x264 --quiet --profile baseline --preset veryfast --keyint 30 --bitrate 4000 --threads 1 \
    --demuxer y4m -o "$stream" - 2>/dev/null

cpu_of() {  # "real user sys" of a command, in seconds
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>&1
}

read -r f_real f_user f_sys < <(cpu_of ffmpeg -v error -threads 1 -i "$stream" -f null -)

# The presenter in the head unit's sandbox: the stream is written into its FIFO as fast as it reads.
VYN_BUILD_DIR=$build "$here/tests/sandbox" --root "$work/root" -- bash -c '
  set -e
  mkfifo annexb.fifo
  echo 0 > gpu.bootwait
  printf "state=running\n" > /fs/ram3/vyn-aa-state
  export LD_LIBRARY_PATH=/opt/sys/lib
  TIMEFORMAT="%R %U %S"
  { time '"$build"'/bin/vyn_gpu_video --fifo annexb.fifo --ready http.ready --sw > presenter.log 2>&1; } 2> presenter.time &
  while [ ! -e http.ready ]; do sleep 0.01; done
  cat /fs/ram3/bench.264 > annexb.fifo
  wait
' >/dev/null 2>&1 || true
read -r p_real p_user p_sys < "$work/root/fs/ram3/vyn-aa-native/presenter.time"
stop_line=$(grep -o 'sw stop ([a-z ]*): [0-9]* pictures, [0-9]* shown' \
  "$work/root/fs/ram3/vyn-aa-native/presenter.log" || echo "sw stop (none): 0 pictures, 0 shown")
decoded=$(echo "$stop_line" | sed 's/.*: \([0-9]*\) pictures.*/\1/')
shown=$(echo "$stop_line" | sed 's/.*, \([0-9]*\) shown/\1/')

awk -v n="$pictures" -v fr="$f_real" -v fu="$f_user" -v fs="$f_sys" \
    -v pr="$p_real" -v pu="$p_user" -v ps="$p_sys" -v d="$decoded" -v s="$shown" -v sz="$size" '
BEGIN {
  pr -= 0.2  # the presenter sleeps 200 ms at its final stop
  fcpu = (fu + fs) * 1000 / n; pcpu = (pu + ps) * 1000 / (d > 0 ? d : 1)
  printf "stream: %s, %d pictures (x264 Baseline)\n", sz, n
  printf "ffmpeg -threads 1 to null: %7.1f pictures/s, %6.2f ms CPU per picture\n", n / fr, fcpu
  printf "vyn_gpu_video --sw:        %7.1f pictures/s, %6.2f ms CPU per picture (%d decoded, %d shown)\n", d / pr, pcpu, d, s
  printf "ratio presenter/ffmpeg:    %7.2f x pictures/s, %6.2f x CPU per picture\n", (d / pr) / (n / fr), pcpu / fcpu
}'
