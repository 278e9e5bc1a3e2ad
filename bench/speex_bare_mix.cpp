// Reference of bench/audio_core.sh: the same fixed-point speexdsp resampler the audio core is
// built with, doing the same three conversions as vyn_pcm_tool mix (48 kHz stereo media with a
// trim in ppm, two 16 kHz mono streams to 48 kHz, each read in 10 ms chunks) and summing them
// into 48 kHz stereo blocks of 1024 frames with saturation; nothing else (no rings, no ducking,
// no output). Prints "blocks=<n> cpu_ms=<t>" with the processor time of the loop.
//
// usage: speex_bare_mix MEDIA GUIDANCE SYSTEM [QUALITY [TRIM_PPM]]   (raw s16le files)
#include <speex/speex_resampler.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

double cpuMs() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// One input converted to 48 kHz in 10 ms chunks; `out` holds converted frames not yet summed.
struct Stream {
  std::vector<int16_t> in;
  size_t at = 0;  // samples of `in` consumed
  uint32_t channels = 1;
  uint32_t chunkFrames = 160;
  SpeexResamplerState* st = nullptr;
  std::vector<int16_t> out;
  std::vector<int16_t> scratch;

  bool convertChunk() {
    if (at >= in.size()) return false;
    spx_uint32_t inLen = static_cast<spx_uint32_t>((in.size() - at) / channels);
    if (inLen > chunkFrames) inLen = chunkFrames;
    spx_uint32_t outLen = 4 * chunkFrames;
    scratch.resize(static_cast<size_t>(outLen) * channels);
    speex_resampler_process_interleaved_int(st, &in[at], &inLen, scratch.data(), &outLen);
    at += static_cast<size_t>(inLen) * channels;
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<long>(outLen * channels));
    return inLen > 0 || outLen > 0;
  }
};

bool readRaw(const char* path, std::vector<int16_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  out->resize(bytes.size() / 2);
  for (size_t i = 0; i < out->size(); ++i)
    (*out)[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return true;
}

inline int16_t saturate(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: speex_bare_mix MEDIA GUIDANCE SYSTEM [QUALITY [TRIM_PPM]]\n");
    return 2;
  }
  const int quality = argc > 4 ? std::atoi(argv[4]) : 5;
  const long trim = argc > 5 ? std::atol(argv[5]) : 0;
  if (quality < 0 || quality > 10 || trim < -1000 || trim > 1000) return 2;
  Stream s[3];
  for (int i = 0; i < 3; ++i) {
    if (!readRaw(argv[1 + i], &s[i].in)) {
      std::fprintf(stderr, "speex_bare_mix: cannot read %s\n", argv[1 + i]);
      return 1;
    }
    const uint32_t rate = i == 0 ? 48000 : 16000;
    s[i].channels = i == 0 ? 2 : 1;
    s[i].chunkFrames = rate / 100;
    int err = 0;
    s[i].st = speex_resampler_init(s[i].channels, rate, 48000, quality, &err);
    if (!s[i].st || err != 0) return 1;
    // The rate as the audio core sets it: in x (10^6 + trim) : out x 10^6, reduced.
    uint64_t num = uint64_t{rate} * static_cast<uint64_t>(1000000 + (i == 0 ? trim : 0));
    uint64_t den = uint64_t{48000} * 1000000;
    const uint64_t g = gcd(num, den);
    num /= g;
    den /= g;
    if (den > 32767 || num > UINT32_MAX ||
        speex_resampler_set_rate_frac(s[i].st, static_cast<spx_uint32_t>(num),
                                      static_cast<spx_uint32_t>(den), rate, 48000) != 0) {
      std::fprintf(stderr, "speex_bare_mix: ratio %llu/%llu not taken\n",
                   static_cast<unsigned long long>(num), static_cast<unsigned long long>(den));
      return 1;
    }
    speex_resampler_skip_zeros(s[i].st);
  }
  const uint32_t kBlock = 1024;
  std::vector<int16_t> block(2 * kBlock);
  uint64_t blocks = 0;
  uint32_t sink = 0;
  const double t0 = cpuMs();
  for (;;) {
    bool any = false;
    for (Stream& st : s) {
      while (st.out.size() < kBlock * st.channels && st.convertChunk()) {
      }
      any = any || !st.out.empty();
    }
    if (!any) break;
    for (uint32_t f = 0; f < kBlock; ++f) {
      int32_t l = 0, r = 0;
      for (const Stream& st : s) {
        if (st.channels == 2) {
          if (2 * f + 1 < st.out.size()) {
            l += st.out[2 * f];
            r += st.out[2 * f + 1];
          }
        } else if (f < st.out.size()) {
          l += st.out[f];
          r += st.out[f];
        }
      }
      block[2 * f] = saturate(l);
      block[2 * f + 1] = saturate(r);
    }
    for (Stream& st : s) {
      const size_t take = std::min<size_t>(st.out.size(), size_t{kBlock} * st.channels);
      st.out.erase(st.out.begin(), st.out.begin() + static_cast<long>(take));
    }
    sink += static_cast<uint16_t>(block[blocks % (2 * kBlock)]);
    ++blocks;
  }
  const double ms = cpuMs() - t0;
  for (Stream& st : s) speex_resampler_destroy(st.st);
  std::printf("blocks=%llu cpu_ms=%.3f sink=%u\n", static_cast<unsigned long long>(blocks), ms,
              sink);
  return 0;
}
