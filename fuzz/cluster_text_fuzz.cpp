// Texts the phone sends, through everything the cluster does with them. The first byte chooses the
// street budget; the rest is the text. Checked: the MOST strings have one unit per code point and
// their end marks, the road number is a letter and 1 to 3 digits, the street name never has more
// code points than the budget, and the lane row never sends a polyline the cluster cannot take.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cluster_draw.h"
#include "cluster_encode.h"
#include "cluster_picture.h"

using namespace vyn::cluster;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void onCall(uint16_t fkt, const Bytes& payload, uint32_t) {
  check(payload.size() >= 2);
  if (fkt == kFktPolyline) {
    check(payload.size() >= 6);
    check(payload.size() == 6 + 4 * size_t{payload[5]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_streetMax = 8 + data[0] % 32;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<uint32_t> cps = toCps(text);
  check(cps.size() <= text.size());
  const Bytes utf16 = mostString(text, false);
  check(utf16.size() == 3 + 2 * cps.size() && utf16[0] == 0x00);
  check(utf16[utf16.size() - 1] == 0 && utf16[utf16.size() - 2] == 0);
  const Bytes iso = mostString(text, true);
  check(iso.size() == 2 + cps.size() && iso[0] == 0x01 && iso.back() == 0);

  const std::string road = roadShield(text);
  if (!road.empty()) {
    check(road[0] == 'A' || road[0] == 'B');
    check(road.size() >= 2 && road.size() <= 4);
    for (size_t i = 1; i < road.size(); ++i) check(road[i] >= '0' && road[i] <= '9');
  }

  const std::string street = fitStreet(text);
  check(toCps(street).size() <= static_cast<size_t>(g_streetMax));

  setCallSink(onCall);
  const std::vector<Lane> lanes = parseLanes(text);
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  check(lanes.size() <= commas + 1);
  drawLanes(lanes, text, 0x23, 0x1F);
  setCallSink(nullptr);
  return 0;
}
