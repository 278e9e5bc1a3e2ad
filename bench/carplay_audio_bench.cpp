// Program of bench/carplay_audio.sh: the CarPlay audio path's processor time.
//
//   carplay_audio_bench cp MEDIA PROMPTS
//       48 kHz stereo media and 44.1 kHz stereo prompts (raw s16le) as the iPhone sends them, sealed
//       beforehand into 10 ms packets (480 and 441 frames); then, timed: every packet opened and
//       converted into its queue (stream_packet) and the main mix (mix_main, ducking under the
//       prompts) taking 480 frames per 10 ms. Prints "cp packets=<n> cpu_ms=<t> allocations=<a>"
//       (allocations made inside the timed loop; "uncounted" in an address-sanitizer build).
//   carplay_audio_bench speex MEDIA PROMPTS
//       The reference: the fixed-point speexdsp resampler (quality 5) converting the prompts to
//       48 kHz in the same 10 ms chunks and the sum with the media, nothing else. Prints
//       "speex cpu_ms=<t>".
//   carplay_audio_bench idle SECONDS LIBRARY|clock wait|poll
//       The main output with nothing to play for SECONDS, on the stand-in audio library or on a
//       library that only keeps time (real time): the processor time of the feeding thread.
//       "wait" is the main audio thread's own loop (main_turn, and main_wait while nothing can
//       sound); "poll" the reference: the pump called turn after turn, feeding silence buffer
//       after buffer paced by the library's notification. Prints
//       "idle mode=<m> cpu_ms=<t> buffers=<n> turns=<n>".
#include <dlfcn.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cp_audio.h"
#include "cp_crypto.h"
#include "cp_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYN_BENCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VYN_BENCH_ASAN 1
#endif

namespace {
std::atomic<bool> g_counting{false};
}  // namespace

#ifndef VYN_BENCH_ASAN
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

// Every allocation of the process passes here, so the timed loop's are counted. Not under the
// address sanitizer, which owns malloc itself: there the count is printed as "uncounted".
extern "C" void* malloc(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return __libc_realloc(p, n);
}
#endif

namespace {

double threadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

std::vector<int16_t> readRaw(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() / 2);
  memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

std::vector<std::vector<uint8_t>> sealAll(const std::vector<int16_t>& pcm, unsigned frames,
                                          const uint8_t key[32]) {
  std::vector<std::vector<uint8_t>> out;
  unsigned samples = frames * 2;
  for (size_t at = 0, k = 0; at + samples <= pcm.size(); at += samples, ++k) {
    std::vector<uint8_t> p(12 + samples * 2 + 24);
    p[0] = 0x80;
    put32(&p[4], uint32_t(k * frames));
    std::vector<uint8_t> plain(samples * 2);
    for (unsigned i = 0; i < samples; ++i) put16(&plain[2 * i], uint16_t(pcm[at + i]));
    uint8_t nonce[12];
    nonce_counter(nonce, k);
    aead_seal(key, nonce, &p[4], 8, plain.data(), plain.size(), &p[12]);
    memcpy(&p[p.size() - 8], nonce + 4, 8);
    out.push_back(std::move(p));
  }
  return out;
}

void slot(audio_stream* s, int type, int queue, uint32_t rate, const uint8_t key[32]) {
  s->type = type;
  s->queue = queue;
  s->rate = rate;
  s->channels = 2;
  snprintf(s->audio_type, sizeof s->audio_type, "bench");
  memcpy(s->key, key, 32);
  s->prev_left = s->prev_right = 0;
  s->phase = 0;
  s->first_seen = true;  // no first-packet line inside the timed loop
  s->packets = s->not_authentic = 0;
  s->wav = -1;
}

int runCp(const char* mediaPath, const char* promptPath) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
  auto media = sealAll(readRaw(mediaPath), 480, key);
  auto prompts = sealAll(readRaw(promptPath), 441, key);
  q_init(&g_q[Q_MEDIA], "media", 96000, 4800);
  q_init(&g_q[Q_PROMPTS], "prompts", 144000, 2400);
  q_init(&g_q[Q_ALTERNATE], "alternate", 144000, 2400);
  static audio_stream m, p;
  slot(&m, 100, Q_MEDIA, 48000, key);
  slot(&p, 102, Q_PROMPTS, 44100, key);
  static int16_t mix[480 * 2];
  size_t ticks = media.size() < prompts.size() ? media.size() : prompts.size();
  int64_t check = 0;
  g_counting = true;
  double t0 = threadCpuMs();
  for (size_t i = 0; i < ticks; ++i) {
    stream_packet(&m, media[i].data(), unsigned(media[i].size()), 1000 + 10 * i);
    stream_packet(&p, prompts[i].data(), unsigned(prompts[i].size()), 1000 + 10 * i);
    mix_main(mix, 480, 1000 + 10 * i);
    check += mix[0];
  }
  double t1 = threadCpuMs();
  g_counting = false;
#ifdef VYN_BENCH_ASAN
  printf("cp packets=%zu cpu_ms=%.3f allocations=uncounted check=%lld\n", 2 * ticks, t1 - t0,
         static_cast<long long>(check));
#else
  printf("cp packets=%zu cpu_ms=%.3f allocations=%llu check=%lld\n", 2 * ticks, t1 - t0,
         static_cast<unsigned long long>(g_allocations.load()), static_cast<long long>(check));
#endif
  return 0;
}

