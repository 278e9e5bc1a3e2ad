// vyn_knob: the controller bridge. The car's controller, keys, voice and phone buttons and volume
// become input event lines in the input FIFO; markers tell the entry plug-in when to leave or
// bring back the phone page; hmi-nav and oem requests press NAV or MENU in the car's own HMI.
//   vyn_knob --probe | [--trace [--filter h,...]] [--send ...] [--seconds N] [--fifo /fs/ram3/...]
// Exit: 0 end (signal or time limit) or probe ok; 2 usage; 3 set-up failed or probe could not
// load the library; 4 probe with missing entry points.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "klavo_list.h"
#include "knob_bridge.h"
#include "vyn_signal.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

vyn::most::Client& most() {
  static vyn::most::Client c;
  return c;
}
vyn::car::TarnInput& tarn() {
  static vyn::car::TarnInput t;
  return t;
}
vynkl::KlavoList klavoList;

// The bridge on the bus: the controller decoder, the link listener, the cluster list and the
// forwarding (or the trace tap), then the client started. False when a part is refused.
bool attachBridge(const vyn::knob::Options& opt) {
  using namespace vyn::knob;
  const vyn::car::TarnConfig cfg = tarnConfig();
  most();
  tarn();
  vyn::car::g_tarnRawHook = ctlHook;
  if (!tarn().attach(most(), cfg, onKnob, nullptr)) return false;
  if (!most().addLinkListener(onBridgeLink, nullptr)) {
    printf("[Knob] no room on the MOST client for the link listener\n");
    return false;
  }
  klavoList.setup(most());
  if (!opt.trace) {
    vyncs::setup(most(), forward);
  } else if (!most().setTap(onTap, nullptr)) {
    return false;
  }
  return most().start("VYNPROJ_KNOB");
}

// Waits (up to 5 s) for the link to learn the own device, then sends the --send messages.
void sendRequested(const vyn::knob::Options& opt) {
  using namespace vyn::knob;
  for (int i = 0; i < 50 && !g_stop && most().state() != vyn::most::kUp; ++i) sleepMs(100);
  setOwnDevice(most().state() == vyn::most::kUp ? most().deviceId() : 0);
  if (opt.sends.empty()) return;
  printf("vyn_knob: link %s, own device 0x%04X, sending %u message(s)\n",
         vyn::most::linkStateName(most().state()), ownDevice(),
         static_cast<unsigned>(opt.sends.size()));
  for (size_t i = 0; i < opt.sends.size() && !g_stop; ++i) {
    if (i) sleepMs(300);
    most().send(opt.sends[i]);
  }
}

// Until a signal or the time limit: the cluster list's turn, the HMI requests, a status line
// every 30 s.
void observe(const vyn::knob::Options& opt, vyn::knob::ClientPort& port) {
  using namespace vyn::knob;
  int64_t start = nowMsKnob();
  int64_t lastStatus = start;
  while (!g_stop) {
    sleepMs(50);
    int64_t now = nowMsKnob();
    // A late link-up: learn the own address so that the echo of our injections is swallowed.
    if (ownDevice() == 0 && most().state() == vyn::most::kUp) setOwnDevice(most().deviceId());
    klavoList.tick(port, forward, now);
    pollRequests(port, nowMsKnob(), sleepMs);
    if (opt.seconds > 0 && (now - start) / 1000 >= opt.seconds) break;
    if (now - lastStatus >= 30000) {
      lastStatus = now;
      const Counters c = counters();
      printf("[Knob] t=%lds link=%s forwarded=%u dropped=%u traced=%u\n",
             static_cast<long>((now - start) / 1000), vyn::most::linkStateName(most().state()),
             c.sent, c.dropped, c.traced);
    }
  }
  const Counters c = counters();
  printf("vyn_knob: end forwarded=%u dropped=%u\n", c.sent, c.dropped);
}

// The bridge's run: 0 at its end, 3 when it could not be set up.
int runBridge(const vyn::knob::Options& opt) {
  using namespace vyn::knob;
  setFifo(opt.fifo);
  vyn_set_signal(SIGTERM, onSignal);
  vyn_set_signal(SIGINT, onSignal);
  vyn_set_signal(SIGPIPE, SIG_IGN);
  if (!attachBridge(opt)) return 3;
  printf("vyn_knob: observing the Kivo controller, forwarding to %s%s\n", opt.fifo.c_str(),
         opt.seconds ? "" : " until SIGTERM");
  ClientPort port(most());
  sendRequested(opt);
  observe(opt, port);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vyn::knob::Options opt;
  int rc = vyn::knob::parseOptions(argc, argv, &opt);
  if (rc) _exit(rc);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  rc = opt.probe ? vyn::knob::probe() : runBridge(opt);
  fflush(stdout);
  _exit(rc);
}
