// The protobuf scanners and the service-discovery builder and patchers, fed arbitrary messages.
// The first byte picks the audio mode and a few settings, the rest is the message.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pb.h"
#include "sdp.h"

namespace {
// The patchers log every change; the lines are of no use here.
const bool kQuiet = freopen("/dev/null", "w", stdout) != nullptr;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !kQuiet) return 0;
  const uint8_t mode = data[0];
  const uint8_t* msg = data + 1;
  const size_t len = size - 1;
  static const char* const kModes[] = {"bt", "browser", "a2i", "bt"};
  setenv("VYN_AUDIO_MODE", kModes[mode & 3], 1);
  setenv("VYN_VID_INSETS", (mode & 4) ? "off" : "1,2,3,4", 1);
  setenv("VYN_VID_PAR", (mode & 8) ? "16000" : "0", 1);
  setenv("VYN_SDR_DROP", (mode & 16) ? "8,9" : "", 1);
  setenv("VYN_SYSTEM_SINK", (mode & 32) ? "1" : "", 1);
  setenv("VYN_GUIDANCE_RATE", (mode & 64) ? "16000" : "", 1);

  for (uint32_t field = 1; field < 4; ++field) vyn::pbFirstVarint(msg, len, 0, field);
  uint64_t v = 0;
  vyn::firstVarintField(msg, len, 1, v);
  vyn::forEachField(msg, len, [](const vyn::PbField& f) {
    if (f.wireType == vyn::kPbLen) vyn::forEachField(f.data, f.length, [](const vyn::PbField&) {});
  });
  std::vector<vyn::AaAudioConfig> offers = vyn::sdrAudioConfigs(msg, len, 8);
  uint32_t session = 0, index = 0;
  vyn::AaAudioConfig chosen;
  vyn::resolveAudioStart(msg, len, offers, &session, &index, &chosen);

  std::string text(reinterpret_cast<const char*>(msg), len);
  int ids[16];
  vyn::parseChannelList(text.c_str(), ids, 16);

  vyn::SdrIdentity id{vyn::CarConfig()};
  if (mode & 128) id.btAddress = "00:11:22:33:44:55";
  std::vector<uint8_t> r = vyn::buildServiceDiscovery(msg, len, id);
  vyn::CarConfig car;
  car.kind = 2;
  car.iniWidth = (mode & 2) ? 1180 : 0;
  car.iniHeight = 480;
  vyn::patchMainVideo(r, car);
  vyn::patchTouchConfig(r);
  vyn::dropSdrChannels(r);
  vyn::retypeGuidanceSink(r);
  vyn::addSystemAudioSink(r);
  vyn::limitGuidanceOffers(r);
  vyn::keepAudioSinkRate(r, 9, 48000);
  vyn::sdrAudioConfigs(r.data(), r.size(), 16);
  return 0;
}
