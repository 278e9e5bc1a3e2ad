// Audio streams and queues: the three stream slots with their sockets and receiving threads, the
// opening and conversion of each packet, /feedback and the WAV dumps.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cp_audio.h"
#include "cp_audio_internal.h"
#include "cp_crypto.h"
#include "cp_util.h"

// Receives encrypted audio over UDP on up to three streams and turns it into 48 kHz stereo frames
// in three ring queues. audio_stream_open prepares a slot and starts its thread, which hands each
// packet to stream_packet; that decrypts, resamples and queues it, and the mixers draw frames with
// q_take and take_prompt. audio_stream_close stops and joins the thread, then completes the
// optional WAV dump. g_audio_lock guards the queues and the stream fields that other threads read.
audio_queue g_q[3];
// q_put, q_take, take_prompt and q_empty expect the caller to hold this lock. q_init and the
// audio_stream functions take it themselves, so calling them with it held would deadlock.
pthread_mutex_t g_audio_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

audio_stream g_s[3];  // types 100, 101, 102

const audio_net kStackNet = {net_udp, net_recvfrom, net_sendto, net_close};
// A stream's thread reads this pointer once at its start, so a new table reaches only streams
// opened later, and the old one must stay valid while its streams run.
std::atomic<const audio_net*> g_net{&kStackNet};

int slot_of(int type) { return type >= 100 && type <= 102 ? type - 100 : -1; }

// Writes all of `len` bytes at the file's position; false on a short or failed write.
bool write_all(int fd, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    // An interrupted write has written nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// The audio type as it may stand in a file name: letters, digits, '-' and '_' kept, anything else
// (a '/', a '.') becomes '_', so the iPhone's text cannot lead the dump out of its folder.
void file_word(const char* text, char* out, size_t cap) {
  size_t i = 0;
  // The bound leaves room for the closing zero: a cap of 32 keeps at most 31 characters.
  for (; text[i] != '\0' && i + 1 < cap; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    out[i] = ok ? c : '_';
  }
  out[i] = '\0';
}

// The dump is optional: on any failure s->wav stays -1, as audio_stream_open set it, and the
// stream runs without one.
void open_dump(audio_stream* s) {
  if (g_opt.audio_dump.empty()) return;
  char word[32];
  file_word(s->audio_type, word, sizeof word);
  char path[CP_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/carplay-%d-%s-%lld.wav", g_opt.audio_dump.c_str(),
                   s->type, word, static_cast<long long>(ms_now()));
  if (n < 0 || size_t(n) >= sizeof path) return;
  // Only the program may read what the car's microphone and the iPhone played.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  // The mode given to open applies only to a file it creates, so fchmod narrows an existing one
  // too. The header starts with a data size of 0 and is rewritten at close.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0 ||
      wav_header(fd, s->rate, s->channels, 0) != 0) {
    close(fd);
    return;
  }
  s->wav = fd;
  s->wav_bytes = 0;
}

// Runs until the slot or the whole program is told to stop. It leaves the sockets open, as
// audio_stream_close closes them after joining.
void *stream_thread(void* arg) {
  audio_stream* s = static_cast<audio_stream*>(arg);
  uint8_t packet[AUDIO_PACKET_MAX];
  uint64_t started = ms_now();
  const audio_net* net = audio_net_get();
  while (!s->stop.load() && g_stop.load() == 0) {
    net_addr from;
    int n = net->recvfrom(s->data_socket, packet, sizeof packet, 500, &from);
    // Not a failure: the loop goes round and looks at the stop flags again.
    if (n == -2) continue;
    if (n < 0) {
      say("audio: audio %d: receive failed: the stream takes no more packets", s->type);
      // The slot stays in use after this, so audio_stream_close still has to join the thread and
      // free the sockets.
      break;
    }
    uint64_t now = ms_now();
    stream_packet(s, packet, unsigned(n), now);
    // Checked only after a packet, so a stream that receives nothing logs no counts.
    if (now - started > 30000) {
      started = now;
      say("audio: audio %d: %llu packets, %llu not authentic", s->type,
          static_cast<unsigned long long>(s->packets),
          static_cast<unsigned long long>(s->not_authentic));
    }
  }
  return nullptr;
}

}  // namespace

