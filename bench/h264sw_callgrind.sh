#!/usr/bin/env bash
# Benchmark: instructions per picture of the own H.264 decoder against libavcodec (one thread,
# its C path with processor flags 0, and its SIMD paths), counted by callgrind in the same
# program (bench/h264sw_bench.cpp: the file in memory, the presenter's decode loop, every picture
# drained and hashed; only the decoding run is counted, the hash left out). Each figure is
# (instructions for 60 pictures - for 10) / 50, so start-up and parameter sets fall out.
# Streams: x264 Baseline, keyint 60, at 800x480 and 1280x720, in the build the product ships
# (RelWithDebInfo):
#   hard     moving fractal with film grain, x264 preset veryfast and medium
#   motion   the fractal panned fast (12 + 6 pixels a picture), preset medium
#   screen   a test card (preset veryfast)
#   map      a map-like still (flat areas, roads, labels) panned 3 + 2 pixels a picture
#   text     a page of text scrolled up 4 pixels a picture
#
# usage: bench/h264sw_callgrind.sh [BUILD_DIR]
#   BUILD_DIR  the i386 build to make and use (default build/bench, RelWithDebInfo)
#   VYN_BENCH_STREAMS  an extended regular expression: only the streams whose "name size" match
#   VYN_BENCH_KEEP     a folder that keeps a copy of every stream made
# Goal: at most 1.0x the C path on every stream.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
only=${VYN_BENCH_STREAMS:-.}
. "$here/bench/prepare.sh"
bench_work /tmp vyn-h264sw-bench

echo "building the i386 RelWithDebInfo build in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_SANITIZE=OFF >/dev/null
cmake --build "$build" -j6 --target h264sw_bench >/dev/null
bench=$build/bench/h264sw_bench

# name size source bitrate preset
streams=(
  "hard-3M 800x480 hard 3000 veryfast" "hard-6M 800x480 hard 6000 veryfast"
  "screen 800x480 screen 1000 veryfast"
  "hard-3M 1280x720 hard 3000 veryfast" "hard-6M 1280x720 hard 6000 veryfast"
  "screen 1280x720 screen 1000 veryfast"
  "med-hard-3M 800x480 hard 3000 medium" "med-hard-3M 1280x720 hard 3000 medium"
  "med-motion-6M 1280x720 motion 6000 medium"
  "med-map 800x480 map 1500 medium" "med-map 1280x720 map 1500 medium"
  "med-text 800x480 text 1500 medium" "med-text 1280x720 text 1500 medium"
)

# The stills the screen content pans over, drawn once.
map=$work/map.png
text=$work/text.png
font=$(fc-match -f '%{file}' 'DejaVu Sans' 2>/dev/null || true)
[ -f "$font" ] || font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
label() {  # x y text -> a drawtext filter
  echo "drawtext=fontfile=$font:fontsize=20:fontcolor=0x303030:x=$1:y=$2:text=$3"
}
# Land with building blocks, a park, water below a coast, a winding main road, streets every
# 150 and 170 pixels, diagonal avenues, street names.
road='abs(Y-900-260*sin(X/410))' park='hypot(X-2100,Y-600)' coast='260*sin(X/700)+1700'
street='min(min(mod(Y,150),mod(X+Y/3,170)),mod(X-Y/2+3000,530))'
house='lt(mod(X+7*floor(Y/150),61),43)*lt(mod(Y,50),33)'
lum="if(lt($road,11),if(lt($road,7),252,120),if(gte(Y,$coast),150,if(lt($park,380),170,"
lum+="if(lt($street,4),250,if(lt($street,6),160,if($house,205,228))))))"
cb="if(lt($road,7),90,if(gte(Y,$coast),165,if(lt($park,380),105,128)))"
cr="if(lt($road,7),165,if(gte(Y,$coast),108,if(lt($park,380),112,130)))"
draw="color=c=0xEDE8DE:size=3200x2000,format=yuv444p,geq=lum='$lum':cb='$cb':cr='$cr'"
for l in "300 860 Ringstrasse" "1500 1180 Hafenallee" "2000 560 Stadtpark" "700 300 Nordbahnhof" \
         "2600 1500 Kai" "1200 1750 Altstadt" "400 1400 Suedring" "2900 300 Messe" \
         "900 620 Lindenweg" "1300 420 Bahnhofstrasse" "1700 980 Marktplatz" "500 1100 Kirchgasse" \
         "2300 1250 Uferweg" "2700 820 Parkallee" "1100 1480 Am\\ Hafen" "200 500 Feldweg"; do
  draw+=,$(label $l)
