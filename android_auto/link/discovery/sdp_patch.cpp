// Patchers that fit the service-discovery response to the car and to the session's modes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <functional>
#include <string>

#include "audio_config.h"
#include "pb.h"
#include "protocol.h"
#include "sdp.h"
#include "vyn_env.h"
#include "vyn_log.h"
#include "vyn_number.h"

namespace vyn {

namespace {

// Fits a serialized service-discovery response to the car: video, touch, channel and audio-offer
// settings come from the car configuration, the audio mode and environment variables.
// composeServiceDiscovery fills one byte vector and hands it through the patchers in a fixed
// order. Edits that can change a message's length build a second vector field by field and swap it
// in only after the whole walk has succeeded, so a response that cannot be parsed stays as it was.
// The guidance retype instead overwrites a byte where it stands, and the system-audio sink is
// appended at the end.
const char kLog[] = "[SDR] ";

// Copies the field with its key and length bytes, so unknown fields survive exactly as encoded.
// `data` must be the buffer whose walk produced `f`, since start and end are offsets into it: for
// a nested field that is the enclosing message, not the response.
void copyField(std::vector<uint8_t>& out, const uint8_t* data, const PbField& f) {
  out.insert(out.end(), data + f.start, data + f.end);
}

// Negative values go out in their sign-extended 64-bit form (10 bytes).
void putSigned(std::vector<uint8_t>& out, uint64_t field, int value) {
  // The cast through int64_t extends the sign first; going straight from a 32-bit unsigned value
  // would turn -1 into 4294967295.
  putVarintField(out, field, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// A service entry written with the one-byte key 0x0A.
bool entryKey(const uint8_t* data, const PbField& f) {
  return data[f.start] == 0x0A && f.wireType == kPbLen;
}

// Channel id of an entry whose first field is the one-byte key 0x08 (channel id, varint).
bool firstFieldChannel(const PbField& entry, uint64_t& channel) {
  // `channel` is set only once this check has passed, so callers test the result before they read
  // it.
  if (entry.length < 2 || entry.data[0] != 0x08) return false;
  size_t pos = 1;
  return getVarint(entry.data, entry.length, pos, channel);
}

using LeafFn = std::function<bool(const uint8_t*, size_t, std::vector<uint8_t>&)>;

// Writes the message again with every field path[0] (wire type 2) rebuilt: inside it every field
// path[1], and so on; the innermost messages go through `leaf`. Everything else is copied.
bool rebuildNested(const uint8_t* data, size_t length, const uint64_t* path, size_t depth,
                   const LeafFn& leaf, std::vector<uint8_t>& out) {
  // Depth 0 means the whole path has been walked. With the path {3, 4}, the first call opens field
  // 3, the second opens field 4, and the third hands that message to `leaf`.
  if (depth == 0) return leaf(data, length, out);
  bool failed = false;
  bool ok = forEachField(data, length, [&](const PbField& f) {
    if (f.number == path[0] && f.wireType == kPbLen) {
      std::vector<uint8_t> inner;
      if (!rebuildNested(f.data, f.length, path + 1, depth - 1, leaf, inner)) {
        // Kept apart from the walk's own result, so a failure deep inside reaches the caller
        // whatever forEachField reports for a walk that was stopped early.
        failed = true;
        return false;
      }
      // The length prefix is computed anew from `inner`, at each level on the way out, which is
      // what lets a leaf grow or shrink its message.
      putLen(out, f.number, inner);
    } else {
      copyField(out, data, f);
    }
    return true;
  });
  return ok && !failed;
}

// Rebuilds, along `path`, every service entry that has a varint field 1 equal to `channel`.
// An entry that cannot be parsed is copied unchanged. Returns the number rebuilt; the response is
// replaced only when that is above 0 (and left alone when its top level cannot be parsed).
int rebuildChannel(std::vector<uint8_t>& response, uint64_t channel, const uint64_t* path,
                   size_t depth, const LeafFn& leaf) {
  // Points into the response, which therefore must not be touched until the walk is over; all
  // output goes to `out`.
  const uint8_t* data = response.data();
  std::vector<uint8_t> out;
  out.reserve(response.size() + 32);
  int rebuilt = 0;
  bool ok = forEachField(data, response.size(), [&](const PbField& f) {
    if (f.number == 1 && f.wireType == kPbLen) {
      bool match = false;
      bool parsed = forEachField(f.data, f.length, [&](const PbField& g) {
        if (g.number == 1 && g.wireType == kPbVarint && g.varint == channel) match = true;
      });
      std::vector<uint8_t> entry;
      // A matching entry counts as rebuilt even when nothing in it lies on `path`; it is then
      // written back with the same fields.
      if (parsed && match && rebuildNested(f.data, f.length, path, depth, leaf, entry)) {
        putLen(out, 1, entry);
        ++rebuilt;
        return;
      }
    }
    copyField(out, data, f);
  });
  if (!ok || rebuilt == 0) return 0;
  response.swap(out);
  return rebuilt;
}

// Each flag says whether its value replaces the one in the response; with the flag false the old
// field is copied. The four inset numbers share one flag because they are written as one block.
struct VideoSettings {
  bool res = false, fps = false, mw = false, mh = false, dpi = false, par = false, insets = false;
  int resValue = 0, fpsCode = 0, mwValue = 0, mhValue = 0, dpiValue = 0, parValue = 0;
  int top = 0, bottom = 0, left = 0, right = 0;
};

// Builds one video configuration in `out`. Varint fields are replaced where they stand and only if
// present; the pixel aspect ratio and the insets are also added when missing.
bool rebuildVideoConfig(const uint8_t* data, size_t length, const VideoSettings& s,
                        std::vector<uint8_t>& out) {
  bool hadPar = false;
  const uint8_t* oldMargins = nullptr;
  size_t oldMarginsLength = 0;
  bool ok = forEachField(data, length, [&](const PbField& f) {
    if (f.wireType == kPbVarint) {
      if (f.number == 8) hadPar = true;
      bool applied = false;
      int value = 0;
      switch (f.number) {
        case 1: applied = s.res; value = s.resValue; break;
        case 2: applied = s.fps; value = s.fpsCode; break;
        case 3: applied = s.mw; value = s.mwValue; break;
        case 4: applied = s.mh; value = s.mhValue; break;
        // The density is carried in both field 5 and field 9, so both take the same value and
        // cannot drift apart.
        case 5:
        case 9: applied = s.dpi; value = s.dpiValue; break;
        case 8: applied = s.par; value = s.parValue; break;
        default: break;
      }
      if (applied) {
        putSigned(out, f.number, value);
        return;
      }
    } else if (f.number == 11 && f.wireType == kPbLen && s.insets) {
      // The old block is held back rather than copied, because its other fields are merged into
      // the new one after the walk. Should field 11 occur twice, the last one counts.
      oldMargins = f.data;
      oldMarginsLength = f.length;
      return;
    }
    copyField(out, data, f);
  });
  if (!ok) return false;
  if (s.par && !hadPar) putSigned(out, 8, s.parValue);
  if (s.insets) {
    std::vector<uint8_t> margins;
    putSigned(margins, 1, s.top);
    putSigned(margins, 2, s.bottom);
    putSigned(margins, 3, s.left);
    putSigned(margins, 4, s.right);
    std::vector<uint8_t> block;
    putLen(block, 1, margins);
    // Only field 1, the margins, is replaced; whatever else the old block held follows the new
    // margins. A block that cannot be parsed fails the whole rebuild, and the entry stays
    // unchanged.
    if (oldMargins != nullptr && !forEachField(oldMargins, oldMarginsLength, [&](const PbField& f) {
          if (f.number != 1) copyField(block, oldMargins, f);
        })) {
      return false;
    }
    putLen(out, 11, block);
  }
  return true;
}

const char* keepMark(bool applied) { return applied ? "" : "(keep)"; }

}  // namespace

int patchMainVideo(std::vector<uint8_t>& response) { return patchMainVideo(response, carConfig()); }

// Gathers the settings first and then applies them in a single rebuild of channel 6. Returns 1
// when the response was rewritten and 0 when it was left alone.
int patchMainVideo(std::vector<uint8_t>& response, const CarConfig& car) {
  VideoSettings s;
  s.res = envInt("VYN_VID_RES", s.resValue);
  s.mw = envInt("VYN_VID_MW", s.mwValue);
  s.mh = envInt("VYN_VID_MH", s.mhValue);
  int par = 0;
  if (envInt("VYN_VID_PAR", par) && par > 0) {
    s.par = true;
    s.parValue = par;
  }

  // Tests the size coded in carplay.ini, not car.width, which may already have been raised to the
  // size of the panel: such a car can report 1180 here and 1280 there.
  const bool round = car.kind == kVehiclePello && car.iniWidth == 1180 && car.iniHeight == 480;
  const int side = round ? 40 : 0;
  s.dpi = true;
  s.dpiValue = round ? 152 : 140;
  int dpi = 0;
  if (envInt("VYN_VID_DPI", dpi)) {
    // A density below 1 switches the override off, so VYN_VID_DPI=0 keeps the value already in the
    // response.
    s.dpi = dpi >= 1;
    s.dpiValue = s.dpi ? dpi : 0;
  }

  const int wc = car.width;
  const int hc = car.height;
  const char* nativeText = getenv("VYN_VID_NATIVE");
  // Native mode shows the car's picture unscaled in the 1280x720 frame, so it is refused for a
  // screen that does not fit in it.
  const bool native = nativeText != nullptr && nativeText[0] == '1' && wc <= 1280 && hc <= 720;
  const int w = native ? wc : 1280;
  int d = hc;
  if (!native && wc > 0) {
    // Height of the car's screen once scaled to a width of 1280: 1920x720 gives 720 * 1280 / 1920
    // = 480. 800x480 gives 768, which the next line caps at 720 so that the bottom inset cannot
    // become negative. The 64-bit product avoids overflow.
    d = static_cast<int>(static_cast<int64_t>(hc) * 1280 / wc);
    if (d > 720) d = 720;
  }

  char defaultInsets[64];
  // Order is top, bottom, left, right. A 1280x480 car gets "0,240,0,0", with 40 for both sides on
  // the round display; a native 800x480 one gets "0,240,0,480", the unused rest of the frame.
  snprintf(defaultInsets, sizeof defaultInsets, "0,%d,%d,%d", 720 - d, side, side + 1280 - w);
  const char* insetsText = defaultInsets;
  if (const char* t = vyn_env_text("VYN_VID_INSETS")) insetsText = t;
  if (strcmp(insetsText, "off") != 0) {
    int v[4] = {0, 0, 0, 0};
    // Top and bottom are required; left and right stay 0 when left out, so "0,240" is enough. Text
    // with fewer than two numbers leaves the insets in the response alone, as "off" does.
    if (sscanf(insetsText, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) >= 2) {
      s.insets = true;
      s.top = v[0];
      s.bottom = v[1];
      s.left = v[2];
      s.right = v[3];
    }
  }

  const char* fpsText = vyn_env_text("VYN_VID_FPS");
  if (fpsText != nullptr) {
    long long fps = 0;
    vyn_number(fpsText, 0, LLONG_MIN, LLONG_MAX, &fps);
    // The message holds a code, not the rate: 30 is written as 1 and 60 as 2. Other rates keep the
    // existing field.
    if (fps == 30 || fps == 60) {
      s.fps = true;
      s.fpsCode = fps == 30 ? 1 : 2;
    }
  }

  if (!s.res && !s.mw && !s.mh && !s.insets && !s.dpi && !s.par) return 0;

  static const uint64_t kPath[] = {3, 4};  // media sink, video configuration
  int rebuilt = rebuildChannel(response, 6, kPath, 2,
                               [&](const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
                                 return rebuildVideoConfig(data, length, s, out);
                               });
  if (rebuilt == 0) return 0;
  if (round) {
    vyn_log(kLog, "PELLO round display (carplay.ini 1180_480): default DPI 152, side insets 40 px "
                  "(VYN_VID_DPI / VYN_VID_INSETS override)");
  }
  vyn_log(kLog, "main VideoConfig override: res=%s%d mw=%s%d mh=%s%d dpi=%s%d insets=%s(%d,%d,%d,%d)",
          keepMark(s.res), s.resValue, keepMark(s.mw), s.mwValue, keepMark(s.mh), s.mhValue,
          keepMark(s.dpi), s.dpiValue, keepMark(s.insets), s.top, s.bottom, s.left, s.right);
  if (s.par) vyn_log(kLog, "pixel_aspect_ratio_e4=%d", s.parValue);
  vyn_log(kLog, "frame rate: %s", s.fps ? fpsText : "manifest (60)");
  return 1;
}

bool patchTouchConfig(std::vector<uint8_t>& response) {
  // envInt leaves `h` alone when the variable is unset, so 720 is the default. A height of 480
  // means no patch at all.
  int h = 720;
  envInt("VYN_TOUCH_CFG_H", h);
  if (h == 480) return false;
  static const uint64_t kPath[] = {4, 2};  // input source, touchscreen
  int rebuilt = rebuildChannel(response, 7, kPath, 2,
                               [&](const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
                                 return forEachField(data, length, [&](const PbField& f) {
                                   if (f.number == 2 && f.wireType == kPbVarint) {
                                     putSigned(out, 2, h);
                                   } else {
                                     copyField(out, data, f);
                                   }
                                 });
                               });
  if (rebuilt == 0) return false;
  vyn_log(kLog, "touchscreen declared 1280x%d", h);
  return true;
}

int dropSdrChannels(std::vector<uint8_t>& response) {
  const char* list = vyn_env_text("VYN_SDR_DROP");
  if (list != nullptr && (strcmp(list, "none") == 0 || strcmp(list, "0") == 0)) return 0;
  if (list == nullptr) {
    // Without a list, channel 9 goes only in Bluetooth audio mode. A list that is set applies in
    // every mode, and "none" or "0" turns dropping off altogether.
    if (audioMode() != kAudioModeBluetooth) return 0;
    list = "9";
  }
  int ids[16];
  size_t n = parseChannelList(list, ids, 16);
  if (n == 0) return 0;

  const uint8_t* data = response.data();
  std::vector<uint8_t> out;
  out.reserve(response.size());
  int dropped = 0;
  bool ok = forEachField(data, response.size(), [&](const PbField& f) {
    uint64_t channel;
    if (entryKey(data, f) && firstFieldChannel(f, channel)) {
      for (size_t i = 0; i < n; ++i) {
        if (channel == static_cast<uint64_t>(ids[i])) {
          vyn_log(kLog, "dropped channel %u (VYN_SDR_DROP=%s)", static_cast<unsigned>(channel), list);
          ++dropped;
          // Leaving without a copy is what removes the entry; the rest reach copyField below.
          return;
        }
      }
    }
    copyField(out, data, f);
  });
  if (!ok || dropped == 0) return 0;
  response.swap(out);
  return dropped;
}

// Changes the stream type of the guidance sink from 1 to 2. Both fit in one byte, so no enclosing
// length changes and the response can be edited in place. A second run finds no 1 left and does
// nothing.
int retypeGuidanceSink(std::vector<uint8_t>& response) {
  const int g = envFlag("VYN_GUIDANCE_BT");
  const AudioMode mode = audioMode();
  if (mode == kAudioModeBrowser) {
    if (g == 1) {
      vyn_log(kLog, "VYN_GUIDANCE_BT=1 ignored in browser audio mode: channel 8 stays GUIDANCE");
    }
    return 0;
  }
  // An envFlag result of -1 leaves the choice to the audio mode; 1 forces the change outside
  // browser mode, and 0 forbids it.
  if (!(g == 1 || (g == -1 && mode == kAudioModeBluetooth))) return 0;

  uint8_t* data = response.data();
  const size_t length = response.size();
  int changed = 0;
  size_t pos = 0;
  PbField f;
  while (pos < length && readField(data, length, pos, f)) {
    uint64_t channel;
    if (!entryKey(data, f) || !firstFieldChannel(f, channel) || channel != kChGuidance) continue;
    size_t epos = 0;
    PbField e;
    while (epos < f.length && readField(f.data, f.length, epos, e)) {
      if (e.number != 3 || e.wireType != kPbLen) continue;
      size_t spos = 0;
      PbField s;
      while (spos < e.length && readField(e.data, e.length, spos, s)) {
        // Accepts only key 0x10 followed by a value of exactly one byte equal to 1, since just
        // that byte is overwritten.
        if (e.data[s.start] == 0x10 && s.end - s.valueStart == 1 && e.data[s.valueStart] == 1) {
          // `e.data` is a read-only view into the response; its distance from `data` turns the
          // nested offset into one in the writable buffer.
          data[(e.data - data) + s.valueStart] = 2;
          ++changed;
          vyn_log(kLog, "channel %d audio sink: GUIDANCE -> SYSTEM_AUDIO (nav prompts over Bluetooth; "
                        "VYN_GUIDANCE_BT=0 disables)", kChGuidance);
        }
      }
      if (spos < e.length) return changed;  // unreadable field: the walk ends here
    }
    if (epos < f.length) return changed;
  }
  return changed;
}

int addSystemAudioSink(std::vector<uint8_t>& response) {
  const int flag = envFlag("VYN_SYSTEM_SINK");
  if (flag == 0 || (flag == -1 && audioMode() != kAudioModeBrowser)) return 0;
  const uint8_t* data = response.data();
  size_t pos = 0;
  PbField f;
  while (pos < response.size() && readField(data, response.size(), pos, f)) {
    uint64_t channel;
    // An entry already there is kept, so running this twice does not declare the channel twice.
    if (entryKey(data, f) && firstFieldChannel(f, channel) && channel == kChSystemAudio) return 0;
  }
  // A complete entry with its key and lengths included, so it can be appended as it stands.
  // Changing the size of anything inside means changing the lengths around it as well.
  static const uint8_t kEntry[] = {0x0A, 0x11, 0x08, 0x10, 0x1A, 0x0D, 0x08, 0x01, 0x10, 0x02,
                                   0x1A, 0x07, 0x08, 0x80, 0x7D, 0x10, 0x10, 0x18, 0x01};
  static_assert(sizeof kEntry == 19, "channel 16 entry");
  response.insert(response.end(), kEntry, kEntry + sizeof kEntry);
  vyn_log(kLog, "added channel %d: SYSTEM_AUDIO sink, 16 kHz mono (VYN_SYSTEM_SINK=0 leaves it out)", kChSystemAudio);
  return 1;
}

int limitGuidanceOffers(std::vector<uint8_t>& response) {
  if (audioMode() != kAudioModeBrowser) return 0;
  // Stays in force when VYN_GUIDANCE_RATE is unset or is no number. Values above 192000 are
  // clamped, not rejected, and 0 keeps every offer.
  long rate = 48000;
  if (const char* t = vyn_env_text("VYN_GUIDANCE_RATE")) {
    long long v = 0;
    VynNumResult r = vyn_number(t, kVynNumAutoBase, 0, 192000, &v);
    if (r == kVynNumOk || r == kVynNumClamped) {
      rate = static_cast<long>(v);
      if (rate == 0) return 0;
    }
  }
  int n = keepAudioSinkRate(response, 8, static_cast<uint32_t>(rate));
  if (n > 0) {
    vyn_log(kLog, "channel %d guidance sink: offering %ld Hz only (%d other offer%s removed; "
                  "VYN_GUIDANCE_RATE=0 keeps all)",
            8, rate, n, n == 1 ? "" : "s");
  }
  return n;
}

namespace {

// Rewrites a media sink keeping only the audio configurations of `rate`, when some are kept and
// some removed; returns the number removed (0: `out` untouched).
int limitSink(const uint8_t* data, size_t length, uint32_t rate, std::vector<uint8_t>& out) {
  // The first walk only counts, the second writes. For offers of 48000 and 16000 with `rate` 48000
  // that is one kept and one removed, so the result is 1.
  int kept = 0, removed = 0;
  auto isConfig = [](const PbField& f) { return f.number == 3 && f.wireType == kPbLen; };
  auto keeps = [&](const PbField& f) {
    uint64_t r;
    // A configuration without a rate field counts as one to remove.
    return firstVarintField(f.data, f.length, 1, r) && r == rate;
  };
  if (!forEachField(data, length, [&](const PbField& f) {
        if (isConfig(f)) (keeps(f) ? kept : removed)++;
      })) {
    return 0;
  }
  // With no offer of the wanted rate the sink is left whole, so a rate the car does not offer can
  // never empty it.
  if (kept == 0 || removed == 0) return 0;
  forEachField(data, length, [&](const PbField& f) {
    if (!isConfig(f) || keeps(f)) copyField(out, data, f);
  });
  return removed;
}

}  // namespace

int keepAudioSinkRate(std::vector<uint8_t>& response, uint32_t channel, uint32_t rate) {
  if (response.empty() || rate == 0) return 0;
  const uint8_t* data = response.data();
  std::vector<uint8_t> out;
  out.reserve(response.size());
  int total = 0;
  bool ok = forEachField(data, response.size(), [&](const PbField& f) {
    uint64_t ch;
    // Once an entry has lost offers, `total` is above 0 and all later entries are copied as they
    // are.
    if (total == 0 && entryKey(data, f) && firstVarintField(f.data, f.length, 1, ch) && ch == channel) {
      std::vector<uint8_t> entry;
      int removed = 0;
      bool parsed = forEachField(f.data, f.length, [&](const PbField& g) {
        if (g.number == 3 && g.wireType == kPbLen) {
          std::vector<uint8_t> sink;
          int r = limitSink(g.data, g.length, rate, sink);
          if (r > 0) {
            putLen(entry, 3, sink);
            removed += r;
            return;
          }
        }
        copyField(entry, f.data, g);
      });
      if (parsed && removed > 0) {
        putLen(out, 1, entry);
        total += removed;
        return;
      }
    }
    copyField(out, data, f);
  });
  // Also covers an entry that had nothing to remove: `out` is then thrown away and the caller's
  // bytes stay.
  if (!ok || total == 0) return 0;
  response.swap(out);
  return total;
}

bool sdrIdentityWanted() {
  const char* wireless = getenv("VYN_WIRELESS");
  // A word that is not recognised as off keeps the identity on. VYN_SDR_IDENTITY counts by being
  // present, even with an empty value.
  return wireless == nullptr || wireless[0] == '\0' || vyn_bool_word(wireless) != 0 ||
         getenv("VYN_SDR_IDENTITY") != nullptr;
}

std::vector<uint8_t> composeServiceDiscovery(const SdrIdentity* identity, const CarConfig& car) {
  std::vector<uint8_t> body;
  if (identity != nullptr) {
    body = buildServiceDiscovery(kDhuSdpProtobuf, kDhuSdpProtobufSize, *identity);
  } else {
    body.assign(kDhuSdpProtobuf, kDhuSdpProtobuf + kDhuSdpProtobufSize);
  }
  // Results are ignored because a patcher with nothing to do leaves the body valid for the next.
  // Order matters: dropping runs before the system-audio sink is added, so VYN_SDR_DROP cannot
  // remove that added sink.
  patchMainVideo(body, car);
  patchTouchConfig(body);
  dropSdrChannels(body);
  retypeGuidanceSink(body);
  addSystemAudioSink(body);
  limitGuidanceOffers(body);
  return body;
}

}  // namespace vyn