void audio_set_net(const audio_net* net) { g_net.store(net != nullptr ? net : &kStackNet); }
const audio_net* audio_net_get() { return g_net.load(); }

// Capacity and threshold count frames of two 16-bit samples, so 48000 frames take 192000 bytes. A
// ring of the same capacity is cleared and reused. The name is kept as a pointer and must outlive
// the queue. Returns -1 when there is no ring.
int q_init(audio_queue* q, const char* name, uint32_t capacity, uint32_t threshold) {
  pthread_mutex_lock(&g_audio_lock);
  if (q->ring != nullptr && q->capacity != capacity) {
    free(q->ring);
    q->ring = nullptr;
  }
  if (q->ring == nullptr && capacity > 0)
    q->ring = static_cast<int16_t*>(calloc(capacity, 2 * sizeof(int16_t)));
  else if (q->ring != nullptr)
    memset(q->ring, 0, size_t(capacity) * 2 * sizeof(int16_t));
  q->name = name;
  // Capacity 0 marks a queue without a ring; q_put then ignores its frames.
  q->capacity = q->ring != nullptr ? capacity : 0;
  q->threshold = threshold;
  q->rpos = q->fill = 0;
  q->waiting = true;
  q->in = q->out = q->dry = q->dropped = 0;
  q->last_fill = q->last_sound = 0;
  int r = q->ring != nullptr ? 0 : -1;
  pthread_mutex_unlock(&g_audio_lock);
  return r;
}

// A full queue loses its oldest frame, never the new one. With capacity 4, rpos 3 and fill 4, rpos
// becomes 0 and fill 3, and the new frame goes to (0 + 3) % 4 = 3, the slot just freed.
void q_put(audio_queue* q, int16_t left, int16_t right) {
  if (q->capacity == 0) return;
  if (q->fill == q->capacity) {
    q->rpos = (q->rpos + 1) % q->capacity;
    --q->fill;
    ++q->dropped;
  }
  uint32_t at = (q->rpos + q->fill) % q->capacity;
  q->ring[2 * at] = left;
  q->ring[2 * at + 1] = right;
  ++q->fill;
  ++q->in;
}

// Gives nothing until threshold frames have gathered, then plays down to empty before waiting
// again. With a threshold of 100, 99 frames yield 0, while the 100th releases them all. The
// outputs are untouched when it returns 0.
int q_take(audio_queue* q, int16_t* left, int16_t* right) {
  if (q->waiting) {
    if (q->fill < q->threshold || q->fill == 0) return 0;
    q->waiting = false;
  }
  if (q->fill == 0) {
    q->waiting = true;
    // Counted once for each time the queue runs out, since later calls return at the waiting test.
    ++q->dry;
    return 0;
  }
  *left = q->ring[2 * q->rpos];
  *right = q->ring[2 * q->rpos + 1];
  q->rpos = (q->rpos + 1) % q->capacity;
  --q->fill;
  ++q->out;
  return 1;
}

// Adds one frame from each prompt queue in int without clipping, so 30000 + 30000 gives 60000 and
// the caller must clamp. Both queues advance together; it returns 1 if either had a frame.
int take_prompt(int* left, int* right) {
  int16_t l = 0, r = 0;
  int got = 0;
  *left = *right = 0;
  if (q_take(&g_q[Q_PROMPTS], &l, &r)) {
    *left += l;
    *right += r;
    got = 1;
  }
  if (q_take(&g_q[Q_ALTERNATE], &l, &r)) {
    *left += l;
    *right += r;
    got = 1;
  }
  return got;
}

// Drops the queued frames without counting them as dropped, and makes the queue gather up to its
// threshold again. The time stamps stay.
void q_empty(audio_queue* q) {
  if (q->capacity > 0) q->rpos = (q->rpos + q->fill) % q->capacity;
  q->fill = 0;
  q->waiting = true;
}

