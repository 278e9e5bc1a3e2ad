// Fuzz targets for the readers of the navigation and media-status channels.
// Built twice: AA_FUZZ_NAV for the navigation export, AA_FUZZ_MEDIA for the media status.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "media_status.h"
#include "nav_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(AA_FUZZ_NAV)
  // Two bytes of message id, then the payload. The record is built as the export builds it.
  if (size < 2) return 0;
  uint16_t id = static_cast<uint16_t>(0x8000 | ((data[0] << 8 | data[1]) & 0x0007));
  vyn::NavInfo nav;
  // A few messages in a row, as a phone sends them, so state carries from one to the next.
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  for (int round = 0; round < 3; ++round) {
    if (vyn::nav_apply(&nav, id, left ? p : nullptr, left)) {
      ++nav.seq;
      std::string record = vyn::nav_format_record(nav);
      if (record.empty() || record.size() > vyn::kNavRecordCap) std::abort();
      size_t lines = 0;
      for (char c : record) lines += c == '\n';
      if (lines != 12) std::abort();
    }
    id = static_cast<uint16_t>(0x8003 + (id + 1) % 5);
    if (left > 0) {
      ++p;
      --left;
    }
  }
#elif defined(AA_FUZZ_MEDIA)
  vyn::AaMediaMetadata meta;
  if (vyn::parseMediaMetadata(data, size, &meta)) {
    std::string text = vyn::nowPlayingText(meta);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines != 3 || text.back() != '\n') std::abort();
  }
  if (meta.albumArtSize > size) std::abort();
  (void)vyn::pbFirstVarint(data, size, 0, 1);
#endif
  return 0;
}
