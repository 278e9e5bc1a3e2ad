// The CarPlay program's start-up, watch thread and shutdown (see cp_main.h).
#include "cp_main.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <psa/crypto.h>

#include <thread>

#include "cp_acp.h"
#include "cp_airplay.h"
#include "cp_audio.h"
#include "cp_audio_hooks.h"
#include "cp_carkit_usb.h"
#include "cp_iap2.h"
#include "cp_input.h"
#include "cp_lockdown.h"
#include "cp_mic.h"
#include "cp_ncm.h"
#include "cp_net_lwip.h"
#include "cp_screen.h"
#include "cp_usb.h"
#include "cp_util.h"

namespace {

// Goes both to airplay_start and into the start information the iAP2 session gets, so the port
// served and the port announced stay the same.
constexpr unsigned kAirplayPort = 7000;

// A signal handler may do very little, so this one just sets the flag; the loops here and in the
// NCM and microphone threads poll it and leave.
void stopped(int) { g_stop = 1; }

// Every 200 ms until g_stop: the --stop-after time, the iPhone unplugged.
void watch() {
  while (!g_stop) {
    const uint64_t at = g_reached_at;
    // A zero time means the count has not begun. With 5 stop seconds the stop comes at the first
    // pass 5000 ms or more after it, so up to about 200 ms late.
    if (at != 0 && ms_now() - at >= static_cast<uint64_t>(g_opt.stop_seconds) * 1000) {
      say("vyn_carplay: --stop-after: done");
      g_stop = 1;
    }
    if (usb_gone()) g_stop = 1;
    sleep_ms(200);
  }
}

// The NCM threads' view of the USB link.
int xfer(void* pipe, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* got) {
  // The void pointer is one of the pipes that run puts into the ncm_usb below, which makes the
  // cast valid.
  return usb_xfer(static_cast<usb_pipe*>(pipe), buf, size, timeout_ms, got);
}
uint32_t pipe_status(void* pipe) { return static_cast<usb_pipe*>(pipe)->status; }

// The carkit stream as the iAP2 session's byte stream.
int carkit_read(void* ctx, uint8_t* buf, unsigned n, unsigned timeout_ms) {
  return stream_read_some(static_cast<mux_stream*>(ctx), buf, n, timeout_ms);
}
int carkit_write(void* ctx, const uint8_t* data, unsigned n) {
  return stream_write(static_cast<mux_stream*>(ctx), data, n);
}

// Steps 5 to 18 and the shutdown; a start-up failure returns 1 at once (the caller's _exit ends
// what was started).
int run(const cp_main_hooks& hooks) {
  // These first two failures return directly, since the watch thread does not exist yet and there
  // is nothing to join.
  if (cp_random_init() != 0 || psa_crypto_init() != PSA_SUCCESS) {
    say("vyn_carplay: no random numbers");
    return 1;
  }
  if (acp_open() != 0) {
    say("vyn_carplay: the authentication chip does not answer");
    return 1;
  }
  airplay_identity();
  std::thread watcher(watch);
  // A start-up failure from here on stops and joins the watch; the caller's _exit ends the rest.
  auto fail = [&watcher]() {
    // The flag has to come before the join, because watch leaves its loop on nothing else. Without
    // the join, destroying a std::thread that is still joinable would terminate the program.
    g_stop = 1;
    watcher.join();
    return 1;
  };
  if (usb_open(&g_usb, 60) != 0) return fail();
  if (!g_opt.pcap.empty()) ncm_pcap(g_opt.pcap.c_str());
  if (net_init() != 0) return fail();
  // The table is filled and handed over before ncm_start and the threads, because ncm_send and
  // ncm_rx read it without a lock.
  ncm_usb io;
  io.xfer = xfer;
  io.status = pipe_status;
  io.gone = usb_gone;
  io.data_in = &g_usb.ncm_in;
  io.data_out = &g_usb.ncm_out;
  io.notify = g_usb.notify_ready ? &g_usb.ncm_notify : nullptr;
  io.in_size = g_usb.in_size;
  ncm_set_usb(io);
  if (ncm_start(g_usb.mac, ncm_send, nullptr) != 0) return fail();
  pthread_t rx, note;
  if (pthread_create(&rx, nullptr, ncm_rx, nullptr) != 0) {
    say("vyn_carplay: no NCM receive thread");
    return fail();
  }
  // A missing notification thread does not fail the start-up. The flag records whether `note`
  // holds a thread, so the shutdown joins it just in that case.
  const bool note_runs =
      g_usb.notify_ready && pthread_create(&note, nullptr, ncm_notify, nullptr) == 0;
  // Six pairs of digits and five colons make 17 characters, plus the terminating null.
  char mac[18];
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", g_usb.mac[0], g_usb.mac[1],
           g_usb.mac[2], g_usb.mac[3], g_usb.mac[4], g_usb.mac[5]);
  cp_reached(CP_STEP_USB);
  if (hooks.link_up != nullptr) hooks.link_up(mac);

