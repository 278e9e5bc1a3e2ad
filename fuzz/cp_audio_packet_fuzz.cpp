// stream_packet on what arrives from the iPhone. Byte 0: the low 4 bits pick the stream's format
// (one of the LPCM bits), bit 4 whether the rest is taken as it came or sealed first (so the
// conversion behind the seal is reached), bits 5..6 the queue, bit 7 a first packet. The queue never holds more than
// its capacity, and a packet that opened put exactly the frames its payload converts to.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cp_audio.h"
#include "cp_crypto.h"
#include "cp_util.h"

namespace {
const uint64_t kFormats[] = {1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6, 1u << 7,
                             1u << 8,  1u << 9,  1u << 10, 1u << 11, 1u << 14, 1u << 15};
bool g_queues_made = false;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (!g_queues_made) {
    q_init(&g_q[Q_MEDIA], "media", 96000, 4800);
    q_init(&g_q[Q_PROMPTS], "prompts", 144000, 2400);
    q_init(&g_q[Q_ALTERNATE], "alternate", 144000, 2400);
    g_queues_made = true;
  }
  audio_stream s;
  s.type = 100;
  s.queue = (data[0] >> 5) % 3;
  s.rate = audio_rate(kFormats[(data[0] & 0x0F) % 12], &s.channels);
  memset(s.key, 0x5A, 32);
  strcpy(s.audio_type, "media");
  s.prev_left = s.prev_right = 0;
  s.phase = 0;
  s.first_seen = (data[0] & 0x80) == 0;  // the first-packet line only now and then
  s.packets = s.not_authentic = 0;
  s.wav = -1;
  s.wav_bytes = 0;
  std::vector<uint8_t> packet(data + 1, data + size);
  if ((data[0] & 0x10) != 0 && packet.size() >= 36) {
    uint8_t nonce[12] = {0};
    memcpy(nonce + 4, &packet[packet.size() - 8], 8);
    size_t n = packet.size() - 36;
    aead_seal(s.key, nonce, &packet[4], 8, &packet[12], n, &packet[12]);
  }
  audio_queue* q = &g_q[s.queue];
  uint64_t before = q->in;
  int rc = stream_packet(&s, packet.data(), unsigned(packet.size()), 1000);
  if (q->fill > q->capacity) abort();
  if (rc != 0 && q->in != before) abort();
  if (rc == 0) {
    uint64_t frames = (packet.size() - 36) / 2 / s.channels;
    uint64_t expect = (frames * 48000 + s.rate - 1) / s.rate;  // from phase 0
    uint64_t got = q->in - before;
    if (got + 1 < expect || got > expect + 1) abort();
  }
  if (q->fill > 20000) q_empty(q);
  return 0;
}