int runSpeex(const char* mediaPath, const char* promptPath) {
  std::vector<int16_t> media = readRaw(mediaPath), prompts = readRaw(promptPath);
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(2, 44100, 48000, 5, &err);
  if (st == nullptr) return 1;
  speex_resampler_skip_zeros(st);
  static int16_t converted[2 * 2048], out[480 * 2];
  std::vector<int16_t> pending;
  pending.reserve(8192);
  size_t ticks = std::min(media.size() / 960, prompts.size() / 882);
  int64_t check = 0;
  double t0 = threadCpuMs();
  for (size_t i = 0; i < ticks; ++i) {
    spx_uint32_t inLen = 441, outLen = 2048;
    speex_resampler_process_interleaved_int(st, &prompts[i * 882], &inLen, converted, &outLen);
    pending.insert(pending.end(), converted, converted + 2 * outLen);
    size_t have = pending.size() / 2 < 480 ? pending.size() / 2 : 480;
    for (size_t k = 0; k < 480; ++k) {
      for (int c = 0; c < 2; ++c) {
        int v = media[i * 960 + 2 * k + c] + (k < have ? pending[2 * k + c] : 0);
        out[2 * k + c] = int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
      }
    }
    pending.erase(pending.begin(), pending.begin() + long(2 * have));
    check += out[0];
  }
  double t1 = threadCpuMs();
  speex_resampler_destroy(st);
  printf("speex cpu_ms=%.3f check=%lld\n", t1 - t0, static_cast<long long>(check));
  return 0;
}

// A library that only keeps time: a buffer is taken every 1024 frames at 48 kHz after the first
// two, nothing is logged or written (the stand-in's own bookkeeping stays out of the figure).
uint64_t g_clockStartUs = 0, g_clockWritten = 0;
int16_t g_clockBuffer[2048];
uint64_t nowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}
int clockOpen(A2iHandle* h, A2iOpenRecord*) {
  *h = 1;
  g_clockStartUs = nowUs();
  return 0;
}
int clockClose(A2iHandle* h) {
  *h = 0;
  return 0;
}
int clockNotification(A2iHandle) {
  return nowUs() >= g_clockStartUs + (g_clockWritten - 1) * 1024 * 1000000u / 48000 ? 0 : 11;
}
int clockGetBuffer(A2iHandle, void** b, uint32_t* n) {
  *b = g_clockBuffer;
  *n = sizeof g_clockBuffer;
  return 0;
}
int clockWrite(A2iHandle, void*, uint32_t, uint32_t) {
  ++g_clockWritten;
  return 0;
}

int runIdle(double seconds, const char* library, const char* mode) {
  a2i_table table{};
  if (strcmp(library, "clock") == 0) {
    table.open = clockOpen;
    table.close = clockClose;
    table.notification = clockNotification;
    table.get_buffer = clockGetBuffer;
    table.out_write = clockWrite;
  } else {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    if (a2i_bind(lib, &table) != 0) {
      fprintf(stderr, "%s: not the audio library\n", library);
      return 1;
    }
  }
  audio_set_a2i(&table);
  q_init(&g_q[Q_MEDIA], "media", 96000, 4800);
  q_init(&g_q[Q_PROMPTS], "prompts", 144000, 2400);
  q_init(&g_q[Q_ALTERNATE], "alternate", 144000, 2400);
  audio_output stereo{};
  stereo.role = "main";
  snprintf(stereo.endpoint, sizeof stereo.endpoint, "input_stereo_1");
  if (out_open(&stereo) != 0) return 1;
  uint64_t end = ms_now() + uint64_t(seconds * 1000);
  bool wait = strcmp(mode, "wait") == 0;
  uint32_t first = stereo.packets;
  unsigned turns = 0;
  main_clock c{0, ms_now()};
  double t0 = threadCpuMs();
  while (ms_now() < end) {
    ++turns;
    if (!wait) {
      pump(&stereo, mix_main, ms_now());
      continue;
    }
    unsigned idle = main_turn(&c, &stereo, ms_now());
    if (idle > 0) main_wait(&stereo, idle);
  }
  double t1 = threadCpuMs();
  unsigned buffers = stereo.packets - first;
  out_close(&stereo);
  printf("idle mode=%s cpu_ms=%.3f buffers=%u turns=%u\n", mode, t1 - t0, buffers, turns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && strcmp(argv[1], "cp") == 0) return runCp(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "speex") == 0) return runSpeex(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "idle") == 0 &&
      (strcmp(argv[4], "wait") == 0 || strcmp(argv[4], "poll") == 0))
    return runIdle(atof(argv[2]), argv[3], argv[4]);
  fprintf(stderr,
          "usage: carplay_audio_bench cp|speex MEDIA PROMPTS | idle SECONDS LIBRARY|clock wait|poll\n");
  return 2;
}
