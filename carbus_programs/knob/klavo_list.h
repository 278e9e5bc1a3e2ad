// Two features on the bridge's bus client:
// - the cluster list (vynkl): while the phone's media is the car's entertainment source, the
//   steering-wheel roller opens a four-row list in the instrument cluster (previous, title, artist,
//   next); a push on the first or last row sends previous or next track; it closes by itself. The
//   entertainment source is recorded in "vyn-aa-source" (rewritten in place).
// - the car signals (vyncs): the phone button becomes key 79, the car's volume changes go to
//   "vyn-aa-volume" (through "vyn-aa-volume.tmp" and rename) for the presenter's pop-up.
//
// Threads: the handlers run on the car-bus connection thread; KlavoList::tick on the main thread.
// g_raw and g_push are the only list values they share (atomic); g_srcConn is one atomic word. The
// volume and phone-button state belong to the connection thread. Times come from the caller
// (tick's `now`) or from the message's receive time (the mute key).
//
// Limits: title and artist at most 25 characters (ISO-8859-15); 20 volume lines logged of each
// kind.
#pragma once

#include <stdint.h>

#include <string>

#include "knob_bridge.h"
#include "most_client.h"

namespace vynkl {

constexpr size_t kTextMax = 25;
constexpr int64_t kCheckMs = 500;
constexpr int64_t kResendMs = 1000;
constexpr int64_t kIdleMs = 8000;

// UTF-8 to ISO-8859-15, at most 25 output characters; what the cluster cannot show becomes "?".
std::string toLatin9(const std::string& in);

struct KlavoList {
  bool enabled = false;
  bool open = false;
  int row = 2;
  int64_t lastActivityMs = 0;
  int64_t lastSendMs = 0;
  int64_t lastCheckMs = 0;
  unsigned updates = 0;
  std::string title;
  std::string artist;

  // Registers the key and routes (unless VYN_KLAVO_LIST is "0"); enables the list when all fit.
  void setup(vyn::most::Client& client);
  void tick(vyn::knob::BusPort& bus, vyn::knob::ForwardFn forward, int64_t now);
  void sendAll(vyn::knob::BusPort& bus);
  void info(vyn::knob::BusPort& bus, uint8_t value);
  void close(vyn::knob::BusPort& bus);
  bool readNowPlaying();
  static bool aaIsSource();
};

void onWheel(const vyn::most::View& v, void* user);
void onSource(const vyn::most::View& v, void* user);
void reset();  // tests: no roller tick, push or source seen

}  // namespace vynkl

namespace vyncs {

// Registers the phone button and the volume pair (unless VYN_CAR_SIGNALS is "0"); the phone
// button's lines go to `forward`; VYN_VOLUME_ALL "1" shows every volume change.
void setup(vyn::most::Client& client, vyn::knob::ForwardFn forward);
void onPhoneButton(const vyn::most::View& v, void* user);
void onVolume(const vyn::most::View& v, void* user);
void onMuteKey(const vyn::most::View& v, void* user);
void reset();  // tests: no writer, nothing pressed, no volume seen, VYN_VOLUME_ALL off

}  // namespace vyncs
