// cp_steps: the CarPlay program's start-up steps that are built so far, in the program's order
// and with the real modules: output, options, signals, the first line, random numbers, the
// authentication chip, the watch thread, the USB link to the iPhone. The program's main takes its place once every step is
// there.
//
//   cp_steps [the program's options]
//   With --stop-after usb the link is kept after the steps until its seconds are over, the
//   iPhone is unplugged or a signal comes; otherwise the shutdown follows the steps at once.
//   One line "cp_steps: MAC %s (%s), input size %u, NCM buffers %u" after the USB step.
//   Exit status: 1 (no accessory is authenticated here), 2 for a usage error.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <psa/crypto.h>

#include <thread>

#include "cp_acp.h"
#include "cp_usb.h"
#include "cp_util.h"

namespace {

void stopped(int) { g_stop = 1; }

// Every 200 ms: the --stop-after time, the iPhone unplugged.
void watch() {
  while (!g_stop) {
    uint64_t at = g_reached_at;
    if (at != 0 && ms_now() - at >= static_cast<uint64_t>(g_opt.stop_seconds) * 1000) {
      say("vyn_carplay: --stop-after: done");
      g_stop = 1;
    }
    if (usb_gone()) g_stop = 1;
    sleep_ms(200);
  }
}

int run() {
  if (cp_random_init() != 0 || psa_crypto_init() != PSA_SUCCESS) {
    say("vyn_carplay: no random numbers");
    return 1;
  }
  if (acp_open() != 0) {
    say("vyn_carplay: the authentication chip does not answer");
    return 1;
  }
  std::thread(watch).detach();
  if (usb_open(&g_usb, 60) != 0) return 1;
  char mac[18];
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", g_usb.mac[0], g_usb.mac[1],
           g_usb.mac[2], g_usb.mac[3], g_usb.mac[4], g_usb.mac[5]);
  say("cp_steps: MAC %s (%s), input size %u, NCM buffers %u", mac,
      g_usb.mac_from_phone ? "from the phone" : "random", g_usb.in_size, g_usb.ncm_in.size);
  cp_reached(CP_STEP_USB);
  while (g_opt.stop_after != CP_STEP_NONE && !g_stop) sleep_ms(50);
  g_stop = 1;
  usb_close(&g_usb);
  say("vyn_carplay: over");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cp_options_parse(&g_opt, argc, argv, stderr) != CP_OPTIONS_OK) return 2;
  struct sigaction sa {};
  sa.sa_handler = stopped;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const char* step = cp_step_name(g_opt.stop_after);
  say("vyn_carplay: %dx%d at %d fps, state in %s%s%s", g_opt.width, g_opt.height, g_opt.fps,
      g_opt.state_dir.c_str(), *step ? ", stop after " : "", step);
  return run();
}
