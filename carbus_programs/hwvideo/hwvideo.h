// vyn_hwvideo: routes the head unit's video source (0x16) to the car's screen on the car bus
// (VideoConnectionMaster 0xD7, VideoSink 0xD8), sizes the media player's video task through the
// display manager device and follows the hidden marker: the picture (and, for a narrow viewport,
// the car's HMI window) is hidden while the car's own page shows. On SIGTERM or SIGINT it removes
// the connection and clears the source; after a fatal signal it makes the HMI window visible.
//
// Exit statuses: 0 normal stop, "--hmi-visible" done, registry complete; 2 usage or a value out of
// range; 3 client, link or (for "--hmi-visible") window library failure; 4 registry incomplete in
// registry mode; 128 + signal on a fatal signal.
//
// Threads: the bus callbacks run on the client's connection thread and only store the atomics
// (addresses, reported source, acknowledgements); the display manager, the window library and
// every decision run on the main thread. The follow loop's decisions take `now` from the caller.
#pragma once

#include <stdint.h>

#include <string>

#include "most_client.h"

namespace vyn::hwvideo {

constexpr uint8_t kFbMaster = 0xD7;
constexpr uint8_t kFbSink = 0xD8;
constexpr uint8_t kOurSource = 0x16;
constexpr uint16_t kFallbackD7 = 0x2008;
constexpr uint16_t kFallbackD8 = 0x2007;
constexpr unsigned long kVideoWindow = 1052;
constexpr unsigned long kHmiWindow = 256;
constexpr const char* kHiddenMarker = "/fs/ram3/vyn-aa-hidden";
constexpr const char* kDisplayManager = "/dev/DisplayManager:0";
constexpr const char* kWalLibrary = "/opt/sys/lib/libwal_nvidia.so";

struct Rect {
  int x, y, w, h;
};

struct Settings {
  int rows = 300;
  Rect src{0, 0, 800, 480};
  Rect viewport{0, 0, 1280, 480};
  int winW = 800;
  int winH = -1;  // -1: 230400 / rows
  bool keepHmi = false;
  bool registry = false;
  bool registryAll = false;
  bool hmiVisible = false;
  bool blankHmi() const { return viewport.w < 1280 && !keepHmi; }
  int taskHeight() const { return winH >= 0 ? winH : 230400 / rows; }
};

// 0 with `out` filled; 2 for usage (`usage` set: print the usage line) or a value out of range.
int parseArgs(int argc, char** argv, Settings* out, bool* usage);

// Handles: the first attempt's base, (pid & 0x3F) * 8 + 257.
uint16_t baseHandle(int pid);

// The follow loop's decisions for one turn.
struct Follow {
  enum Applied { kNone = -1, kHidden = 0, kShown = 1 };
  int64_t t0 = 0;
  int applied = kNone;
  int64_t reapplyAt = 0;
  int64_t checkAt = 0;
  int64_t markerSince = -1;  // when the hidden marker was first seen present, -1 absent
  void begin(int64_t now) {
    t0 = now;
    applied = kNone;
    reapplyAt = now + 1000;
    checkAt = now + 8000;
    markerSince = -1;
  }
  struct Turn {
    bool rebuild = false;  // the sink shows another source: build again, then apply afresh
    bool query = false;    // send the query of the sink's source
    int apply = -1;        // -1 nothing, else the state to apply (kHidden or kShown)
    bool logApply = false; // a change (logged), not a re-apply
  };
  // `source`: what the sink last reported (-1 none).
  Turn step(int64_t now, bool markerPresent, int source);
};

// "CinemoVideo1_TaskA,<command>;" (at most 79 characters).
std::string dmCommand(const char* command);

// ---- The bus taps (on the client's connection thread) and what they keep ----
// The registry notification: the addresses of the video connection master and sink (instance 1).
void registryTap(uint32_t id, const uint8_t* data, uint32_t len);
// The answers of the master and the sink: acknowledgements of the connection (0x060) and of the
// sink's source (0xC01), the source the sink reports (0xC05); a transmit status is no answer.
void replyTap(const vyn::most::View& v, vyn::most::MsgClass cls);
struct Seen {
  int d7 = 0, d8 = 0;  // the addresses, 0 until known
  int source = -1;     // the sink's source, -1 until reported
  bool ack060 = false, ackC01 = false;
};
Seen seen();
// Forgets what the taps kept; answers for another device than `ownDevice` (0: any) are not ours.
void resetSeen(int ownDevice);

// The whole program; returns the exit status (main flushes and leaves with _exit).
int run(int argc, char** argv);

}  // namespace vyn::hwvideo
