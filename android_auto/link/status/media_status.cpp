#include "media_status.h"

#include "vyn_files.h"
#include "vyn_nav_record.h"
#include "vyn_log.h"

namespace vyn {

static MediaStatusState g_mediaStatus;

namespace {

std::string withoutControlBytes(const std::string& s) { return vyn_text_line(s); }

}  // namespace

std::string pbAsString(const PbField& field) {
  if (field.data == nullptr || field.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(field.data), field.length);
}

bool parseMediaMetadata(const uint8_t* body, size_t length, AaMediaMetadata* out) {
  *out = AaMediaMetadata();
  if (body == nullptr) return false;
  bool carried = false;
  size_t pos = 0;
  PbField f;
  while (pos < length) {
    // A truncated or over-long varint, a value past the end, a length above 32 bits or an
    // unknown wire type end the reading, as does field number 0.
    if (!readField(body, length, pos, f) || f.number == 0) break;
    if (f.wireType == kPbLen) {
      switch (f.number) {
        case 1: out->title = pbAsString(f); carried = true; break;
        case 2: out->artist = pbAsString(f); carried = true; break;
        case 3: out->album = pbAsString(f); carried = true; break;
        case 5: out->playlist = pbAsString(f); carried = true; break;
        case 4: out->albumArtSize = static_cast<uint32_t>(f.length); carried = true; break;
        default: break;
      }
    } else if (f.wireType == kPbVarint && f.number == 6) {
      out->duration = static_cast<uint32_t>(f.varint);
      carried = true;
    }
  }
  return carried;
}

std::string nowPlayingText(const AaMediaMetadata& meta) {
  return vyn_now_playing_text({meta.title, meta.artist, meta.album});
}

void mediaStatusMessage(const uint8_t* message, size_t length) {
  if (message == nullptr || length < 2) return;
  uint16_t id = static_cast<uint16_t>((message[0] << 8) | message[1]);
  if (id == 0x8001) {
    int32_t state = pbFirstVarint(message, length, 2, 1);
    if (state != g_mediaStatus.lastState) {
      g_mediaStatus.lastState = state;
      vyn_log("[AASession] ", "media status ch12: state %u", static_cast<uint32_t>(state));
    }
    return;
  }
  if (id != 0x8003 || length <= 2) return;
  AaMediaMetadata meta;
  if (!parseMediaMetadata(message + 2, length - 2, &meta)) return;
  std::string text = nowPlayingText(meta);
  if (text == g_mediaStatus.lastText) return;
  // The file is replaced only after a whole write and a good close; the text is remembered only
  // then, so a track that could not be written is tried again when the phone repeats it.
  static VynPublisher publisher;
  if (vyn_now_playing_write(kVynNowPlayingPath, text, &publisher, "[AASession] ")) {
    g_mediaStatus.lastText = text;
  }
  vyn_log("[AASession] ", "now playing: '%s' - '%s'", withoutControlBytes(meta.title).c_str(),
          withoutControlBytes(meta.artist).c_str());
}

}  // namespace vyn
