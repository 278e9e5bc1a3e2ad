/*
 * Turns the status messages of the car's controller into key and rotary events for one callback,
 * and the voice button into a long-press key. A controller message goes through onController,
 * which logs it, checks operation, instance and length, and hands it to the decoder of its
 * protocol generation. The decoders compare it with the state held for that generation and fill a
 * small array on the stack, which emit then passes on in order. The event codes come from a slot
 * table that configure sets up, so it has to run before messages arrive. onLink undoes the held
 * state of both generations when the bus stops being up.
 */
#include "tarn_input.h"

#include <stdio.h>

namespace vyn::car {

// One pointer for the whole process, read by every TarnInput on each controller message. It does
// not see the voice button.
bool (*g_tarnRawHook)(const vyn::most::View&) = nullptr;

// The slot index is shared by both tables and both protocols: it is the byte position in the newer
// key message and the bit number in the older one. Reordering one table alone would mix up names
// and codes. Code 0 marks a slot without a key, and two slots may share a code, as NAV and MAP do.
const uint32_t TarnDecoder::keys[kSlots] = {3, 4, 0, 5, 0x10001, 0x10002, 0x10002};
const char* const TarnDecoder::names[kSlots] = {"MENU", "BACK", "OPTIONS", "COM",
                                                "MEDIA", "NAV", "MAP"};

namespace {
constexpr uint16_t kFktTarnRotary = 0xC10;
constexpr uint16_t kFktTarnKeys = 0xC20;
constexpr uint16_t kFktRotary = 0xC46;
constexpr uint16_t kFktKeys = 0xC47;
constexpr uint16_t kFktKeysAlt = 0xC4F;
constexpr uint8_t kOpStatus = 0xC;
constexpr unsigned kOlderLogLimit = 40;
constexpr unsigned kNewerLogFirst = 3;
// Inclusive limit: 750 ms counts as long, 749 ms as short.
constexpr uint32_t kLongPressMs = 750;

// Signed step between two readings of a 16-bit counter, taking the shorter way round. From 0xFFFF
// to 0x0002 the low 16 bits of the difference are 3, and the other way they are 0xFFFD, which
// reads as -3.
int16_t wrapDelta(uint32_t now, uint32_t before) {
  return static_cast<int16_t>(static_cast<uint16_t>(now - before));
}

// The head format must consume exactly inst, fkt, op and len, in that order.
void logRaw(const char* head, const vyn::most::View& v) {
  char line[160];
  int n = snprintf(line, sizeof line, head, v.inst, v.fkt, v.op, v.len);
  // Prints at most 16 data bytes. The margin of 4 leaves room for the three characters of one byte
  // and the terminator, so n remains the true length of the text.
  for (uint32_t i = 0; i < v.len && i < 16 && n > 0 && n < static_cast<int>(sizeof line) - 4; ++i)
    n += snprintf(line + n, sizeof line - n, " %02x", v.data[i]);
  printf("%s\n", line);
}

// Maps a clock position to a tilt code, three positions to a direction, with up spanning 12, 1 and
// 2. Position 0 and anything above 12 give 0, which the callers treat as not tilted.
uint32_t clockTilt(uint8_t pos) {
  if (pos == 12 || pos == 1 || pos == 2) return kCodeTiltUp;
  if (pos >= 3 && pos <= 5) return kCodeTiltRight;
  if (pos >= 6 && pos <= 8) return kCodeTiltDown;
  if (pos >= 9 && pos <= 11) return kCodeTiltLeft;
  return 0;
}
}  // namespace

const char* TarnDecoder::slotName(int slot) {
  return slot >= 0 && slot < kSlots ? names[slot] : "?";
}

const char* TarnDecoder::tiltName(uint32_t code) {
  switch (code) {
    case kCodeTiltUp: return "TILT_UP";
    case kCodeTiltDown: return "TILT_DOWN";
    case kCodeTiltLeft: return "TILT_LEFT";
    case kCodeTiltRight: return "TILT_RIGHT";
    default: return "TILT_?";
  }
}

// Appends one event and advances n; once n reaches cap the event is dropped without notice. The
// name pointer is stored as it is, so the text has to outlive the event; the callers here pass
// literals or table entries.
void TarnDecoder::add(TarnEvent* ev, int cap, int& n, int kind, uint32_t code, int down,
                      int delta, const char* name) {
  if (n >= cap) return;
  TarnEvent& e = ev[n++];
  e.kind = kind;
  e.code = code;
  e.down = down;
  e.delta = delta;
  e.name = name;
  e.linkLost = 0;
}

TarnInput::TarnInput() {
  for (int i = 0; i < kSlots; ++i) codes_[i] = TarnDecoder::keys[i];
}

void TarnInput::configure(const TarnConfig& cfg, Callback cb, void* user) {
  cb_ = cb;
  user_ = user;
  inst_ = cfg.inst;
  tarnInst_ = cfg.tarnInst;
  invert_ = cfg.invert;
  pttAssistant_ = cfg.pttAssistant;
  // Slots without a configured code keep what they had, which is the default table after
  // construction. A configured code of 0 unmaps the slot.
  for (int i = 0; i < kSlots; ++i)
    if (cfg.has[i]) codes_[i] = cfg.code[i];
  char line[400];
  int n = snprintf(line, sizeof line,
                   "[Knob] Kivo controller input: instance %02X (TARN35up C46/C47) or %02X (TARN "
                   "C10/C20), rotary%s, keys:",
                   inst_, tarnInst_, invert_ ? " inverted" : "");
  // snprintf returns the length it wanted to write, so n can pass the end of the buffer. The loop
  // condition stops there, before the remaining size would wrap to a huge value.
  for (int i = 0; i < kSlots && n > 0 && n < static_cast<int>(sizeof line); ++i)
    n += snprintf(line + n, sizeof line - n, " %s=%u", TarnDecoder::names[i], codes_[i]);
  printf("%s\n", line);
}

bool TarnInput::attach(vyn::most::Client& client, const TarnConfig& cfg, Callback cb, void* user) {
  configure(cfg, cb, user);
  // The configuration is in place before the first route exists. The client is given this object's
  // address as user data, so the object must stay alive and unmoved for as long as the client can
  // call the trampolines. The chain stops at the first registration that fails, and the loop below
  // then does nothing.
  bool ok = client.addRoute(0xE5, -1, -1, -1, controllerTramp, this) &&
            client.addRoute(0x15, -1, 0x512, kOpStatus, pttTramp, this) &&
            client.addLinkListener(linkTramp, this);
  for (int i = 0; ok && i < 8; ++i) ok = client.addDevCtrl(kDevCtrlKeys[i]);
  if (!ok) printf("[Knob] no room on the MOST client: knob/keys disabled\n");
  return ok;
}

void TarnInput::controllerTramp(const vyn::most::View& v, void* user) {
  static_cast<TarnInput*>(user)->onController(v);
}
void TarnInput::pttTramp(const vyn::most::View& v, void* user) {
  static_cast<TarnInput*>(user)->onPtt(v);
}
void TarnInput::linkTramp(vyn::most::LinkState state, void* user) {
  static_cast<TarnInput*>(user)->onLink(state);
}

void TarnInput::emit(const TarnEvent* ev, int n, bool logKnob) {
  for (int i = 0; i < n; ++i) {
    const TarnEvent& e = ev[i];
    if (logKnob) {
      if (e.kind == kKindRelative)
        printf("[Knob] %s delta=%d -> AA relative key %u\n", e.name, e.delta, e.code);
      else
        printf("[Knob] %s %s -> AA key %u%s\n", e.name, e.down ? "down" : "up", e.code,
               e.code == 0 ? " (unmapped, not sent)" : "");
    }
    if (cb_) cb_(e, user_);
  }
}

// Going straight from one direction to another gives the release of the old one before the press
// of the new one, so two tilts of one generation are never reported as held together.
void TarnInput::tiltChange(Gen& g, uint32_t tilt, TarnEvent* ev, int& n) {
  if (tilt == g.tilt) return;
  if (g.tilt)
    TarnDecoder::add(ev, kMaxEvents, n, kKindKey, g.tilt, 0, 0, TarnDecoder::tiltName(g.tilt));
  if (tilt) TarnDecoder::add(ev, kMaxEvents, n, kKindKey, tilt, 1, 0, TarnDecoder::tiltName(tilt));
  g.tilt = tilt;
}

void TarnInput::keyChange(Gen& g, int slot, bool held, TarnEvent* ev, int& n) {
  // A status message repeats the current state, so only a difference from the remembered one
  // becomes an event.
  if (g.keys[slot] == held) return;
  g.keys[slot] = held;
  TarnDecoder::add(ev, kMaxEvents, n, kKindKey, codes_[slot], held ? 1 : 0, 0,
                   TarnDecoder::names[slot]);
}

void TarnInput::decodeOlder(const vyn::most::View& v, TarnEvent* ev, int& n) {
  const uint8_t* d = v.data;
  if (v.fkt == kFktTarnRotary) {
    // The last two bytes are the marker and the flag, found from the end: bytes 5 and 6 at
    // instance 1, bytes 6 and 7 elsewhere.
    uint32_t L = v.inst == 1 ? 7 : 8;
    if (v.len < L) return;
    if (d[2] == 0xFF || d[L - 2] != 0x1E) {
      // Forgetting the count makes the next valid message a new starting point, so the jump across
      // the invalid stretch is not reported as rotation.
      older_.counter = -1;
      return;
    }
    int32_t cnt = (d[3] << 8) | d[4];
    // With the flag set or no earlier count there is nothing to measure from, so the count is only
    // stored.
    if (d[L - 1] != 0 || older_.counter < 0) {
      older_.counter = cnt;
      return;
    }
    int delta = wrapDelta(static_cast<uint32_t>(cnt), static_cast<uint32_t>(older_.counter));
    older_.counter = cnt;
    if (invert_) delta = -delta;
    if (delta) TarnDecoder::add(ev, kMaxEvents, n, kKindRelative, kCodeRotary, 0, delta, "ROTARY");
    return;
  }
  // 0xC20: key, tilt or push.
  if (v.len < 7 || d[2] == 0xFF || d[3] > 2) return;
  bool pressed = d[3] != 0;
  if (d[5] == 0x1E) {
    if (d[6] != 1) return;
    if (older_.push != pressed) {
      older_.push = pressed;
      TarnDecoder::add(ev, kMaxEvents, n, kKindKey, kCodePush, pressed ? 1 : 0, 0, "PUSH");
    }
  } else if (d[5] == 0x1D) {
    uint32_t tilt = 0;
    if (pressed && d[4] != 0) {
      switch (d[4]) {
        case 1: tilt = kCodeTiltUp; break;
        case 2: tilt = kCodeTiltRight; break;
        case 4: tilt = kCodeTiltDown; break;
        case 8: tilt = kCodeTiltLeft; break;
        default: tilt = 0; break;
      }
    }
    tiltChange(older_, tilt, ev, n);
  } else if (d[5] == 0x00) {
    for (int s = 0; s < kSlots; ++s)
      if (d[6] == (1u << s)) keyChange(older_, s, pressed, ev, n);
  }
}

void TarnInput::decodeNewer(const vyn::most::View& v, TarnEvent* ev, int& n) {
  const uint8_t* d = v.data;
  if (v.fkt == kFktRotary) {
    if (v.len < 5) return;
    int32_t cnt = (d[1] << 8) | d[2];
    // The first count after a start or a link loss finds -1 here and is only stored.
    if (newer_.counter >= 0 && newer_.counter != cnt) {
      int delta = wrapDelta(static_cast<uint32_t>(cnt), static_cast<uint32_t>(newer_.counter));
      if (invert_) delta = -delta;
      if (delta)
        TarnDecoder::add(ev, kMaxEvents, n, kKindRelative, kCodeRotary, 0, delta, "ROTARY");
    }
    newer_.counter = cnt;
    // Tilt is handled before push, so a message that ends a tilt and starts a push gives the tilt
    // release first.
    tiltChange(newer_, clockTilt(d[4]), ev, n);
    bool push = d[3] != 0;
    if (push != newer_.push) {
      newer_.push = push;
      TarnDecoder::add(ev, kMaxEvents, n, kKindKey, kCodePush, push ? 1 : 0, 0, "PUSH");
    }
    return;
  }
  // 0xC47 and 0xC4F both land here and share one set of held keys, so either can release what the
  // other pressed.
  for (uint32_t i = 0; i < kSlots && i < v.len; ++i) keyChange(newer_, i, d[i] != 0, ev, n);
}

// Every controller status message has a fixed number of data bytes: the older rotation 7 at
// instance 1 and 8 elsewhere, the older key message 7, the newer rotation 5 (7 in its long form,
// whose last two bytes carry nothing used here), the newer key messages one byte per slot. A
// message of another length is refused whole: read as far as it goes, a piece of one would press
// keys (a 1-byte key message is MENU held and the others let go) and a longer one would be taken
// from bytes that belong to something else.
bool TarnInput::fitsLayout(const vyn::most::View& v) {
  uint32_t lo = 0, hi = 0;
  switch (v.fkt) {
    case kFktTarnRotary: lo = hi = v.inst == 1 ? 7 : 8; break;
    case kFktTarnKeys: lo = hi = 7; break;
    case kFktRotary: lo = 5, hi = 7; break;
    default: lo = hi = kSlots; break;  // 0xC47, 0xC4F
  }
  if (v.len >= lo && v.len <= hi) return true;
  char want[24];
  if (lo == hi)
    snprintf(want, sizeof want, "%u", lo);
  else
    snprintf(want, sizeof want, "%u to %u", lo, hi);
  vyn_log_limited(&refusedLog_, "[Knob] ",
                  "E5/%02X fkt=%03X len=%u refused: this message has %s data bytes", v.inst, v.fkt,
                  v.len, want);
  return false;
}

void TarnInput::onController(const vyn::most::View& v) {
  // The hook runs ahead of the logging, so a swallowed message is neither printed nor counted.
  if (g_tarnRawHook && g_tarnRawHook(v)) return;
  bool older = v.fkt == kFktTarnRotary || v.fkt == kFktTarnKeys;
  bool newer = v.fkt == kFktRotary || v.fkt == kFktKeys || v.fkt == kFktKeysAlt;
  if (older && loggedOlder_ < kOlderLogLimit) {
    ++loggedOlder_;
    logRaw("[Knob] E5/%02X fkt=%03X op=%X len=%u (TARN protocol):", v);
  } else if (newer) {
    ++loggedNewer_;
    bool notable = v.fkt == kFktRotary && v.len > 6 && (v.data[3] || v.data[5] || v.data[6]);
    if (loggedNewer_ <= kNewerLogFirst || notable) logRaw("[Knob] E5/%02X fkt=%03X op=%X len=%u:", v);
  }
  if (v.op != kOpStatus || v.len == 0 || !v.data) return;
  TarnEvent ev[kMaxEvents];
  int n = 0;
  bool mine = (older && v.inst == tarnInst_) || (newer && v.inst == inst_);
  // The instance is checked first, so a message of another instance is dropped without a refusal
  // line.
  if (!mine || !fitsLayout(v)) return;
  if (older)
    decodeOlder(v, ev, n);
  else
    decodeNewer(v, ev, n);
  emit(ev, n, true);
}

void TarnInput::onPtt(const vyn::most::View& v) {
  if (v.len == 0 || !v.data) return;
  uint8_t s = v.data[0];
  if (s == 1) {
    pttDown_ = true;
    // A second press message restarts the measurement.
    pttMs_ = v.rxMs;
    printf("[PTT] voice button pressed (15/%02X fkt 512 = 01)\n", v.inst);
  } else if (s == 0) {
    bool held = pttDown_;
    // The difference is taken modulo 2^32, so the hold time stays right when the millisecond clock
    // wraps.
    uint32_t ms = held ? v.rxMs - pttMs_ : 0;
    pttDown_ = false;
    if (held && ms >= kLongPressMs) {
      printf("[PTT] voice button released after %u ms (long press%s)\n", ms,
             pttAssistant_ ? ": Google Assistant"
                           : "; VYN_PTT_ASSISTANT=1 would start the Assistant");
      // Press and release go out together, since the length of the press is known only now.
      if (pttAssistant_ && cb_) {
        TarnEvent ev[2];
        int n = 0;
        TarnDecoder::add(ev, 2, n, kKindKey, kCodeAssistant, 1, 0, "PTT");
        TarnDecoder::add(ev, 2, n, kKindKey, kCodeAssistant, 0, 0, "PTT");
        emit(ev, n, false);
      }
    } else {
      printf("[PTT] voice button released after %u ms (short press: Kivo voice)\n", ms);
    }
  } else if (s == 3) {
    pttDown_ = false;
    printf("[PTT] voice button cancelled\n");
  } else {
    printf("[PTT] voice button state %u (ignored)\n", s);
  }
}

void TarnInput::onLink(vyn::most::LinkState state) {
  if (state == vyn::most::kUp) return;
  pttDown_ = false;
  newer_.counter = -1;
  older_.counter = -1;
  // Big enough for everything held at once: one tilt, one push and seven keys for each of two
  // generations make 18.
  TarnEvent ev[kMaxLinkEvents];
  int n = 0;
  auto tilt = [&](Gen& g) {
    if (g.tilt)
      TarnDecoder::add(ev, kMaxLinkEvents, n, kKindKey, g.tilt, 0, 0,
                       TarnDecoder::tiltName(g.tilt));
    g.tilt = 0;
  };
  auto push = [&](Gen& g) {
    if (g.push) TarnDecoder::add(ev, kMaxLinkEvents, n, kKindKey, kCodePush, 0, 0, "PUSH");
    g.push = false;
  };
  tilt(newer_);
  push(newer_);
  tilt(older_);
  push(older_);
  // The state is cleared while the releases are collected, so a second loss in a row finds nothing
  // to release.
  for (int s = 0; s < kSlots; ++s) {
    for (Gen* g : {&newer_, &older_}) {
      if (g->keys[s])
        TarnDecoder::add(ev, kMaxLinkEvents, n, kKindKey, codes_[s], 0, 0, TarnDecoder::names[s]);
      g->keys[s] = false;
    }
  }
  for (int i = 0; i < n; ++i) {
    ev[i].linkLost = 1;
    printf("[Knob] %s released: MOST link %s\n", ev[i].name, vyn::most::linkStateName(state));
    // A slot with code 0 is cleared and logged but its release is not passed on.
    if (ev[i].code != 0 && cb_) cb_(ev[i], user_);
  }
}

}  // namespace vyn::car
