// The phone's PCM and stream states as the session hands them on: the audio glue's frame and
// state consumers (the channel routing between the media and the prompt output), the
// browser-audio backends behind them (rings, rate meters, discards, the mixer threads playing on
// the audio client stand-in) and the deferred-ack ledger of the session.
//
// The glue is set up once on a session that is not started, with a prompt output, deferred acks
// and underflow reports on. An input is a list of items, each
//   op (1) | channel (1) | rest
//   op % 5 == 0  stream state: started (1), rate (4, big-endian), channels (1)
//   op % 5 == 1  a frame: length (2, big-endian) | the PCM (cut at the end of the input); the
//                ledger takes it first, as the session does, then the glue
//   op % 5 == 2  the output consumed bytes: count (2, big-endian), credited to the ledger
//   op % 5 == 3  the ledger's acknowledgements are sent (to nobody)
//   op % 5 == 4  an underflow is posted, and the underflows are sent
// The channel byte is taken as it is (any value, also one that carries no audio). At the end of
// an input every stream is stopped and the ledger starts a new session, so that inputs do not
// build on each other.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aa_audio.h"
#include "aa_session.h"

namespace {

bool sendAck(uint8_t, uint64_t, void*) { return true; }
bool sendUnderflow(uint8_t, void*) { return true; }

vyn::AASession* rig() {
  static vyn::AASession* session = [] {
    char dir[] = "/tmp/vyn-audio-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    setenv("SIM_DIR", dir, 1);
    setenv("VYN_A2I_LIB", VYN_A2I_LIB_PATH, 1);
    setenv("SIM_A2I_INSTANT", "1", 1);
    setenv("VYN_BROWSER_RESAMPLER_FILE", "", 1);
    setenv("VYN_BROWSER_PRIO", "0", 1);
    setenv("VYN_AUDIO_MODE", "browser", 1);
    setenv("VYN_BROWSER_CONN", "0xb8", 1);
    setenv("VYN_PROMPT_CONN", "0xf9", 1);
    setenv("VYN_AA_DEFER_ACKS", "1", 1);
    setenv("VYN_AA_UNDERFLOW_REPORT", "1", 1);
    setenv("VYN_MIC", "0", 1);
    // The backends print a line per event: keep the fuzzer's output readable.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    auto* s = new vyn::AASession();
    if (!aa_audio::setup(*s) || s->audioFrameCb == nullptr || s->audioStateCb == nullptr) {
      fprintf(stderr, "aa_audio_input_fuzz: the audio glue did not set up\n");
      abort();
    }
    s->acks.startSession();
    // The mixer threads end before the audio client library's statics go at exit.
    atexit([] { aa_audio::shutdown(); });
    return s;
  }();
  return session;
}

uint32_t be(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyn::AASession& s = *rig();
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos] % 5, channel = data[pos + 1];
    pos += 2;
    const uint8_t* rest = data + pos;
    const size_t left = size - pos;
    switch (op) {
      case 0: {
        if (left < 6) return 0;
        s.audioStateCb(channel, rest[0] & 1, be(rest + 1, 4), rest[5], s.audioStateUser);
        pos += 6;
        break;
      }
      case 1: {
        if (left < 2) return 0;
        size_t n = be(rest, 2);
        if (n > left - 2) n = left - 2;
        s.acks.onFrame(channel, static_cast<uint32_t>(n));
        s.audioFrameCb(channel, rest + 2, static_cast<uint32_t>(n), pos, s.audioFrameUser);
        pos += 2 + n;
        break;
      }
      case 2: {
        if (left < 2) return 0;
        s.postAudioConsumed(channel, be(rest, 2));
        pos += 2;
        break;
      }
      case 3:
        s.acks.drain(sendAck, nullptr);
        break;
      default:
        s.postAudioUnderflow(channel);
        s.acks.drainUnderflows(sendUnderflow, nullptr);
        break;
    }
  }
  for (uint8_t ch : {9, 8, 16}) s.audioStateCb(ch, false, 0, 0, s.audioStateUser);
  s.acks.drain(sendAck, nullptr);
  s.acks.startSession();
  return 0;
}
