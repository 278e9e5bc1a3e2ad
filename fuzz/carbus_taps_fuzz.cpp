// The car's answers as two car-bus programs take them on their client's connection thread:
// sndlink's tap (the answer to a build or removal in flight) and vyn_hwvideo's taps (the registry
// notification, the video connection master's and sink's answers).
//
// The first input byte chooses the program and its set-up (bit 0: vyn_hwvideo; bit 1: the own
// device known; bit 2: the ConnectionMaster's address known; bit 3: a removal, else a build;
// bit 4: any handle); bytes 1-2 are the handle waited for. The rest are messages, each:
//   kind (1: 0xFF a registry notification, else a message of this class % 6) | fblock (1) |
//   fkt (2) | op (1) | target (2) | source (2) | length (1) | data (cut at the end)
// A registry notification carries its data as the notification's bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "hwvideo.h"
#include "most_wire.h"
#include "sndlink.h"

namespace most = vyn::most;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // a line per answer
  if (!quiet) abort();
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const bool hw = (mode & 1) != 0;
  const int handle = (mode & 16) ? -1 : (data[1] << 8 | data[2]);
  if (hw) {
    vyn::hwvideo::resetSeen((mode & 2) ? 0x0180 : 0);
  } else {
    vyn::sndlink::setAnswerPeers((mode & 2) ? 0x0180 : 0, (mode & 4) ? 0x0110 : 0);
    vyn::sndlink::armAnswer((mode & 8) ? 0x054 : 0x053, handle);
  }
  int first = 0;
  size_t pos = 3;
  while (pos + 10 <= size) {
    const uint8_t kind = data[pos];
    most::View v;
    v.fblock = data[pos + 1];
    v.fkt = static_cast<uint16_t>((data[pos + 2] << 8 | data[pos + 3]) & 0xFFF);
    v.op = data[pos + 4] & 0x0F;
    v.target = static_cast<uint16_t>(data[pos + 5] << 8 | data[pos + 6]);
    v.source = static_cast<uint16_t>(data[pos + 7] << 8 | data[pos + 8]);
    size_t len = data[pos + 9];
    pos += 10;
    if (len > size - pos) len = size - pos;
    v.data = len ? data + pos : nullptr;
    v.len = static_cast<uint32_t>(len);
    pos += len;
    if (hw) {
      if (kind == 0xFF)
        vyn::hwvideo::registryTap(most::kNotifyRegistry, v.data, v.len);
      else
        vyn::hwvideo::replyTap(v, static_cast<most::MsgClass>(kind % 6));
      const vyn::hwvideo::Seen s = vyn::hwvideo::seen();
      if (s.source < -1 || s.source > 0xFF || s.d7 < 0 || s.d7 > 0xFFFF || s.d8 < 0 ||
          s.d8 > 0xFFFF)
        __builtin_trap();
    } else {
      vyn::sndlink::answerTap(v, static_cast<most::MsgClass>(kind % 6));
      // The first final answer holds.
      const int r = vyn::sndlink::answerResult();
      if (r < -1 || r > 1 || (first != 0 && r != first)) __builtin_trap();
      first = r;
    }
  }
  if (!hw) vyn::sndlink::disarmAnswer();
  return 0;
}
