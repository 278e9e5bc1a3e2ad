/*
 * Turns environment variables into the program's audio mode and a filled BrowserConfig. audioMode
 * tries the mode word first and falls back to the Bluetooth switch. readBrowserConfig starts from
 * the struct's defaults, overrides them through the small helpers above it, and clamps selected
 * fields. Nothing is cached, so a later call sees a changed environment.
 */
#include "audio_config.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "vyn_env.h"
#include "vyn_number.h"

namespace vyn {

namespace {

// Base detection ("0x" hexadecimal, leading "0" octal), text after the number ignored; the
// fallback when nothing converts.
int envInt(const char* name, int fallback) {
  // A number outside int still counts as usable, because a clamped result is accepted like an
  // exact one; the fallback is for text that yields no number.
  long long n = 0;
  VynNumResult r = vyn_number(vyn_env_text(name), kVynNumAutoBase, INT_MIN, INT_MAX, &n);
  return r == kVynNumOk || r == kVynNumClamped ? static_cast<int>(n) : fallback;
}

unsigned long envUnsigned(const char* name, unsigned long fallback) {
  long long n = 0;
  VynNumResult r =
      vyn_number(vyn_env_text(name), kVynNumAutoBase, -static_cast<long long>(ULONG_MAX), ULONG_MAX, &n);
  if (r == kVynNumNone || r == kVynNumBad) return fallback;
  if (r == kVynNumClamped) return ULONG_MAX;  // strtoul's reading of a number beyond its range
  return static_cast<unsigned long>(n);       // a negative number wraps, as strtoul has it
}

// Every boolean of the record is on unless the variable holds an off word.
bool onUnlessOff(const char* name) { return envFlag(name) != 0; }

// Callers pass a lower bound of 0, so the final cast cannot wrap: with 0..60, -5 becomes 0 and 100
// becomes 60.
uint32_t clampU(int v, int lo, int hi) {
  if (v > hi) v = hi;
  if (v < lo) v = lo;
  return static_cast<uint32_t>(v);
}

}  // namespace

int envFlag(const char* name) { return vyn_env_bool(name); }

AudioMode audioMode() {
  if (const char* m = vyn_env_text("VYN_AUDIO_MODE")) {
    if (std::strcmp(m, "browser") == 0) return kAudioModeBrowser;
    if (std::strcmp(m, "a2i") == 0) return kAudioModeA2i;
    if (std::strcmp(m, "bt") == 0) return kAudioModeBluetooth;
  }
  // Reached with no mode word or an unrecognised one. Only an off word selects A2i; an unset or
  // unknown switch means Bluetooth.
  return envFlag("VYN_AUDIO_BT") == 0 ? kAudioModeA2i : kAudioModeBluetooth;
}

BrowserConfig readBrowserConfig() {
  BrowserConfig c;
  c.connection = static_cast<uint32_t>(envUnsigned("VYN_BROWSER_CONN", c.connection));
  c.rate = static_cast<uint32_t>(envInt("VYN_BROWSER_RATE", static_cast<int>(c.rate)));
  // Read as signed first, since casting -44100 directly would give 4294923196 instead of 0.
  int force = envInt("VYN_BROWSER_FORCE_RATE", 0);
  c.forceRate = force < 0 ? 0 : static_cast<uint32_t>(force);
  c.idleReleaseSec = envInt("VYN_BROWSER_IDLE_S", c.idleReleaseSec);
  c.promptIdleMs = envInt("VYN_BROWSER_PROMPT_IDLE_MS", c.promptIdleMs);
  // This fallback, like those for preroll, priority and Speex quality, is a literal that overrides
  // the struct's default, so a new default must be set in both places.
  c.lateInputWaitMs = clampU(envInt("VYN_BROWSER_WAIT_MS", 30), 0, 60);
  c.prerollMs = clampU(envInt("VYN_BROWSER_PREROLL_MS", 60), 0, 200);
  c.driftEnabled = onUnlessOff("VYN_BROWSER_DRIFT");
  if (const char* loop = std::getenv("VYN_BROWSER_DRIFT_LOOP")) c.piLoop = std::strcmp(loop, "p") != 0;
  c.priority = clampU(envInt("VYN_BROWSER_PRIO", 15), 0, 63);
  if (const char* r = std::getenv("VYN_BROWSER_RESAMPLER"))
    c.linearResampler = std::strcmp(r, "linear") == 0;
  c.speexQuality = clampU(envInt("VYN_BROWSER_SPEEX_Q", 5), 0, 10);
  // Plain getenv tells empty from unset: an empty value clears the path, an unset one keeps the
  // default.
  if (const char* f = std::getenv("VYN_BROWSER_RESAMPLER_FILE")) c.switchFile = f;
  c.refocusEnabled = onUnlessOff("VYN_BROWSER_REFOCUS");
  c.duckDb = envInt("VYN_DUCK_DB", c.duckDb);
  c.duckAttackMs = static_cast<uint32_t>(envInt("VYN_DUCK_ATTACK_MS", static_cast<int>(c.duckAttackMs)));
  c.duckReleaseMs =
      static_cast<uint32_t>(envInt("VYN_DUCK_RELEASE_MS", static_cast<int>(c.duckReleaseMs)));
  c.duckHoldMs = static_cast<uint32_t>(envInt("VYN_DUCK_HOLD_MS", static_cast<int>(c.duckHoldMs)));
  c.mediaGainDb = envInt("VYN_MEDIA_GAIN_DB", c.mediaGainDb);
  c.guidanceGainDb = envInt("VYN_GUIDANCE_GAIN_DB", c.guidanceGainDb);
  c.systemGainDb = envInt("VYN_SYSTEM_GAIN_DB", c.systemGainDb);
  c.deferAcks = onUnlessOff("VYN_AA_DEFER_ACKS");
  c.reportUnderflows = onUnlessOff("VYN_AA_UNDERFLOW_REPORT");
  return c;
}

}  // namespace vyn