// The lowest set bit from 2 to 15 decides. Bits 2 to 11 pair up as mono and stereo for each rate:
// bit 11 gives index (11 - 2) / 2 = 4, 44100 Hz, and being odd, stereo. Returns 0 with 0 channels
// when the format cannot be taken.
uint32_t audio_rate(uint64_t format, uint32_t* channels) {
  static const uint32_t kRates[] = {8000, 16000, 24000, 32000, 44100};
  for (int bit = 2; bit <= 15; ++bit) {
    if ((format & (uint64_t(1) << bit)) == 0) continue;
    if (bit <= 11) {
      *channels = (bit & 1) ? 2 : 1;
      return kRates[(bit - 2) / 2];
    }
    if (bit == 14 || bit == 15) {
      *channels = bit == 15 ? 2 : 1;
      return 48000;
    }
    break;  // 12 or 13: not linear PCM
  }
  *channels = 0;
  return 0;
}

// Writes the header at offset 0 and leaves the position at the end of the file, so it serves both
// a new dump and the final correction of the sizes.
int wav_header(int fd, uint32_t rate, uint32_t channels, uint32_t data_bytes) {
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data.
  put32le(h + 4, data_bytes + 36);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32le(h + 16, 16);
  put16le(h + 20, 1);
  put16le(h + 22, uint16_t(channels));
  put32le(h + 24, rate);
  // Bytes per second: 48000 Hz stereo gives 48000 * 2 * 2 = 192000.
  put32le(h + 28, rate * 2 * channels);
  put16le(h + 32, uint16_t(channels * 2));
  put16le(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put32le(h + 40, data_bytes);
  if (pwrite(fd, h, sizeof h, 0) != ssize_t(sizeof h)) return -1;
  return lseek(fd, 0, SEEK_END) < 0 ? -1 : 0;
}

// A packet is a 12-byte header, the ciphertext with its 16-byte tag, and 8 nonce bytes. A 228-byte
// packet has 208 sealed bytes, hence 192 of audio: 96 samples or 48 stereo frames. Returns -1 for
// a bad length or a failed authentication, with nothing queued.
int stream_packet(audio_stream* s, const uint8_t* packet, unsigned len, uint64_t now) {
  if (len < AUDIO_PACKET_MIN || len > AUDIO_PACKET_MAX) return -1;
  uint8_t nonce[12] = {0, 0, 0, 0};
  // The packet carries only the last 8 of the 12 nonce bytes; the first 4 stay zero.
  memcpy(nonce + 4, packet + len - 8, 8);
  uint8_t plain[AUDIO_PACKET_MAX];
  unsigned sealed = len - 12 - 8;  // ciphertext and tag
  // Header bytes 4 to 11 are authenticated along with the audio, so the timestamp read from them
  // below is covered by the tag.
  if (aead_open(s->key, nonce, packet + 4, 8, packet + 12, sealed, plain) != 0) {
    if (s->not_authentic++ == 0) say("audio: audio %d: packet not authentic", s->type);
    return -1;
  }
  unsigned bytes = sealed - 16;
  if (!s->first_seen) {
    pthread_mutex_lock(&g_audio_lock);  // /feedback reads these
    s->first_seen = true;
    s->first_rtp = get32(packet + 4);
    s->first_ms = now;
    pthread_mutex_unlock(&g_audio_lock);
    say("audio: audio %d (%s): first packet, %u Hz %u channel(s), %u bytes", s->type,
        s->audio_type, s->rate, s->channels, bytes);
  }
  int16_t samples[AUDIO_PACKET_MAX / 2];
  unsigned count = bytes / 2;
  bool sound = false;
  for (unsigned i = 0; i < count; ++i) {
    samples[i] = int16_t(get16(plain + 2 * i));
    // One sample beyond 64 either way makes the packet count as sound; quieter ones do not refresh
    // last_sound, which prompt_check relies on.
    if (samples[i] > 64 || samples[i] < -64) sound = true;
  }
  if (s->wav >= 0 && count > 0) {
    // wav_bytes grows only after a complete write, and a failed one does not stop playback.
    if (write_all(s->wav, samples, size_t(count) * 2)) {
      s->wav_bytes += count * 2;
    }
  }
  // channels is not 0 here because audio_stream_open refuses such formats. Samples that do not
  // fill a frame are left out.
  unsigned frames = count / s->channels;
  audio_queue* q = &g_q[s->queue];
  pthread_mutex_lock(&g_audio_lock);
  for (unsigned f = 0; f < frames; ++f) {
    int16_t left = samples[f * s->channels];
    int16_t right = s->channels > 1 ? samples[f * s->channels + 1] : left;
    // Linear interpolation between the previous and the current input frame, with phase in 1/48000
    // of an input step. At 24000 Hz, going from 0 to 1000, phases 0 and 24000 give 0 and 500. At
    // 48000 Hz it yields the previous frame, so output runs one frame late.
    while (s->phase <= 47999) {
      int64_t l = s->prev_left + (int64_t(left) - s->prev_left) * int64_t(s->phase) / 48000;
      int64_t r = s->prev_right + (int64_t(right) - s->prev_right) * int64_t(s->phase) / 48000;
      q_put(q, int16_t(l), int16_t(r));
      s->phase += s->rate;
    }
    // The remainder carries over to the next frame and packet, so the rate does not drift: at
    // 44100 Hz the first frame ends at 88200 - 48000 = 40200.
    s->phase -= 48000;
    s->prev_left = left;
    s->prev_right = right;
  }
  q->last_fill = now;
  if (sound) q->last_sound = now;
  ++s->packets;  // with its frames: whoever reads the count under the lock finds them queued
  audio_wake_locked();
  pthread_mutex_unlock(&g_audio_lock);
  return 0;
}

// Closes a stream of the same type first, then fills the slot and starts its thread. Returns -1
// for an unknown type, a format that is not taken, or a failed socket or thread; the ports are
// written only on success.
int audio_stream_open(int type, const char* audio_type, uint64_t format, uint64_t connection_id,
                      const uint8_t key[32], uint16_t* data_port, uint16_t* control_port) {
  int slot = slot_of(type);
  if (slot < 0) return -1;
  audio_stream_close(type);
  audio_stream* s = &g_s[slot];
  s->in_use = false;
  s->type = type;
  snprintf(s->audio_type, sizeof s->audio_type, "%s", audio_type != nullptr ? audio_type : "");
  s->format = format;
  s->connection_id = connection_id;
  memcpy(s->key, key, 32);
  s->data_socket = s->control_socket = -1;
  s->data_port = s->control_port = 0;
  s->stop.store(false);
  s->prev_left = s->prev_right = 0;
  s->phase = 0;
  s->first_seen = false;
  s->first_rtp = 0;
  s->first_ms = 0;
  s->packets = s->not_authentic = 0;
  s->wav = -1;
  s->wav_bytes = 0;
  s->rate = audio_rate(format, &s->channels);
  if (s->rate == 0) {
    say("audio: audio %d (%s): format 0x%llx not taken (not LPCM)", type, s->audio_type,
        static_cast<unsigned long long>(format));
    return -1;
  }
  // Type 100 reaches the media queue only with the audio type "media"; with another one it counts
  // as a prompt, as does type 102.
  if (type == 101)
    s->queue = Q_ALTERNATE;
  else if (type == 100 && strcmp(s->audio_type, "media") == 0)
    s->queue = Q_MEDIA;
  else
    s->queue = Q_PROMPTS;
  const audio_net* net = audio_net_get();
  s->data_socket = net->udp(0, &s->data_port);
  s->control_socket = s->data_socket >= 0 ? net->udp(0, &s->control_port) : -1;
  if (s->data_socket < 0 || s->control_socket < 0) {
    net->close(s->data_socket);
    net->close(s->control_socket);
    s->data_socket = s->control_socket = -1;
    return -1;
  }
  // Must come before the thread starts, because stream_packet reads s->wav.
  open_dump(s);
  if (pthread_create(&s->thread, nullptr, stream_thread, s) != 0) {
    net->close(s->data_socket);
    net->close(s->control_socket);
    s->data_socket = s->control_socket = -1;
    if (s->wav >= 0) close(s->wav);
    s->wav = -1;
    return -1;
  }
  pthread_mutex_lock(&g_audio_lock);  // /feedback reads it
  // Set last, so audio_stream_close joins only threads that exist and audio_feedback sees only
  // finished slots.
  s->in_use = true;
  pthread_mutex_unlock(&g_audio_lock);
  *data_port = s->data_port;
  *control_port = s->control_port;
  say("audio: audio %d (%s): %u Hz, %u channel(s) -> %s, ports %u / %u", type, s->audio_type,
      s->rate, s->channels, g_q[s->queue].name != nullptr ? g_q[s->queue].name : "?",
      s->data_port, s->control_port);
  return 0;
}

// Returns a copy taken under the lock; an unknown type gives an all-zero one.
audio_stream_info audio_stream_state(int type) {
  audio_stream_info i{};
  int slot = slot_of(type);
  if (slot < 0) return i;
  pthread_mutex_lock(&g_audio_lock);
  const audio_stream& s = g_s[slot];
  i.in_use = s.in_use;
  i.queue = s.queue;
  i.rate = s.rate;
  i.packets = s.packets;
  i.first_seen = s.first_seen;
  i.first_ms = s.first_ms;
  pthread_mutex_unlock(&g_audio_lock);
  return i;
}

// Closes the stream of this type, or all of them for -1. It must not be called from a stream's own
// thread, nor with g_audio_lock held: the join would wait for a thread that may need that lock.
void audio_stream_close(int type) {
  for (audio_stream& s : g_s) {
    if (!s.in_use || (type != -1 && s.type != type)) continue;
    s.stop.store(true);
    // Joined before the sockets and the dump are closed, so the thread never uses a closed
    // descriptor.
    pthread_join(s.thread, nullptr);
    const audio_net* net = audio_net_get();
    net->close(s.data_socket);
    net->close(s.control_socket);
    s.data_socket = s.control_socket = -1;
    if (s.wav >= 0) {
      wav_header(s.wav, s.rate, s.channels, s.wav_bytes);
      close(s.wav);
      s.wav = -1;
    }
    say("audio: audio %d (%s): closed after %llu packets", s.type, s.audio_type,
        static_cast<unsigned long long>(s.packets));
    pthread_mutex_lock(&g_audio_lock);
    audio_queue* q = &g_q[s.queue];
    // Lets the tail play out: 50 frames left under a threshold of 100 would otherwise stay in the
    // queue.
    if (q->fill > 0) q->waiting = false;
    s.in_use = false;
    audio_wake_locked();
    pthread_mutex_unlock(&g_audio_lock);
  }
}

// Adds one entry per open stream; the timing values appear only once a first packet gave them a
// base. now must come from the same clock as the packet times, ms_now.
void audio_feedback(bp_node* array, uint64_t ntp, uint64_t now) {
  pthread_mutex_lock(&g_audio_lock);
  for (audio_stream& s : g_s) {
    if (!s.in_use) continue;
    bp_node* d = bp_dict();
    bp_set(d, "type", bp_int(s.type));
    bp_set(d, "sampleRate", bp_int(s.rate));
    if (s.first_seen) {
      bp_set(d, "streamConnectionID", bp_uint(s.connection_id));
      bp_set(d, "timestamp", bp_uint(ntp));
      bp_set(d, "timestampRawNs", bp_uint(now * 1000000u));
      uint64_t since = now - s.first_ms;
      // The stream position expected now: a first timestamp of 1000 at 48000 Hz, 20 ms later,
      // gives 1000 + 960 = 1960. The cast wraps it at 32 bits like the timestamp itself.
      uint32_t sample = uint32_t(uint64_t(s.first_rtp) + since * s.rate / 1000);
      bp_set(d, "sampleTime", bp_uint(sample));
    }
    bp_add(array, d);
  }
  pthread_mutex_unlock(&g_audio_lock);
}

void audio_feedback(bp_node* array, uint64_t ntp) { audio_feedback(array, ntp, ms_now()); }
