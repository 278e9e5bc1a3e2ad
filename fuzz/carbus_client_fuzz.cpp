// Notifications from the MOST server fed to a car-bus client: registration answers, communication
// states, registries, any other id, and MOST messages with any header, length and segment run.
// Input: records of kind (u8), length (u16 little-endian) and that many bytes (cut at the end).
// Kind & 7: 0-3 a MOST message, 4 registration answer, 5 communication state, 6 registry, 7 the
// next four bytes are the id. Each notification gets a buffer of its exact size.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "most_client.h"
#include "most_wire.h"

namespace {

uint32_t g_sink;

void readAll(const vyn::most::View& v) {
  for (uint32_t i = 0; i < v.len; ++i) g_sink += v.data[i];
  g_sink += v.fkt + v.op + v.tag;
}
void onRoute(const vyn::most::View& v, void*) { readAll(v); }
void onTap(const vyn::most::View& v, vyn::most::MsgClass cls, void*) {
  readAll(v);
  g_sink += static_cast<uint32_t>(cls);
}
void onInfo(uint32_t id, const uint8_t* data, uint32_t len, void*) {
  for (uint32_t i = 0; i < len; ++i) g_sink += data[i];
  g_sink += id;
}
void onLink(vyn::most::LinkState s, void*) { g_sink += static_cast<uint32_t>(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  vyn::most::Client c;
  c.addRoute(0x31, -1, -1, -1, &onRoute, nullptr);
  c.addRoute(0x31, 1, 0x400, -1, &onRoute, nullptr);
  c.addRoute(0x40, -1, -1, 12, &onRoute, nullptr);
  c.setTap(&onTap, nullptr);
  c.setInfoTap(&onInfo, nullptr);
  c.addLinkListener(&onLink, nullptr);
  c.addDevCtrl(0x3101);
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t kind = data[at];
    size_t len = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    uint32_t id;
    switch (kind & 7) {
      case 4: id = vyn::most::kNotifyRegistered; break;
      case 5: id = vyn::most::kNotifyComm; break;
      case 6: id = vyn::most::kNotifyRegistry; break;
      case 7:
        if (at + 4 > size) return 0;
        memcpy(&id, data + at, 4);
        at += 4;
        break;
      default: id = vyn::most::kNotifyMessage; break;
    }
    if (len > size - at) len = size - at;
    std::vector<uint8_t> buf(data + at, data + at + len);
    at += len;
    c.dispatch(id, buf.empty() ? nullptr : buf.data(), static_cast<uint32_t>(buf.size()));
  }
  return 0;
}
