// Audio stream SETUP of types 100..102: "audioType" and "audioFormat" to the audio module, the
// answer's element, and for the main stream the microphone made pending (started once the answer
// went out) toward the iPhone's own data port; the closes and /feedback.
#include "cp_audio_hooks.h"

#include "cp_audio.h"
#include "cp_mic.h"
#include "cp_util.h"

namespace {

int audio_setup(airplay_session* s, int type, const bp_node* st, bp_node* answer_streams) {
  if (!g_opt.audio) {
    say("airplay: stream type %d not offered", type);
    return -1;
  }
  const char* audio_type = bp_text(st, "audioType");
  if (audio_type == nullptr) audio_type = "default";
  uint64_t format = 0;
  const bp_node* f = bp_get(st, "audioFormat");
  if (f == nullptr || f->type != BP_INT || bp_num(f, &format) != 0) format = 0;
  uint64_t id = 0;
  const bp_node* c = bp_get(st, "streamConnectionID");
  if (c == nullptr || c->type != BP_INT || bp_num(c, &id) != 0) id = 0;
  uint8_t key[32];
  stream_key(s, id, "DataStream-Output-Encryption-Key", key);
  uint16_t data_port = 0, control_port = 0;
  if (audio_stream_open(type, audio_type, format, id, key, &data_port, &control_port) != 0)
    return -1;
  bp_node* e = bp_dict();
  bp_set(e, "type", bp_int(type));
  bp_set(e, "dataPort", bp_int(data_port));
  bp_set(e, "controlPort", bp_int(control_port));
  bp_set(e, "streamConnectionID", bp_uint(id));
  bp_add(answer_streams, e);
  // The iPhone's own data port for the main stream asks for the car's microphone in return.
  const int64_t port = bp_num_or(st, "dataPort", 0);
  if (type == 100 && g_opt.mic && port > 0 && port <= 65535) {
    s->mic_pending = true;
    s->mic_peer = s->peer_addr;
    s->mic_peer.port = static_cast<uint16_t>(port);
    stream_key(s, id, "DataStream-Input-Encryption-Key", s->mic_key);
    uint32_t channels = 0;
    s->mic_rate = static_cast<int>(audio_rate(format, &channels));
    s->mic_channels = static_cast<int>(channels);
    s->mic_frames = static_cast<int>(bp_num_or(st, "framesPerPacket", 0));
  }
  return 0;
}

void audio_close(int type) { audio_stream_close(type); }

int start_mic(airplay_session* s) {
  mic_start(&s->mic_peer, s->mic_key, s->mic_rate, s->mic_channels, 100, s->mic_frames);
  return mic_running() ? 0 : -1;
}

void stop_mic() { mic_stop(); }

bp_node* feedback(uint64_t ntp) {
  bp_node* streams = bp_array();
  audio_feedback(streams, ntp);
  return streams;
}

}  // namespace

void airplay_audio_hooks(airplay_stream_hooks* h) {
  h->audio_setup = audio_setup;
  h->audio_close = audio_close;
  h->mic_start = start_mic;
  h->mic_stop = stop_mic;
  h->feedback = feedback;
}
