// The car's central controller (rotary knob with tilt and push, seven keys) and the steering
// wheel's voice button as discrete events: key presses and releases with a phone key code, and
// relative rotary steps. Two generations of the controller protocol (newer 0xC46/0xC47/0xC4F,
// older 0xC10/0xC20) keep separate held states; only changes are reported, and everything held is
// released when the bus link goes down.
//
// Threads: attach() on the program's thread before the client starts; onController, onPtt and
// onLink (and so the callback) on the client's connection thread, one at a time; the decoder's
// state is touched only there.
//
// Limits: 16 events per controller message, 18 on a link loss (more are dropped); 40 older and
// 3 newer-generation messages logged raw (then only newer 0xC46 ones with a non-zero byte 3, 5
// or 6).
#pragma once

#include <stdint.h>

#include "most_client.h"
#include "vyn_log.h"

namespace vyn::car {

struct TarnEvent {
  int kind = 0;  // 1 key, 2 relative
  uint32_t code = 0;  // 0: unmapped
  int down = 0;
  int delta = 0;
  const char* name = "";
  int linkLost = 0;
};

constexpr int kKindKey = 1;
constexpr int kKindRelative = 2;
constexpr int kSlots = 7;

struct TarnConfig {
  uint8_t inst = 3;
  uint8_t tarnInst = 1;
  bool invert = false;
  bool has[kSlots] = {};
  uint32_t code[kSlots] = {};
  bool pttAssistant = false;
};

constexpr uint32_t kCodeRotary = 0x10000;
constexpr uint32_t kCodePush = 23;
constexpr uint32_t kCodeTiltUp = 19;
constexpr uint32_t kCodeTiltDown = 20;
constexpr uint32_t kCodeTiltLeft = 21;
constexpr uint32_t kCodeTiltRight = 22;
constexpr uint32_t kCodeAssistant = 84;
constexpr int kMaxEvents = 16;
constexpr int kMaxLinkEvents = 18;

constexpr uint16_t kDevCtrlKeys[8] = {0xE510, 0xE503, 0xE505, 0xE512,
                                      0xE514, 0xE501, 0xE502, 0x1502};

// Sees every controller message first; true swallows it.
extern bool (*g_tarnRawHook)(const vyn::most::View&);

struct TarnDecoder {
  static const uint32_t keys[kSlots];
  static const char* const names[kSlots];
  static const char* slotName(int slot);
  static const char* tiltName(uint32_t code);  // "TILT_?" outside 19..22
  static void add(TarnEvent* ev, int cap, int& n, int kind, uint32_t code, int down, int delta,
                  const char* name);
};

class TarnInput {
 public:
  using Callback = void (*)(const TarnEvent&, void* user);
  TarnInput();

  bool attach(vyn::most::Client& client, const TarnConfig& cfg, Callback cb, void* user);
  // Without registering: the configuration and callback only (attach's steps 1 and 2).
  void configure(const TarnConfig& cfg, Callback cb, void* user);

  void onController(const vyn::most::View& v);
  void onPtt(const vyn::most::View& v);
  void onLink(vyn::most::LinkState state);

  static void controllerTramp(const vyn::most::View& v, void* user);
  static void pttTramp(const vyn::most::View& v, void* user);
  static void linkTramp(vyn::most::LinkState state, void* user);

  uint32_t code(int slot) const { return codes_[slot]; }

 private:
  struct Gen {
    int32_t counter = -1;
    uint32_t tilt = 0;
    bool push = false;
    bool keys[kSlots] = {};
  };
  void emit(const TarnEvent* ev, int n, bool logKnob);
  void tiltChange(Gen& g, uint32_t tilt, TarnEvent* ev, int& n);
  void keyChange(Gen& g, int slot, bool held, TarnEvent* ev, int& n);
  void decodeOlder(const vyn::most::View& v, TarnEvent* ev, int& n);
  void decodeNewer(const vyn::most::View& v, TarnEvent* ev, int& n);
  // False (with a line) for a status message whose data is not as long as its layout.
  bool fitsLayout(const vyn::most::View& v);

  uint8_t inst_ = 3;
  uint8_t tarnInst_ = 1;
  bool invert_ = false;
  bool pttAssistant_ = false;
  uint32_t codes_[kSlots];
  Callback cb_ = nullptr;
  void* user_ = nullptr;
  Gen newer_;
  Gen older_;
  bool pttDown_ = false;
  uint32_t pttMs_ = 0;
  unsigned loggedNewer_ = 0;
  unsigned loggedOlder_ = 0;
  VynRateLimit refusedLog_ = {8, 100, 0};
};

}  // namespace vyn::car
