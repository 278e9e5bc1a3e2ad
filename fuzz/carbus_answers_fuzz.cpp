// Messages from the car bus as the car-bus programs' handlers take them: the controller bridge's
// cluster list (the roller and its push, the entertainment source, written to "vyn-aa-source")
// and car signals (the phone button, the volume pair written to "vyn-aa-volume", the mute key),
// the bus watcher's tap, change filter and info handler, and the lines the audio-connection
// program makes of the ConnectionMaster's refusals and table status. Markers and files live in a
// temporary root.
// Input: records of handler (1) | fkt (2) | op (1) | class (1) | length (1) | data (cut at the
// end of the input).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "klavo_list.h"
#include "knob_bridge.h"
#include "mostwatch.h"
#include "sndlink.h"

namespace {

uint32_t g_sink = 0;
void forward(const char* line, size_t len) { g_sink += static_cast<uint32_t>(len) + (len ? line[0] : 0); }

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/vyn-carbus-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  vyn::knob::setRoot(dir);
  if (system(("mkdir -p '" + std::string(dir) + "/fs/ram3'").c_str()) != 0) abort();
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();  // the watcher prints every message
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  vynkl::reset();
  vyncs::reset();
  vyn::most::Client client;  // the car signals set up on a client of their own, as in the bridge
  vyncs::setup(client, forward);
  vyn::mw::reset();
  size_t pos = 0;
  uint32_t rx = 0;
  while (pos + 6 <= size) {
    vyn::most::View v;
    const uint8_t handler = data[pos] % 9;
    v.fkt = static_cast<uint16_t>((data[pos + 1] << 8 | data[pos + 2]) & 0xFFF);
    v.op = data[pos + 3] & 0x0F;
    const auto cls = static_cast<vyn::most::MsgClass>(data[pos + 4] % 4);
    size_t len = data[pos + 5];
    pos += 6;
    if (len > size - pos) len = size - pos;
    v.source = 0x0101;
    v.target = 0x0180;
    v.fblock = static_cast<uint8_t>(handler * 0x11);
    v.data = len ? data + pos : nullptr;
    v.len = static_cast<uint32_t>(len);
    v.rxMs = rx += 40;
    switch (handler) {
      case 0: vynkl::onWheel(v, nullptr); break;
      case 1: vynkl::onSource(v, nullptr); break;
      case 2: vyncs::onPhoneButton(v, nullptr); break;
      case 3: vyncs::onVolume(v, nullptr); break;
      case 4: vyncs::onMuteKey(v, nullptr); break;
      case 5: vyn::mw::onTap(v, cls, nullptr); break;
      case 6: vyn::mw::onInfo(v.fkt, v.data, v.len, nullptr); break;
      case 7: g_sink += static_cast<uint32_t>(vyn::sndlink::refusedLine(v.data, v.len).size()); break;
      default: g_sink += static_cast<uint32_t>(vyn::sndlink::tableLine(v.data, v.len).size()); break;
    }
    pos += len;
  }
  return 0;
}
