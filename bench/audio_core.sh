#!/usr/bin/env bash
# Benchmark: the audio core's share of one processor for the browser-audio mix. 60 s of 48 kHz
# stereo media with a +100 ppm trim (so speexdsp really converts), guidance and system sound at
# 16 kHz mono, each resampled to 48 kHz stereo (speexdsp, quality 5) and mixed with ducking in
# 1024-frame blocks by vyn_pcm_tool. The reference is sox doing the same three conversions in the
# same run (its default high-quality `rate`; media declared at 48004.8 Hz to 48000 Hz, the 16 kHz
# streams to 48 kHz stereo), counted by the CPU time of the sox processes. A second reference is
# the same fixed-point speexdsp, built here for the same ABI, doing the same three conversions and
# their sum and nothing else (bench/speex_bare_mix.cpp): what the audio core costs beyond them.
# Prints CPU ms per second of audio, the share of one core (goal: under 2 %) and both ratios.
#
# usage: bench/audio_core.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a RelWithDebInfo build without sanitizers (default build/rel; configured and
#              vyn_pcm_tool and speex_bare_mix built there when missing); SECONDS of audio,
#              default 60
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/prepare.sh"
seconds=${2:-60}
bench_build "${1:-$here/build/rel}" tools/vyn_pcm_tool bench/speex_bare_mix -- \
  vyn_pcm_tool speex_bare_mix
bench_work

raw="-t raw -e signed-integer -b 16"
sox -D -n -r 48000 -c 2 $raw "$work/media.raw" synth "$seconds" sine 440 sine 660 gain -6
sox -D -n -r 16000 -c 1 $raw "$work/guidance.raw" synth "$seconds" sine 700 tremolo 3 80 gain -9
sox -D -n -r 16000 -c 1 $raw "$work/system.raw" synth "$seconds" sine 1200 tremolo 5 90 gain -12

vyn_cpu=$(cpu_of "$build/tools/vyn_pcm_tool" mix --media "$work/media.raw" --media-rate 48000 \
  --guidance "$work/guidance.raw" --system "$work/system.raw" --prompt-rate 16000 \
  --trim 100 --engine speex --quality 5 --block 1024 -)
vyn_line=$(tail -1 "$work/last.out")
loop_ms=$(sed -n 's/.*cpu_ms=\([0-9.]*\).*/\1/p' <<< "$vyn_line")

bare_cpu=$(cpu_of "$build/bench/speex_bare_mix" "$work/media.raw" "$work/guidance.raw" \
  "$work/system.raw" 5 100)
bare_ms=$(sed -n 's/.*cpu_ms=\([0-9.]*\).*/\1/p' "$work/last.out")

sox_media=$(cpu_of sox -D $raw -r 48004.8 -c 2 "$work/media.raw" $raw /dev/null rate 48000)
sox_guidance=$(cpu_of sox -D $raw -r 16000 -c 1 "$work/guidance.raw" $raw /dev/null \
  rate 48000 channels 2)
sox_system=$(cpu_of sox -D $raw -r 16000 -c 1 "$work/system.raw" $raw /dev/null \
  rate 48000 channels 2)

awk -v s="$seconds" -v v="$vyn_cpu" -v l="$loop_ms" -v m="$sox_media" -v g="$sox_guidance" \
    -v y="$sox_system" -v line="$vyn_line" -v b="$bare_cpu" -v bl="$bare_ms" '
BEGIN {
  vms = v * 1000 / s; lms = l / s; sms = (m + g + y) * 1000 / s
  printf "audio: %d s of 48 kHz stereo media (+100 ppm) and two 16 kHz mono streams, to 48 kHz stereo\n", s
  printf "vyn_pcm_tool (%s)\n", line
  printf "audio core, whole process: %6.2f ms CPU per s of audio, %5.2f %% of one core (goal < 2 %%)\n", vms, vms / 10
  printf "audio core, mixing loop:   %6.2f ms CPU per s of audio, %5.2f %% of one core\n", lms, lms / 10
  printf "sox rate (3 processes):    %6.2f ms CPU per s of audio (media %.0f ms, guidance %.0f ms, system %.0f ms)\n", sms, m * 1000, g * 1000, y * 1000
  printf "ratio audio core / sox:    %6.2f x CPU\n", vms / sms
  bms = b * 1000 / s; blms = bl / s
  printf "speexdsp alone (same conversions and sum, i386): %6.2f ms CPU per s of audio (loop %.2f ms)\n", bms, blms
  printf "ratio audio core / speexdsp alone: %6.2f x CPU (mixing loops %.2f x)\n", vms / bms, lms / (blms > 0 ? blms : 1)
}'