  if (!hooks.no_airplay) {
    airplay_stream_hooks streams{};
    screen_hooks(&streams);
    airplay_audio_hooks(&streams);
    airplay_set_stream_hooks(streams);
    if (airplay_start(kAirplayPort) != 0) {
      say("vyn_carplay: no AirPlay server");
      return fail();
    }
  }
  if (g_opt.audio && audio_start() != 0)
    say("vyn_carplay: audio did not start; the session goes on without sound");
  input_set_sink({airplay_connected, airplay_hid, airplay_siri});
  input_start();

  carplay_start_info info;
  info.address = ncm_address();
  info.port = kAirplayPort;
  info.mac = mac;
  info.public_key = airplay_public_hex();
  info.source_version = "950.7.1";
  info.ncm_interface = g_usb.comm_iface;

  // Stays 1 when a stop came first, the connection failed or a hook took the stream; a zero from
  // iap2_run is what turns it to 0.
  int status = 1;
  if (!g_stop) {
    mux_stream* carkit = nullptr;
    const int rc = carkit_connect(&g_usb, &carkit);
    // The hook is called for a failed connection too, so it must look at the result before it uses
    // the stream.
    const bool taken = hooks.carkit != nullptr && hooks.carkit(rc, carkit);
    if (rc == 0 && !taken) {
      iap2_stream s;
      s.ctx = carkit;
      s.read_some = carkit_read;
      s.write = carkit_write;
      const int result = iap2_run(&s, &info);
      if (hooks.iap2_over != nullptr) hooks.iap2_over(result);
      status = result == 0 ? 0 : 1;
    }
  }
  while (hooks.hold && g_opt.stop_after != CP_STEP_NONE && !g_stop) sleep_ms(50);

  // Set first, so that the watch and NCM loops are already ending when they are joined below. An
  // NCM thread may still have to sit out its current read, which has a 1000 ms timeout.
  g_stop = 1;
  carkit_close();
  // The AirPlay sessions close their streams (screen, audio, microphone) on their way out.
  airplay_stop();
  mic_stop();
  audio_stop();
  watcher.join();
  pthread_join(rx, nullptr);
  if (note_runs) pthread_join(note, nullptr);
  if (hooks.link_down != nullptr) hooks.link_down();
  // Comes after both NCM joins because those threads read through pipes that live inside g_usb.
  usb_close(&g_usb);
  say("vyn_carplay: over");
  return status;
}

}  // namespace

int cp_main(int argc, char** argv, const cp_main_hooks* hooks) {
  // setvbuf must come before any other use of the stream, hence ahead of the option parsing and
  // the first log line.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cp_options_parse(&g_opt, argc, argv, stderr) != CP_OPTIONS_OK) return 2;
  // The braces zero sa_flags, so SA_RESTART is off and a signal can interrupt a blocking call.
  struct sigaction sa {};
  sa.sa_handler = stopped;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const char* step = cp_step_name(g_opt.stop_after);
  say("vyn_carplay: %dx%d at %d fps, state in %s%s%s", g_opt.width, g_opt.height, g_opt.fps,
      g_opt.state_dir.c_str(), *step ? ", stop after " : "", step);
  const cp_main_hooks none;
  return run(hooks != nullptr ? *hooks : none);
}
