// vyn_mostwatch: prints the car bus's traffic and registry for a while; never sends a message.
//   vyn_mostwatch [seconds [key ...]]   keys: device-controller keys (fblock << 8 | instance)
// VYN_MW_CHANGES > 0 prints a message only when its content changed for its header.
// Exit: 0 end or signal; 2 bad key; 3 tap refused; 4 the client did not start.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "mostwatch.h"
#include "vyn_clock.h"
#include "vyn_number.h"
#include "vyn_signal.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
vyn::most::Client& client() {
  static vyn::most::Client c;
  return c;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vyn::mw;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* ch = getenv("VYN_MW_CHANGES");
  long long changes = 0;  // a number above 0 turns the filter on
  vyn_number(ch, 0, 0, 1, &changes);
  g_changes = changes > 0 ? 1 : 0;
  long seconds = watchSeconds(argc > 1 ? argv[1] : nullptr, g_changes != 0);
  if (g_changes) printf("vyn_mostwatch: only changed messages (VYN_MW_CHANGES)\n");
  vyn_set_signal(SIGTERM, onSignal);
  vyn_set_signal(SIGINT, onSignal);
  vyn_set_signal(SIGPIPE, SIG_IGN);
  for (int i = 2; i < argc; ++i) {
    uint16_t key;
    if (!parseKey(argv[i], &key) || !client().addDevCtrl(key)) {
      fprintf(stderr, "bad key %s\n", argv[i]);
      fflush(stdout);
      _exit(2);
    }
    printf("device controller key 0x%04lX (fblock %02lX inst %02lX)\n",
           static_cast<unsigned long>(key), static_cast<unsigned long>(key >> 8),
           static_cast<unsigned long>(key & 0xFF));
  }
  if (!client().setTap(onTap, nullptr) || !client().setInfoTap(onInfo, nullptr)) {
    fflush(stdout);
    _exit(3);
  }
  g_t0 = vyn_clock_ms();
  if (!client().start("VYNPROJ_MOSTWATCH")) {
    fflush(stdout);
    _exit(4);
  }
  printf("vyn_mostwatch: watching %ld s (read-only, nothing is sent)\n", seconds);
  for (int i = 0; i < 50 && !g_stop && client().state() != vyn::most::kUp; ++i) sleepMs(100);
  {
    std::lock_guard<std::mutex> lock(g_mx);
    printf("link %s, own device 0x%04X\n", vyn::most::linkStateName(client().state()),
           client().deviceId());
  }
  while (!g_stop && vyn_clock_ms() - g_t0 < seconds * 1000) sleepMs(200);
  {
    std::lock_guard<std::mutex> lock(g_mx);
    printf("vyn_mostwatch: end, %u messages seen, %u printed\n", g_msgs, g_printed);
  }
  fflush(stdout);
  _exit(0);
}
