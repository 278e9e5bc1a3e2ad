// The CarPlay program as a whole: one process for one wired CarPlay session. `cp_main` brings the
// link up in its fixed order, runs the iAP2 session on the calling thread until the link ends,
// tears everything down and returns the exit status.
//
// Start-up, each step's failure ending the start-up at once with status 1 and its line:
//   1 standard output line-buffered          10 the capture file (--pcap; a failure is logged only)
//   2 options and environment (usage: 2)     11 the TCP/IP stack
//   3 SIGTERM/SIGINT set g_stop, no SIGPIPE  12 the NCM interface with the USB link's MAC address
//   4 "vyn_carplay: WxH at N fps, ..."       13 the NCM receive (and notification) threads
//   5 random numbers and PSA crypto          14 step "usb" reached (--stop-after)
//   6 the authentication chip                15 the AirPlay server on port 7000, with the screen
//   7 the AirPlay identity                      and audio stream hooks
//   8 the watch thread                       16 audio (when on) and the controller input; a
//   9 the USB link (60 s for an iPhone)         failure of either is logged and the session goes on
//                                            17 the CarPlay start information
//                                            18 the carkit connection, then iap2_run
// Shutdown, after step 18: g_stop, carkit_close, the AirPlay threads joined, mic_stop, audio_stop,
// the NCM threads joined, usb_close, "vyn_carplay: over".
//
// Exit status: 0 when the iPhone authenticated the accessory, 1 otherwise, 2 for a usage error.
// The caller leaves the process with fflush and _exit(status): threads that are never joined (the
// TCP/IP stack's, the input thread, a failed start-up's) may still run, and static destructors or
// the sanitizers' exit checks must not race them.
//
// Threads: the calling thread (start-up, iAP2, shutdown); `watch` (every 200 ms: the --stop-after
// time and the unplug set g_stop; joined at the shutdown); the NCM threads (joined); the AirPlay
// threads (joined by airplay_stop); the audio and microphone threads (joined by their stops); the
// TCP/IP stack's thread and the input thread (never joined). Every cross-thread flag (g_stop,
// g_reached_at) is an atomic.
#pragma once

struct mux_stream;

// What a test program adds to the run; every member may be null / false, and the product program
// passes no hooks at all. The callbacks run on the thread that called cp_main.
struct cp_main_hooks {
  // After step 14, with the MAC address text; the link is up.
  void (*link_up)(const char* mac) = nullptr;
  // Leaves the AirPlay server out (a test service takes port 7000).
  bool no_airplay = false;
  // After carkit_connect with its result and stream; true when the hook used the stream in the
  // iAP2 session's place (no iap2_run then, status 1).
  bool (*carkit)(int result, mux_stream* stream) = nullptr;
  // After iap2_run, with its result.
  void (*iap2_over)(int result) = nullptr;
  // With --stop-after, the shutdown waits for g_stop (the seconds, the unplug, a signal) after
  // the session ended.
  bool hold = false;
  // In the shutdown, once the NCM threads have ended and before the USB link closes.
  void (*link_down)() = nullptr;
};

// The whole program (see above); `hooks` is null for the product. Returns the exit status.
int cp_main(int argc, char** argv, const cp_main_hooks* hooks);
