// The microphone thread: capture, mono, rate conversion, gain, sealed packets to the iPhone.
#include "cp_mic.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cp_audio.h"
#include "cp_crypto.h"
#include "cp_util.h"
#include "vyn_files.h"
#include "vyn_number.h"

namespace {

// Created once capture has started and removed when the loop ends, so the early returns of the
// thread leave no file behind.
constexpr const char* kMicFlag = "/fs/ram3/vyn-aa-mic";
constexpr uint32_t kCaptureWord13 = 0x0ABABABAu;
constexpr uint32_t kCaptureWord14 = 2000u;

pthread_t g_thread;
// Says that there is a thread to join, not that sound is captured: it stays true when the thread
// has given up by itself, until mic_stop joins it.
bool g_on = false;
std::atomic<bool> g_closing{false};
// The settings from here to g_frames are written by mic_start while no microphone thread exists
// and just read by the thread, so they need no lock.
net_addr g_to;
uint8_t g_key[32];
int g_rate = 0, g_channels = 0;
unsigned g_frames = 0;

long env_decimal(const char* name, long fallback) {
  long long v = 0;
  if (vyn_number(getenv(name), kVynNumWhole, -2147483647LL, 2147483647LL, &v) != kVynNumOk)
    return fallback;
  return long(v);
}

// Sets up library, socket and capture in turn, each failure releasing what came before it, then
// loops: take a buffer, convert it frame by frame, collect the output in `payload` and send a
// packet whenever that is full.
void* mic_thread(void*) {
  const char* endpoint_env = getenv("VYN_MIC_ENDPOINT");
  const char* endpoint = endpoint_env != nullptr && *endpoint_env != '\0' ? endpoint_env
                                                                          : "/output_multich_0";
  long capture_rate = env_decimal("VYN_MIC_RATE", 22050);
  long capture_channels = env_decimal("VYN_MIC_CHANNELS", 4);
  int gain = mic_gain_setting();
  // Without a usable count from the iPhone a packet holds a fiftieth of a second: 16000 Hz gives
  // 320 frames, or 640 bytes of mono samples.
  unsigned frames = g_frames != 0 ? g_frames : unsigned(g_rate / 50);
  unsigned payload_bytes = frames * unsigned(g_channels) * 2;
  int16_t* payload = static_cast<int16_t*>(calloc(size_t(frames) * unsigned(g_channels), 2));
  uint8_t* packet = static_cast<uint8_t*>(malloc(payload_bytes + AUDIO_PACKET_MIN));
  a2i_table a2i;
  // The limit of 64 channels is the size of `frame` below. a2i_load stands last, so it is not
  // tried when an earlier test has already failed.
  if (payload == nullptr || packet == nullptr || capture_channels <= 0 || capture_rate < 8000 ||
      capture_channels > 64 || a2i_load(&a2i) != 0) {
    say("mic: no microphone (A2I library or memory)");
    free(payload);
    free(packet);
    return nullptr;
  }
  const audio_net* net = audio_net_get();
  int sock = net->udp(0, nullptr);
  if (sock < 0) {
    free(payload);
    free(packet);
    return nullptr;
  }
  A2iOpenRecord r;
  memset(&r, 0, sizeof r);
  r.format = A2I_RECORD_FORMAT;
  r.direction = A2I_DIRECTION_CAPTURE;
  r.word2 = A2I_RECORD_WORD2;
  r.packages = 8;
  r.packageBytes = 2048;
  r.channels = uint32_t(capture_channels);
  r.sampleFormat = A2I_SAMPLE_FORMAT_S16;
  r.rate = uint32_t(capture_rate);
  r.endpoint = endpoint;
  r.word10 = capture_channels > 1 ? 1 : 0;
  r.word13 = kCaptureWord13;
  r.word14 = kCaptureWord14;
  A2iHandle h = 0;
  int rc = a2i.open(&h, &r);
  if (rc != 0 || h == 0) {
    say("mic: %s: open failed (%d)", endpoint, rc);
    net->close(sock);
    free(payload);
    free(packet);
    return nullptr;
  }
  rc = a2i.start(h);
  if (rc != 0) {
    say("mic: start failed (%d)", rc);
    a2i.close(&h);
    net->close(sock);
    free(payload);
    free(packet);
    return nullptr;
  }
  vyn_marker_create(kMicFlag);
  say("mic: %s %ld Hz %ld ch -> %d Hz %d ch, %u frames per packet, gain %d", endpoint,
      capture_rate, capture_channels, g_rate, g_channels, frames, gain);
  // Phase and previous sample start at 0, so the first output sample is silence and the sound is
  // interpolated from there.
  mic_converter conv = {uint32_t(capture_rate), uint32_t(g_rate), uint32_t(g_channels),
                        uint32_t(capture_channels), gain, 0, 0};
  unsigned filled = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint64_t counter = 0;
  unsigned frame_bytes = unsigned(capture_channels) * 2;
  while (!g_closing.load() && g_stop.load() == 0) {
    // With nothing to fetch the loop sleeps 1 ms and goes round, which keeps it looking at both
    // stop flags.
    if (a2i.notification(h) != 0) {
      sleep_ms(1);
      continue;
    }
    void* buffer = nullptr;
    uint32_t bytes = 0;
    if (a2i.get_buffer(h, &buffer, &bytes) != 0 || buffer == nullptr || bytes < frame_bytes)
      continue;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    int16_t frame[64];
    // Room for 8 frames of two channels. Going from 8000 to 48000 Hz makes 6 frames from one
    // captured frame, which fits.
    int16_t made[2 * 8];
    // An incomplete frame at the end of a buffer is left out.
    for (uint32_t at = 0; at + frame_bytes <= bytes; at += frame_bytes) {
      memcpy(frame, in + at, frame_bytes);
      unsigned n = mic_convert(&conv, frame, made, 8);
      for (unsigned k = 0; k < n; ++k) {
        memcpy(payload + size_t(filled) * unsigned(g_channels), made + k * unsigned(g_channels),
               size_t(g_channels) * 2);
        // `filled` carries over from one capture buffer to the next, so the packet size does not
        // depend on the library's buffer size.
        if (++filled < frames) continue;
        unsigned len = mic_packet(packet, payload, frames, unsigned(g_channels), sequence,
                                  timestamp, counter, g_key);
        net->sendto(sock, packet, len, &g_to);  // a lost datagram is not noticed
        // The 16-bit sequence wraps from 65535 to 0. The nonce is therefore made from the separate
        // 64-bit counter, which goes on rising.
        ++sequence;
        // Counts frames, not samples or bytes: 0, 320, 640 for packets of 320 frames, mono or
        // stereo.
        timestamp += frames;
        ++counter;
        filled = 0;
      }
    }
  }
  a2i.stop(h);
  a2i.close(&h);
  say("mic: closed after %llu packets", static_cast<unsigned long long>(counter));
  vyn_marker_remove(kMicFlag);
  net->close(sock);
  free(payload);
  free(packet);
  return nullptr;
}

}  // namespace

