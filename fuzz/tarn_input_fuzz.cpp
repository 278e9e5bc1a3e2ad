// The controller decoder fed records: kind (u8), then for a message function (u16 big-endian),
// instance, op type, receive time (u16, added to a running clock), length (u8) and that many bytes
// (cut at the end). Kind & 3: 0 a controller message, 1 a voice-button message, 2 a link state
// (the next byte & 7), 3 a controller message with the configuration's instances. The
// configuration comes from the first byte (invert, assistant, instances).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "tarn_input.h"

namespace {
uint32_t g_sink;
void onEvent(const vyn::car::TarnEvent& e, void*) {
  g_sink += e.kind + e.code + static_cast<uint32_t>(e.down + e.delta + e.linkLost);
  g_sink += static_cast<uint32_t>(strlen(e.name));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (freopen("/dev/null", "w", stdout), true);
  (void)quiet;
  if (size < 1) return 0;
  vyn::car::TarnConfig cfg;
  cfg.invert = data[0] & 1;
  cfg.pttAssistant = data[0] & 2;
  if (data[0] & 4) cfg.inst = data[0] >> 4;
  for (int i = 0; i < vyn::car::kSlots; ++i) {
    cfg.has[i] = (data[0] >> (i % 8)) & 1;
    cfg.code[i] = static_cast<uint32_t>(i * (data[0] & 8));
  }
  vyn::car::TarnInput in;
  in.configure(cfg, onEvent, nullptr);
  size_t i = 1;
  uint32_t clock = 0;
  while (i < size) {
    uint8_t kind = data[i++] & 3;
    if (kind == 2) {
      if (i >= size) break;
      in.onLink(static_cast<vyn::most::LinkState>(data[i++] & 7));
      continue;
    }
    if (i + 7 > size) break;
    vyn::most::View v;
    v.fkt = static_cast<uint16_t>((data[i] << 8) | data[i + 1]);
    v.inst = data[i + 2];
    v.op = data[i + 3];
    clock += static_cast<uint32_t>((data[i + 4] << 8) | data[i + 5]);
    v.rxMs = clock;
    size_t len = data[i + 6];
    i += 7;
    if (len > size - i) len = size - i;
    std::vector<uint8_t> payload(data + i, data + i + len);  // exact size, so reads past it show
    i += len;
    v.data = payload.empty() ? nullptr : payload.data();
    v.len = static_cast<uint32_t>(payload.size());
    if (kind == 3) {
      static const uint16_t fkts[] = {0xC10, 0xC20, 0xC46, 0xC47, 0xC4F};
      v.fkt = fkts[v.fkt % 5];
      v.inst = (v.fkt == 0xC10 || v.fkt == 0xC20) ? cfg.tarnInst : cfg.inst;
      v.op = 0xC;
    }
    v.fblock = kind == 1 ? 0x15 : 0xE5;
    if (kind == 1)
      in.onPtt(v);
    else
      in.onController(v);
  }
  return 0;
}
