// What the CarPlay audio and microphone tests share: the iPhone's sealed packets, the queue
// reset, a stream slot without sockets.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "cp_audio.h"
#include "cp_crypto.h"
#include "cp_util.h"

namespace cp_test {

inline const uint8_t* streamKey() {
  static uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x40 + i);
  return key;
}

// A packet as the iPhone sends it: RTP head (timestamp `rtp`), the PCM big-endian sealed under
// `key` with bytes 4..11 as additional data, the tag, the 8-byte nonce tail (`counter`).
inline std::vector<uint8_t> sealPacket(const std::vector<int16_t>& samples, uint32_t rtp,
                                       uint64_t counter, const uint8_t* key = streamKey()) {
  std::vector<uint8_t> p(12 + samples.size() * 2 + 24);
  p[0] = 0x80;
  p[1] = 0x60;
  put32(&p[4], rtp);
  put32(&p[8], 0x12345678);
  std::vector<uint8_t> plain(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) put16(&plain[2 * i], uint16_t(samples[i]));
  uint8_t nonce[12];
  nonce_counter(nonce, counter);
  aead_seal(key, nonce, &p[4], 8, plain.data(), plain.size(), &p[12]);
  memcpy(&p[p.size() - 8], nonce + 4, 8);
  return p;
}

// Fresh queues of the program's sizes and cleared routing and mixing state.
inline void resetAudio() {
  q_init(&g_q[Q_MEDIA], "media", 96000, 4800);
  q_init(&g_q[Q_PROMPTS], "prompts", 144000, 2400);
  q_init(&g_q[Q_ALTERNATE], "alternate", 144000, 2400);
  route_reset();
  mix_reset();
}

// A stream slot used without sockets or thread: packets go straight to stream_packet.
inline void bareStream(audio_stream* s, int type, int queue, uint32_t rate, uint32_t channels) {
  s->in_use = false;
  s->type = type;
  s->queue = queue;
  s->rate = rate;
  s->channels = channels;
  snprintf(s->audio_type, sizeof s->audio_type, "%s", queue == Q_MEDIA ? "media" : "default");
  memcpy(s->key, streamKey(), 32);
  s->prev_left = s->prev_right = 0;
  s->phase = 0;
  s->first_seen = false;
  s->packets = s->not_authentic = 0;
  s->wav = -1;
  s->wav_bytes = 0;
}

inline std::vector<int16_t> drain(audio_queue* q) {
  std::vector<int16_t> out;
  pthread_mutex_lock(&g_audio_lock);
  q->waiting = false;
  int16_t l, r;
  while (q->fill > 0 && q_take(q, &l, &r)) {
    out.push_back(l);
    out.push_back(r);
  }
  pthread_mutex_unlock(&g_audio_lock);
  return out;
}

}  // namespace cp_test