done
ffmpeg -v error -y -f lavfi -i "$draw" -frames:v 1 "$map"
# Every program source of the bench folder, many times over, as the page.
for _ in 1 2 3 4 5 6; do cat "$here"/bench/*.cpp; done | expand | cut -c1-110 > "$work/page.txt"
ffmpeg -v error -y -f lavfi -i "color=c=white:size=1280x12000,drawtext=fontfile=$font:\
fontsize=15:fontcolor=black:expansion=none:line_spacing=4:x=12:y=8:textfile=$work/page.txt" \
  -frames:v 1 "$text"

source_args() {  # kind size -> ffmpeg input arguments
  local w=${2%x*} h=${2#*x}
  case $1 in
    hard) echo "-f lavfi -i mandelbrot=size=$2:rate=30,noise=alls=12:allf=t" ;;
    motion)
      echo "-f lavfi -i mandelbrot=size=$((w * 2))x$((h * 2)):rate=30,crop=$w:$h:n*12:n*6,\
noise=alls=12:allf=t"
      ;;
    screen) echo "-f lavfi -i testsrc=size=$2:rate=30" ;;
    map) echo "-loop 1 -framerate 30 -i $map -vf crop=$w:$h:200+n*3:400+n*2" ;;
    text) echo "-loop 1 -framerate 30 -i $text -vf crop=$w:$h:0:n*4" ;;
  esac
}

instructions() {  # mode frames file -> total instructions, the picture hash left out
  local out=$work/cg.out
  # Counted inside the decoding run only (start-up work of the libraries, some of it timed and
  # so not repeatable, stays out) and not inside the hash.
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect='*runH264sw*' --toggle-collect='*runFfmpeg*' --toggle-collect='*hashPlane*' \
    "$bench" "$1" --frames "$2" "$3" >/dev/null 2>&1
  awk '/^summary:/ {print $2} /^totals:/ {t=$2} END {if (t) print t}' "$out" | head -1
}

per_picture() {  # mode file
  local a b
  a=$(instructions "$1" 60 "$2")
  b=$(instructions "$1" 10 "$2")
  echo $(( (a - b) / 50 ))
}

printf "%-26s %14s %14s %14s %9s %9s\n" stream h264sw "ffmpeg C" "ffmpeg SIMD" "x C" "x SIMD"
for s in "${streams[@]}"; do
  read -r name size kind rate preset <<<"$s"
  [[ "$name $size" =~ $only ]] || continue
  f=$work/$name-$size.264
  # shellcheck disable=SC2046  # the source's arguments are split on purpose
  ffmpeg -v error -y $(source_args "$kind" "$size") -frames:v 60 -pix_fmt yuv420p \
    -f yuv4mpegpipe - |
    x264 --quiet --profile baseline --preset "$preset" --keyint 60 --min-keyint 60 \
      --bitrate "$rate" --vbv-maxrate "$rate" --vbv-bufsize "$rate" --threads 1 \
      --demuxer y4m -o "$f" - 2>/dev/null
  # The decoders agree on every picture before they are counted.
  h1=$("$bench" --h264sw "$f" | cut -d' ' -f2-)
  h2=$("$bench" --ffmpeg-c "$f" | cut -d' ' -f2-)
  if [ "$h1" != "$h2" ]; then
    echo "$name $size: the decoders differ ($h1 / $h2)" >&2
    exit 1
  fi
  case $h1 in "pictures 60 "*) ;; *) echo "$name $size: not 60 pictures ($h1)" >&2; exit 1 ;; esac
  own=$(per_picture --h264sw "$f")
  c=$(per_picture --ffmpeg-c "$f")
  simd=$(per_picture --ffmpeg "$f")
  awk -v n="$name $size" -v o="$own" -v c="$c" -v s="$simd" \
    'BEGIN { printf "%-26s %14d %14d %14d %8.2fx %8.2fx\n", n, o, c, s, o / c, o / s }'
  if [ -n "${VYN_BENCH_KEEP:-}" ]; then mkdir -p "$VYN_BENCH_KEEP"; cp "$f" "$VYN_BENCH_KEEP/"; fi
done
echo "(instructions per picture, the hash left out; x = h264sw / libavcodec)"
