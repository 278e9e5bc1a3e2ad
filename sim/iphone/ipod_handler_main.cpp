// vyn_sim_ipod_handler: plays the car's own iPod handler, a USB client that holds the iPhone.
//
//   vyn_sim_ipod_handler -dipod busno=N devno=M [stubborn]
//     attaches every interface that bus N reports for device M (as they are reported) and keeps
//     them until it ends; "stubborn" ignores SIGTERM (SIGKILL still ends it).
//   Lines on standard output: "ipod handler: holding bus N device M interface I" per interface,
//   "ipod handler: ended" on SIGTERM or SIGINT. Exit status 0, 2 for a bad command line, 1 when
//   there is no USB stack.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "usbdi.h"

namespace {

volatile sig_atomic_t g_end = 0;
void onSignal(int) { g_end = 1; }

unsigned g_bus = 0, g_dev = 0;
std::mutex g_lock;
std::vector<usbd_device_instance_t> g_seen;  // reported, not yet attached

// Runs on the library's thread: only noted here, attached from the main thread.
void inserted(struct usbd_connection*, usbd_device_instance_t* inst) {
  if (inst->path != g_bus || inst->devno != g_dev) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_seen.push_back(*inst);
}

bool field(const char* arg, const char* key, unsigned* out) {
  size_t n = strlen(key);
  if (strncmp(arg, key, n) != 0 || arg[n] == '\0') return false;
  char* end = nullptr;
  unsigned long v = strtoul(arg + n, &end, 10);
  if (*end != '\0' || v > 255) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool stubborn = false, ipod = false, bus = false, dev = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-dipod") == 0) ipod = true;
    else if (field(argv[i], "busno=", &g_bus)) bus = true;
    else if (field(argv[i], "devno=", &g_dev)) dev = true;
    else if (strcmp(argv[i], "stubborn") == 0) stubborn = true;
    else {
      fprintf(stderr, "usage: vyn_sim_ipod_handler -dipod busno=N devno=M [stubborn]\n");
      return 2;
    }
  }
  if (!ipod || !bus || !dev) {
    fprintf(stderr, "usage: vyn_sim_ipod_handler -dipod busno=N devno=M [stubborn]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa {};
  sa.sa_handler = stubborn ? SIG_IGN : onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);

  usbd_funcs_t funcs = {_USBDI_NFUNCS, inserted, nullptr, nullptr};
  usbd_device_ident_t ident = {0x05AC, USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD,
                               USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD};
  usbd_connect_parm_t parm = {};
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  parm.ident = &ident;
  parm.funcs = &funcs;
  parm.connect_wait = 5;
  struct usbd_connection* conn = nullptr;
  if (usbd_connect(&parm, &conn) != 0) {
    printf("ipod handler: no USB stack\n");
    return 1;
  }
  printf("ipod handler: watching bus %u device %u\n", g_bus, g_dev);
  std::vector<struct usbd_device*> held;
  while (!g_end) {
    std::vector<usbd_device_instance_t> todo;
    {
      std::lock_guard<std::mutex> g(g_lock);
      todo.swap(g_seen);
    }
    for (usbd_device_instance_t& inst : todo) {
      struct usbd_device* d = nullptr;
      if (usbd_attach(conn, &inst, 0, &d) == 0) {
        held.push_back(d);
        printf("ipod handler: holding bus %u device %u interface %u\n", g_bus, g_dev,
               static_cast<unsigned>(inst.iface));
      }
    }
    usleep(20000);
  }
  for (struct usbd_device* d : held) usbd_detach(d);
  usbd_disconnect(conn);
  printf("ipod handler: ended\n");
  return 0;
}
