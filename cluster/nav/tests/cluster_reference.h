// The picture the cluster's end-to-end tests must end in, made straight by the drawing modules
// into a simulated J40 cluster of their own: the outline arrow of a right turn (type 8, with the
// turn angle the record gives) and the lanes 1o,5h,5h, the A66 top line in both icons, the texts
// "Frankfurt", "800" and "m" and the bar at 800 m, as vyn_cluster draws a record of that turn.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "carbus_sim.h"
#include "cluster_draw.h"
#include "cluster_encode.h"
#include "cluster_picture.h"
#include "hud_terminal.h"
#include "png_check.h"
#include "temp_dir.h"

namespace vyn::cluster::test {

constexpr int kW = 480, kH = 240;  // the simulated cluster's picture

// The picture (ARGB) for the turn with `turnDeg` (1000: none given); empty with *why on failure.
inline std::vector<uint32_t> turnOntoA66(int turnDeg, std::string* why) {
  vyn::test::TempDir dir("cluster-e2e-ref");
  vyn::sim::CarBus bus(dir.path());
  vyn::sim::HudTerminal hud(dir.path(), vyn::sim::HudTerminal::Layout::kJ40);
  setCallSink([&](uint16_t fkt, const Bytes& p, uint32_t tx) { hud.handleCall(bus, fkt, p, tx); });
  g_isoText = false;
  setDrawingStyle(2, 1.5);
  g_inst = 0x1F;
  g_item = 128;
  colour(0x1F, 2);
  lineWidth(0x1F, 6);
  drawManeuver(8, false, 0, turnDeg);
  drawLanes(parseLanes("1o,5h,5h"), "1o,5h,5h", 0x23, 0x1F);
  const Bytes shield = rle32(topLine("A66", 0).px);
  sendCall(kFktAddBitmap, addBitmapPayload(0x18, 1, shield), kTxBitmap);
  sendCall(kFktAddBitmap, addBitmapPayload(0x19, 2, shield), kTxBitmap);
  text(0x1A, "Frankfurt");
  text(0x1B, "800");
  text(0x1C, "m");
  sendCall(kFktBar, barPayload(0x35, 204), kTxCall);
  for (int inst : {0x17, 0x1F, 0x23, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x35}) visible(inst, true);
  setCallSink(nullptr);
  std::vector<uint32_t> px;
  vyn::sim::ffmpegArgb(dir.file("cluster/last.png"), kW, kH, &px, why);
  return px;
}

// Pixels that differ (SIZE_MAX for pictures of different sizes).
inline size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace vyn::cluster::test