int mic_gain_setting() {
  long long v = 0;
  if (vyn_number(getenv("VYN_MIC_GAIN"), kVynNumWhole, 1, 16, &v) != kVynNumOk) return 4;
  return int(v);
}

// Linear interpolation with `phase` as the position between the previous and the current sample,
// in units of 1/rate. Each output adds capture_rate, each input takes off rate. From 22050 to
// 16000 Hz the phases are 0, 6050 and 12100 with one output each; the fourth frame starts at
// 18150, makes none and leaves 2150.
unsigned mic_convert(mic_converter* c, const int16_t* frame, int16_t* out, unsigned room) {
  // The sum is made in 32 bits, so two loud samples cannot overflow it. The division cuts towards
  // zero: 3 and 4 give 3, -3 and -4 give -3.
  int32_t cur = c->capture_channels >= 2 ? (int32_t(frame[0]) + frame[1]) / 2 : frame[0];
  unsigned made = 0;
  while (c->phase < c->rate) {
    int64_t v = c->prev + (int64_t(cur) - c->prev) * int64_t(c->phase) / int64_t(c->rate);
    v *= c->gain;
    // The gain is applied in 64 bits and clamped afterwards: 10000 times 4 is 40000 and becomes
    // 32767 instead of wrapping to a negative sample.
    int16_t s = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    // Frames beyond `room` are not written, but the phase still moves on, so the timing of later
    // output stays right.
    if (made < room)
      for (uint32_t ch = 0; ch < c->channels; ++ch) out[made * c->channels + ch] = s;
    ++made;
    c->phase += c->capture_rate;
  }
  // The loop ends with phase at or above rate, so this unsigned subtraction cannot go below zero.
  c->phase -= c->rate;
  c->prev = cur;
  return made < room ? made : room;
}

// The layout is a 12-byte header, the p sealed bytes, a 16-byte tag and the 8-byte counter, which
// is why the counter goes to 28 + p. For 160 mono frames p is 320, the counter lies at 348 and the
// packet has 356 bytes.
unsigned mic_packet(uint8_t* packet, const int16_t* samples, unsigned frames, unsigned channels,
                    uint16_t sequence, uint32_t timestamp, uint64_t counter,
                    const uint8_t key[32]) {
  unsigned p = frames * channels * 2;
  packet[0] = 0x80;
  packet[1] = 0x64;
  put16(packet + 2, sequence);
  put32(packet + 4, timestamp);
  put32(packet + 8, 0);
  uint8_t* body = packet + 12;
  for (unsigned i = 0; i < frames * channels; ++i) put16(body + 2 * i, uint16_t(samples[i]));
  uint8_t nonce[12];
  nonce_counter(nonce, counter);
  // Seals in place, the output going over the plain samples with the tag behind them. The 8 bytes
  // from offset 4, the timestamp and the zero word, are bound in as associated data.
  aead_seal(key, nonce, packet + 4, 8, body, p, body);
  put64le(packet + 28 + p, counter);
  return p + AUDIO_PACKET_MIN;
}

void mic_start(const net_addr* peer, const uint8_t key[32], int rate, int channels, int,
               int frames_per_packet) {
  // A running thread reads the settings overwritten below, so it has to be joined first.
  mic_stop();
  if (rate < 8000 || (channels != 1 && channels != 2)) {
    say("mic: the iPhone's format %d Hz %d ch is not taken", rate, channels);
    return;
  }
  g_to = *peer;
  memcpy(g_key, key, 32);
  g_rate = rate;
  g_channels = channels;
  g_frames = frames_per_packet >= 1 && frames_per_packet <= int(MIC_FRAMES_MAX)
                 ? unsigned(frames_per_packet)
                 : 0;
  // mic_stop leaves the flag true; without this reset a new thread would leave its loop at once.
  g_closing.store(false);
  g_on = pthread_create(&g_thread, nullptr, mic_thread, nullptr) == 0;
}

// May be called with no microphone running. Once it returns the thread has ended, so its socket is
// closed and the flag file is gone.
void mic_stop() {
  if (!g_on) return;
  g_closing.store(true);
  pthread_join(g_thread, nullptr);
  g_on = false;
}

bool mic_running() { return g_on; }
