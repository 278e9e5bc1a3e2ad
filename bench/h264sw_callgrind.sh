#!/usr/bin/env bash
# Benchmark: instructions per picture of the own H.264 decoder against libavcodec (one thread,
# its C path with processor flags 0, and its SIMD paths), counted by callgrind in the same
# program (bench/h264sw_bench.cpp: the file in memory, the presenter's decode loop, every picture
# drained and hashed). Each figure is (instructions for 60 pictures - for 10) / 50, so start-up
# and parameter sets fall out. Streams: x264 Baseline, keyint 60, at 800x480 and 1280x720: moving
# hard content at 3 and 6 Mb/s, and screen-like content.
#
# usage: bench/h264sw_callgrind.sh [BUILD_DIR]
#   BUILD_DIR  the i386 release build to make and use (default build/release)
# Goal: at most 1.2x the C path at both sizes; parity is the stretch.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
work=$(mktemp -d /tmp/vyn-h264sw-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "building the i386 release build in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYN_SANITIZE=OFF >/dev/null
cmake --build "$build" -j6 --target h264sw_bench >/dev/null
bench=$build/bench/h264sw_bench

# name size source bitrate
streams=(
  "hard-3M 800x480 hard 3000" "hard-6M 800x480 hard 6000" "screen 800x480 screen 1000"
  "hard-3M 1280x720 hard 3000" "hard-6M 1280x720 hard 6000" "screen 1280x720 screen 1000"
)
source_of() {  # kind size
  case $1 in
    hard) echo "mandelbrot=size=$2:rate=30,noise=alls=12:allf=t" ;;
    screen) echo "testsrc=size=$2:rate=30" ;;
  esac
}

instructions() {  # mode frames file -> total instructions
  local out=$work/cg.out
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" "$1" --frames "$2" "$3" \
    >/dev/null 2>&1
  awk '/^summary:/ {print $2} /^totals:/ {t=$2} END {if (t) print t}' "$out" | head -1
}

per_picture() {  # mode file
  local a b
  a=$(instructions "$1" 60 "$2")
  b=$(instructions "$1" 10 "$2")
  echo $(( (a - b) / 50 ))
}

printf "%-20s %14s %14s %14s %9s %9s\n" stream h264sw "ffmpeg C" "ffmpeg SIMD" "x C" "x SIMD"
for s in "${streams[@]}"; do
  read -r name size kind rate <<<"$s"
  f=$work/$name-$size.264
  ffmpeg -v error -y -f lavfi -i "$(source_of "$kind" "$size")" -frames:v 60 -pix_fmt yuv420p \
    -f yuv4mpegpipe - |
    x264 --quiet --profile baseline --preset veryfast --keyint 60 --min-keyint 60 \
      --bitrate "$rate" --vbv-maxrate "$rate" --vbv-bufsize "$rate" --threads 1 \
      --demuxer y4m -o "$f" - 2>/dev/null
  # The decoders agree on every picture before they are counted.
  h1=$("$bench" --h264sw "$f" | cut -d' ' -f2-)
  h2=$("$bench" --ffmpeg-c "$f" | cut -d' ' -f2-)
  if [ "$h1" != "$h2" ]; then
    echo "$name $size: the decoders differ ($h1 / $h2)" >&2
    exit 1
  fi
  own=$(per_picture --h264sw "$f")
  c=$(per_picture --ffmpeg-c "$f")
  simd=$(per_picture --ffmpeg "$f")
  awk -v n="$name $size" -v o="$own" -v c="$c" -v s="$simd" \
    'BEGIN { printf "%-20s %14d %14d %14d %8.2fx %8.2fx\n", n, o, c, s, o / c, o / s }'
done
echo "(instructions per picture; x = h264sw / libavcodec)"
