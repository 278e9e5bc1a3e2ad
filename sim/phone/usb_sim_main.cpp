// vyn_sim_phone: the virtual USB bus with a simulated Android phone, serving "$SIM_DIR".
//
//   vyn_sim_phone [options]          runs until SIGTERM or SIGINT
//     --bus N --dev N                where the phone is (default bus 1, device 2)
//     --id VVVV:PPPP                 the phone's identity before the switch (default 22d9:2764)
//     --accessory                    the phone starts as an accessory (18d1:2d00)
//     --adb                          the accessory comes back as 18d1:2d01
//     --protocol N                   GET_PROTOCOL answer (default 2)
//     --protocol-bytes N             bytes of that answer that are sent (0..2, default 2)
//     --fail-string I                SEND_STRING with index I stalls
//     --fail-start                   START stalls and the phone stays
//     --twin                         the phone is reported twice
//     --vanish                       the phone goes away 300 ms after a host connects
//     --other VVVV:PPPP              one more device that does not speak the accessory protocol
//     --return-ms N                  time between leaving and coming back (default 300)
//     --bulk-fault SPEC              in|out:NTH:error:BYTES | hang | hang-noabort | refuse
//     --setup-fault NTH              the host's NTH bulk set-up call fails
//     --chunk N                      most bytes one IN transfer delivers
//     --projection-restarts          a car that lets go of the accessory (detach, or its program
//                                    ends) leaves a phone that takes a new version exchange
//     --version-major N --version-status N --version-silent   the phone's version answer
//     --video FILE                   once the car sets the video channel up, stream this H.264
//                                    file (configuration, then one access unit per message)
//     --frames N --fps N             how many access units (default: the file once), how fast
//     --native-focus-after N         after N frames the phone asks for the car's own screen
//     --report FILE                  the phone's view of the car (acks, keys, focus, goodbye);
//                                    a relative name is in SIM_DIR
//     --send-log FILE                one line "<frame> <monotonic us>" per frame as it is sent;
//                                    a relative name is in SIM_DIR
//     --now-playing T|A|B            once the car opens channel 12, the phone reports this title,
//                                    artist and album (each below 128 bytes)
//     --unplugged                    the bus starts without the phone
//     --nav SCRIPT                   guidance messages on channel 10 by a timed script (phone_nav.h)
//     --audio CH:FILE[:MS]           stream raw PCM on audio channel CH (9, 8, 16) MS ms after its
//                                    setup, in the format it started (phone_audio.h); repeatable
//     --mic OPEN_MS:CLOSE_MS         open and close the car's microphone (ms after its channel
//                                    opened); what the car sends goes to SIM_DIR/phone-mic.raw
//   SIGUSR1 unplugs the phone (or the accessory it became), SIGUSR2 plugs a fresh one in (at the
//   next free device number; the first plug after --unplugged uses --dev).
//   The phone's Android Auto side reads its SIM_AA_* settings (TLS identity, faults) itself.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aa_phone_channels.h"
#include "phone_audio.h"
#include "phone_video.h"
#include "phone_nav.h"
#include "android_bus.h"
#include "bus_program.h"

namespace {

using sim::wholeNumber;

int usage(const char* why) {
  std::fprintf(stderr, "vyn_sim_phone: %s (see the head of usb_sim_main.cpp for the options)\n",
               why);
  return 2;
}

}  // namespace

// The accessory's channel side and its video stream, for the phone's whole life.
struct PhoneExtras {
  PhoneExtras(sim::AaPhone& phone, sim::PhoneVideoOptions v,
              const std::vector<sim::NavLine>& navLines, const sim::PhoneAudioOptions& a)
      : channels(phone), audio(phone, channels, a), video(phone, channels, withAudio(v)) {
    if (!navLines.empty()) nav = std::make_unique<sim::PhoneNav>(channels, navLines);
  }
  sim::PhoneVideoOptions withAudio(sim::PhoneVideoOptions v) {
    v.moreReport = [this] { return audio.report(); };
    return v;
  }
  sim::AaPhoneChannels channels;
  sim::PhoneAudio audio;  // before the video: its report reads the sound's lines
  sim::PhoneVideo video;
  std::unique_ptr<sim::PhoneNav> nav;  // --nav: the guidance script (stopped first)
};

