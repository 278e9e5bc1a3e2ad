#!/usr/bin/env bash
# Benchmark: the CarPlay audio path's share of one processor. 60 s of 48 kHz stereo media and
# 44.1 kHz stereo prompts, sealed beforehand into 10 ms packets as the iPhone sends them; timed:
# every packet opened and converted to 48 kHz stereo into its queue, and the main mix (the prompts
# over the media, ducked) taking 480 frames per 10 ms (bench/carplay_audio_bench.cpp). References
# measured in the same run: sox converting the prompts to 48 kHz (its default high-quality
# `rate`) and mixing them with the media, counted by the CPU time of the sox processes; and the
# same fixed-point speexdsp the Android Auto audio uses, built here for the same ABI, doing the
# prompts' conversion and the sum and nothing else. Also: allocations inside the timed loop (goal
# 0), and the main output's pump fed with nothing for 5 s, paced by a library that only keeps time
# and on the stand-in audio library (its CPU, goal near zero: it sleeps between buffers).
#
# usage: bench/carplay_audio.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a RelWithDebInfo build without sanitizers (default build/rel; configured and the
#              benchmark built there when missing); SECONDS of audio, default 60
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/prepare.sh"
seconds=${2:-60}
bench_build "${1:-$here/build/rel}" bench/carplay_audio_bench platform/lib/liba2i_client.so -- \
  carplay_audio_bench a2i_client
bench_work

raw="-t raw -e signed-integer -b 16"
sox -D -n -r 48000 -c 2 $raw "$work/media.raw" synth "$seconds" sine 440 sine 660 gain -6
sox -D -n -r 44100 -c 2 $raw "$work/prompts.raw" synth "$seconds" sine 700 tremolo 3 80 gain -9

cp_cpu=$(cpu_of "$build/bench/carplay_audio_bench" cp "$work/media.raw" "$work/prompts.raw")
cp_line=$(grep '^cp ' "$work/last.out")
speex_cpu=$(cpu_of "$build/bench/carplay_audio_bench" speex "$work/media.raw" "$work/prompts.raw")
speex_line=$(grep '^speex ' "$work/last.out")
sox_rate=$(cpu_of sox -D $raw -r 44100 -c 2 "$work/prompts.raw" $raw "$work/prompts48.raw" rate 48000)
sox_mix=$(cpu_of sox -D -m $raw -r 48000 -c 2 "$work/media.raw" $raw -r 48000 -c 2 \
  "$work/prompts48.raw" $raw /dev/null)
SIM_DIR=$work SIM_A2I_INSTANT=0 "$build/bench/carplay_audio_bench" idle 5 \
  "$build/platform/lib/liba2i_client.so" > "$work/idle.out"
idle_line=$(grep '^idle ' "$work/idle.out")
"$build/bench/carplay_audio_bench" idle 5 clock > "$work/idle-clock.out"
clock_line=$(grep '^idle ' "$work/idle-clock.out")

awk -v s="$seconds" -v c="$cp_cpu" -v cl="$cp_line" -v x="$speex_cpu" -v xl="$speex_line" \
    -v r="$sox_rate" -v m="$sox_mix" -v il="$idle_line" -v kl="$clock_line" '
function field(line, name,   a) { match(line, name "=[0-9.]+"); return substr(line, RSTART + length(name) + 1, RLENGTH - length(name) - 1) }
BEGIN {
  loop = field(cl, "cpu_ms") / s; whole = c * 1000 / s
  xloop = field(xl, "cpu_ms") / s
  sms = (r + m) * 1000 / s
  printf "carplay audio: %d s of 48 kHz stereo media and 44.1 kHz stereo prompts to the 48 kHz stereo mix\n", s
  printf "carplay_audio_bench (%s)\n", cl
  printf "streams and mix, timed loop: %6.2f ms CPU per s of audio, %5.2f %% of one core (goal < 2 %%)\n", loop, loop / 10
  printf "whole process (with sealing the input): %6.2f ms CPU per s of audio\n", whole
  printf "allocations in the timed loop: %s (goal 0)\n", field(cl, "allocations")
  printf "sox rate + mix (2 processes): %6.2f ms CPU per s of audio (rate %.0f ms, mix %.0f ms)\n", sms, r * 1000, m * 1000
  printf "ratio carplay audio loop / sox: %6.3f x CPU\n", loop / sms
  printf "speexdsp alone (prompt conversion and sum, i386): %6.2f ms CPU per s of audio\n", xloop
  printf "ratio carplay audio loop / speexdsp alone: %6.2f x CPU\n", loop / (xloop > 0 ? xloop : 1)
  printf "idle main output pump, 5 s, paced by a clock-only library (%s): %6.3f ms CPU per s\n", kl, field(kl, "cpu_ms") / 5
  printf "the same on the stand-in library, its logging and WAV included (%s): %6.3f ms CPU per s\n", il, field(il, "cpu_ms") / 5
}'
