// The streams a session sets up: stream SETUP, TEARDOWN and /feedback over the hooks of the screen,
// audio and microphone modules, and the owner of each of those process-wide units.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "cp_airplay.h"
#include "cp_util.h"

namespace {

// A null hook means that its module is absent: such streams are not offered and closing them does
// nothing. g_units does not guard the hooks, so set them before sessions are served.
airplay_stream_hooks g_hooks{};

// The owner of each unit: the generation of the session that opened it last, 0 for none.
std::mutex g_units;
uint64_t g_owner[UNIT_COUNT];

// The caller holds g_units. The test for 0 keeps a session without a generation from matching a
// unit that nobody owns.
bool owns_locked(int unit, const airplay_session* s) {
  return g_owner[unit] != 0 && g_owner[unit] == s->generation;
}

// Closes the unit through its module when `s` owns it; a close from another session does nothing.
void close_owned_locked(int unit, const airplay_session* s) {
  if (!owns_locked(unit, s)) return;
  g_owner[unit] = 0;
  if (unit == UNIT_SCREEN) {
    if (g_hooks.screen_close) g_hooks.screen_close();
  } else if (unit == UNIT_MIC) {
    if (g_hooks.mic_stop) g_hooks.mic_stop();
  } else if (g_hooks.audio_close) {
    // Turns the unit back into its stream type: UNIT_AUDIO_100 + 2 gives 102.
    g_hooks.audio_close(100 + unit - UNIT_AUDIO_100);
  }
}

}  // namespace

void airplay_set_stream_hooks(const airplay_stream_hooks& hooks) { g_hooks = hooks; }

// Makes `s` the owner whoever held the unit before, so a late close by the earlier session has no
// effect. It locks g_units, so hooks called under that lock must not call it.
void unit_opened(int unit, const airplay_session* s) {
  if (unit < 0 || unit >= UNIT_COUNT) return;
  std::lock_guard<std::mutex> lock(g_units);
  g_owner[unit] = s->generation;
}

bool unit_owned_by(int unit, const airplay_session* s) {
  if (unit < 0 || unit >= UNIT_COUNT) return false;
  std::lock_guard<std::mutex> lock(g_units);
  return owns_locked(unit, s);
}

// Each hook adds its own element to the answer's list. A stream that is refused or fails gets no
// element and the rest are still tried; before pair-verify the loop stops and the list goes out
// empty.
void stream_setup(airplay_session* s, const bp_node* streams, airplay_response* resp) {
  bp_node* answer = bp_dict();
  bp_node* list = bp_set(answer, "streams", bp_array());
  bool screen = false;
  for (uint32_t i = 0; i < streams->count; ++i) {
    const bp_node* st = streams->items[i];
    const long long type = static_cast<long long>(bp_num_or(st, "type", -1));
    if (!s->pair_verified) {
      say("airplay: SETUP of a stream before pair-verify");
      break;
    }
    // Held across the hook and the owner update, so no other session can close or take the unit
    // between the two.
    std::lock_guard<std::mutex> lock(g_units);
    if (type == 110 && g_hooks.screen_setup) {
      if (g_hooks.screen_setup(s, st, list) == 0) {
        s->screen_open = screen = true;
        g_owner[UNIT_SCREEN] = s->generation;
      }
    } else if (type >= 100 && type <= 102 && g_hooks.audio_setup) {
      if (g_hooks.audio_setup(s, static_cast<int>(type), st, list) == 0) {
        s->audio_open[type - 100] = true;
        // Type 101, for example, sets audio_open[1] and the unit UNIT_AUDIO_100 + 1.
        g_owner[UNIT_AUDIO_100 + type - 100] = s->generation;
      }
    } else {
      say("airplay: stream type %lld not offered", type);
    }
  }
  log_plist("SETUP streams answer", answer);
  plist_answer(resp, answer);
  if (screen) cp_reached(CP_STEP_AIRPLAY);
}

// Call after the SETUP answer has been sent, so that no microphone packet precedes it. The pending
// mark is cleared first: a start that fails is not tried again.
void stream_after_answer(airplay_session* s) {
  if (!s->mic_pending) return;
  s->mic_pending = false;
  std::lock_guard<std::mutex> lock(g_units);
  if (g_hooks.mic_start && g_hooks.mic_start(s) == 0) g_owner[UNIT_MIC] = s->generation;
}

// Closes the listed streams, or everything when the list is absent or empty. The session's open
// flags are cleared even where another session now owns the unit, which then keeps running.
void stream_teardown(airplay_session* s, const bp_node* list) {
  const bp_node* streams = bp_get(list, "streams");
  std::lock_guard<std::mutex> lock(g_units);
  if (streams && streams->type == BP_ARRAY && streams->count > 0) {
    for (uint32_t i = 0; i < streams->count; ++i) {
      const long long type = static_cast<long long>(bp_num_or(streams->items[i], "type", -1));
      say("airplay: TEARDOWN of stream %lld", type);
      if (type == 110) {
        close_owned_locked(UNIT_SCREEN, s);
        s->screen_open = false;
      }
      if (type >= 100 && type <= 102) {
        // The microphone was set up with stream 100 and has to stop before that stream closes.
        if (type == 100) close_owned_locked(UNIT_MIC, s);
        close_owned_locked(static_cast<int>(UNIT_AUDIO_100 + type - 100), s);
        s->audio_open[type - 100] = false;
      }
    }
    return;
  }
  say("airplay: TEARDOWN of everything");
  for (int u : {static_cast<int>(UNIT_MIC), static_cast<int>(UNIT_SCREEN), 1, 2, 3})
    close_owned_locked(u, s);
  s->screen_open = false;
  for (bool& a : s->audio_open) a = false;
}

// With no streams to report, `resp` stays as it was and the answer has no body.
void stream_feedback(airplay_response* resp) {
  bp_node* streams = g_hooks.feedback ? g_hooks.feedback(ntp_now()) : nullptr;
  if (!streams || streams->type != BP_ARRAY || streams->count == 0) {
    bp_free(streams);
    return;
  }
  bp_node* answer = bp_dict();
  bp_set(answer, "streams", streams);
  plist_answer(resp, answer);
}

// Works like a full TEARDOWN and also drops a pending microphone, so a later stream_after_answer
// cannot start it for an ended session.
void streams_end(airplay_session* s) {
  std::lock_guard<std::mutex> lock(g_units);
  for (int u : {static_cast<int>(UNIT_MIC), static_cast<int>(UNIT_SCREEN), 1, 2, 3})
    close_owned_locked(u, s);
  s->mic_pending = false;
  s->screen_open = false;
  for (bool& a : s->audio_open) a = false;
}