int main(int argc, char** argv) {
  sim::AndroidBusOptions o;
  sim::PhoneVideoOptions video;
  std::vector<sim::NavLine> navLines;
  sim::PhoneAudioOptions audio;
  const char* dir = std::getenv("SIM_DIR");
  if (dir == nullptr || *dir == '\0') return usage("SIM_DIR is not set");
  o.dir = dir;
  for (int i = 1; i < argc; ++i) {
    const char* bad = nullptr;
    const int busTaken = sim::busOption(&o, argc, argv, &i, &bad);
    if (busTaken < 0) return usage(bad);
    if (busTaken > 0) continue;
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    auto num = [&](unsigned long max) {
      if (!wholeNumber(v, max, &n)) return false;
      ++i;
      return true;
    };
    if (a == "--bus" && num(127)) o.bus = static_cast<uint8_t>(n);
    else if (a == "--dev" && num(126) && n > 0) o.devno = static_cast<uint8_t>(n);
    else if (a == "--id" && v) {
      unsigned vid = 0, pid = 0;
      if (std::sscanf(v, "%4x:%4x", &vid, &pid) != 2) return usage("bad --id");
      o.vendor = static_cast<uint16_t>(vid);
      o.product = static_cast<uint16_t>(pid);
      ++i;
    } else if (a == "--accessory") o.accessoryAtStart = true;
    else if (a == "--adb") o.accessoryProduct = 0x2D01;
    else if (a == "--protocol" && num(0xFFFF)) o.protocolVersion = static_cast<uint16_t>(n);
    else if (a == "--protocol-bytes" && num(2)) o.protocolBytes = static_cast<unsigned>(n);
    else if (a == "--fail-string" && num(5)) o.failString = static_cast<int>(n);
    else if (a == "--fail-start") o.failStart = true;
    else if (a == "--twin") o.twin = true;
    else if (a == "--vanish") o.vanish = true;
    else if (a == "--return-ms" && num(60000)) o.returnMs = static_cast<unsigned>(n);
    else if (a == "--projection-restarts") o.projectionRestarts = true;
    else if (a == "--version-major" && num(0xFFFF)) o.phone.versionMajor = static_cast<uint16_t>(n);
    else if (a == "--version-status" && num(0xFFFF)) o.phone.versionStatus = static_cast<uint16_t>(n);
    else if (a == "--version-silent") o.phone.versionSilent = true;
    else if (a == "--video" && v) {
      video.file = v;
      ++i;
    } else if (a == "--frames" && num(1000000)) video.frames = static_cast<unsigned>(n);
    else if (a == "--fps" && num(1000)) video.fps = static_cast<unsigned>(n);
    else if (a == "--native-focus-after" && num(1000000)) video.nativeFocusAfter = static_cast<unsigned>(n);
    else if (a == "--report" && v) {
      video.report = v[0] == '/' ? std::string(v) : std::string(dir) + "/" + v;  // in SIM_DIR
      ++i;
    }
    else if (a == "--send-log" && v) {
      video.sendLog = v[0] == '/' ? std::string(v) : std::string(dir) + "/" + v;
      ++i;
    }
    else if (a == "--now-playing" && v) {
      std::string t = v;
      size_t a1 = t.find('|'), a2 = a1 == std::string::npos ? a1 : t.find('|', a1 + 1);
      if (a2 == std::string::npos || t.size() > 380) return usage("bad --now-playing");
      video.nowTitle = t.substr(0, a1);
      video.nowArtist = t.substr(a1 + 1, a2 - a1 - 1);
      video.nowAlbum = t.substr(a2 + 1);
      if (video.nowTitle.size() > 127 || video.nowArtist.size() > 127 || video.nowAlbum.size() > 127)
        return usage("bad --now-playing");
      video.nowPlaying = true;
      ++i;
    }
    else if (a == "--audio" && v) {
      sim::PhoneAudioTrack t;
      if (!sim::parseAudioTrack(v, &t)) return usage("bad --audio");
      audio.tracks.push_back(t);
      ++i;
    } else if (a == "--mic" && v) {
      if (std::sscanf(v, "%d:%d", &audio.micOpenMs, &audio.micCloseMs) != 2 || audio.micOpenMs < 0)
        return usage("bad --mic");
      audio.micFile = std::string(dir) + "/phone-mic.raw";
      ++i;
    }
    else if (a == "--unplugged") o.pluggedAtStart = false;
    else if (a == "--nav" && v) {
      // A timed guidance script on the navigation channel (phone_nav.h).
      std::ifstream in(v);
      std::stringstream text;
      text << in.rdbuf();
      std::string why;
      if (!in || !sim::parseNavScript(text.str(), &navLines, &why)) return usage(("--nav: " + why).c_str());
      ++i;
    }
    else return usage(("bad option " + a).c_str());
  }
  sim::stopSignals();
  // The channel side only for a session (the probes end after discovery).
  if (!video.file.empty() || !video.report.empty() || video.nowPlaying || !navLines.empty() ||
      !audio.tracks.empty() || audio.micOpenMs >= 0) {
    o.attachPhone = [video, navLines, audio](sim::AaPhone& phone) -> std::shared_ptr<void> {
      return std::make_shared<PhoneExtras>(phone, video, navLines, audio);
    };
  }
  sim::AndroidBus bus(o);
  sim::plugSignals(&bus);
  std::string why;
  if (!bus.open(&why)) {
    std::fprintf(stderr, "vyn_sim_phone: %s\n", why.c_str());
    return 1;
  }
  std::printf("vyn_sim_phone: serving %s/usb-bus.sock\n", dir);
  std::fflush(stdout);
  bus.run(&sim::g_programStop);
  return 0;
}
