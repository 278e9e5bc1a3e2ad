#!/usr/bin/env bash
# Benchmark: the CarPlay audio path's share of one processor. 60 s of 48 kHz stereo media and
# 44.1 kHz stereo prompts, sealed beforehand into 10 ms packets as the iPhone sends them; timed:
# every packet opened and converted to 48 kHz stereo into its queue, and the main mix (the prompts
# over the media, ducked) taking 480 frames per 10 ms (bench/carplay_audio_bench.cpp). References
# measured in the same run: sox converting the prompts to 48 kHz (its default high-quality
# `rate`) and mixing them with the media, counted by the CPU time of the sox processes; and the
# same fixed-point speexdsp the Android Auto audio uses, built here for the same ABI, doing the
# prompts' conversion and the sum and nothing else. Also: allocations inside the timed loop (goal
# 0), and the main audio thread with nothing to play for 5 s (its CPU, goal near zero: it waits
# for sound), paced by a library that only keeps time and on the stand-in audio library, against
# the reference measured in the same run: the polling pump, feeding silence buffer after buffer
# as the library's notification allows.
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
idle() {  # LIBRARY MODE: the "idle ..." line of 5 s with nothing to play
  SIM_DIR=$work SIM_A2I_INSTANT=0 "$build/bench/carplay_audio_bench" idle 5 "$1" "$2" \
    > "$work/idle.out"
  grep '^idle ' "$work/idle.out"
}
lib="$build/platform/lib/liba2i_client.so"
poll_line=$(idle clock poll)
wait_line=$(idle clock wait)
stand_poll_line=$(idle "$lib" poll)
stand_wait_line=$(idle "$lib" wait)

awk -v s="$seconds" -v c="$cp_cpu" -v cl="$cp_line" -v x="$speex_cpu" -v xl="$speex_line" \
    -v r="$sox_rate" -v m="$sox_mix" -v pl="$poll_line" -v wl="$wait_line" \
    -v spl="$stand_poll_line" -v swl="$stand_wait_line" '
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
  p = field(pl, "cpu_ms") / 5; w = field(wl, "cpu_ms") / 5
  sp = field(spl, "cpu_ms") / 5; sw = field(swl, "cpu_ms") / 5
  printf "nothing playing, 5 s, on a library that only keeps time:\n"
  printf "  main audio thread waiting for sound (%s): %7.3f ms CPU per s (goal near zero)\n", wl, w
  printf "  reference, the polling pump feeding silence (%s): %7.3f ms CPU per s\n", pl, p
  printf "  ratio waiting / polling pump: %8.4f x CPU\n", w / (p > 0 ? p : 1)
  printf "the same on the stand-in library, its logging and WAV included:\n"
  printf "  waiting (%s): %7.3f ms CPU per s\n", swl, sw
  printf "  polling pump (%s): %7.3f ms CPU per s\n", spl, sp
  printf "  ratio waiting / polling pump: %8.4f x CPU\n", sw / (sp > 0 ? sp : 1)
}'
