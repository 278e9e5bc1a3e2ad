// Audio settings of the Android Auto program, all taken from the environment.
#pragma once

#include <stdint.h>
#include <string>

namespace vyn {

// -1: unset, empty or any other text; 0: exactly "0", "off", "no" or "false"; 1: exactly "1",
// "on", "yes" or "true" (whole value, case-sensitive).
int envFlag(const char* name);

// Whether this program plays the phone's sound at all.
using AudioMode = int;
constexpr AudioMode kAudioModeBluetooth = 0;  // the phone keeps its sound on Bluetooth
constexpr AudioMode kAudioModeBrowser = 1;    // played through the head unit's audio service
constexpr AudioMode kAudioModeA2i = 2;        // nothing played; differs only in service discovery

// Read from the environment at every call.
AudioMode audioMode();

// Settings of one browser-audio backend.
struct BrowserConfig {
  uint32_t connection = 0xb8;       // VYN_BROWSER_CONN; 0: not routed
  uint32_t rate = 48000;            // VYN_BROWSER_RATE
  uint32_t forceRate = 0;           // VYN_BROWSER_FORCE_RATE
  int32_t idleReleaseSec = 10;      // VYN_BROWSER_IDLE_S
  int32_t promptIdleMs = 1000;      // VYN_BROWSER_PROMPT_IDLE_MS
  uint32_t lateInputWaitMs = 30;    // VYN_BROWSER_WAIT_MS, 0..60
  uint32_t prerollMs = 60;          // VYN_BROWSER_PREROLL_MS, 0..200
  bool driftEnabled = true;         // VYN_BROWSER_DRIFT
  bool piLoop = true;               // VYN_BROWSER_DRIFT_LOOP ("p": proportional loop)
  uint32_t priority = 15;           // VYN_BROWSER_PRIO, 0..63
  bool linearResampler = false;     // VYN_BROWSER_RESAMPLER ("linear")
  uint32_t speexQuality = 5;        // VYN_BROWSER_SPEEX_Q, 0..10
  std::string switchFile = "/tmp/vyn_resampler";  // VYN_BROWSER_RESAMPLER_FILE; empty: none
  bool refocusEnabled = true;       // VYN_BROWSER_REFOCUS
  int32_t duckDb = -12;             // VYN_DUCK_DB
  uint32_t duckAttackMs = 80;       // VYN_DUCK_ATTACK_MS
  uint32_t duckReleaseMs = 500;     // VYN_DUCK_RELEASE_MS
  uint32_t duckHoldMs = 600;        // VYN_DUCK_HOLD_MS
  int32_t mediaGainDb = 0;          // VYN_MEDIA_GAIN_DB
  int32_t guidanceGainDb = 0;       // VYN_GUIDANCE_GAIN_DB
  int32_t systemGainDb = 0;         // VYN_SYSTEM_GAIN_DB
  bool deferAcks = true;            // VYN_AA_DEFER_ACKS
  bool reportUnderflows = true;     // VYN_AA_UNDERFLOW_REPORT
};

// Starts from the defaults and overrides each field whose variable gives a usable value.
BrowserConfig readBrowserConfig();

}  // namespace vyn
