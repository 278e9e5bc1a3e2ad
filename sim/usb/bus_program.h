// What the bus simulators' programs (vyn_sim_phone, vyn_sim_iphone) share around their bus: the
// stop and plug signals, whole numbers on their command lines, and the bus's own options.
//
//   sim::stopSignals();            // SIGTERM, SIGINT: g_programStop; SIGPIPE ignored
//   sim::plugSignals(&bus);        // SIGUSR1 unplugs the phone, SIGUSR2 plugs it in again
//   bus.run(&sim::g_programStop);
#pragma once

#include <signal.h>

#include <csignal>
#include <string>

#include "usb_bus.h"
#include "vyn_number.h"

namespace sim {

inline volatile std::sig_atomic_t g_programStop = 0;

inline void stopSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_programStop = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

template <class Bus>
inline Bus* g_pluggedBus = nullptr;

// `Bus` has requestUnplug() and requestPlug(), both safe to call from a signal handler.
template <class Bus>
void plugSignals(Bus* bus) {
  g_pluggedBus<Bus> = bus;
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    Bus* b = g_pluggedBus<Bus>;
    if (b == nullptr) return;
    if (sig == SIGUSR1) b->requestUnplug();
    else b->requestPlug();
  };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
}

// A whole decimal number 0..max and nothing else; false for anything other.
inline bool wholeNumber(const char* s, unsigned long max, unsigned long* out) {
  long long v = 0;
  if (vyn_number(s, kVynNumWhole | kVynNumNoSpace, 0, static_cast<long long>(max), &v) !=
      kVynNumOk)
    return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// The options of the bus itself, the same in every simulator program:
//   --other VVVV:PPPP   one more device (a memory stick)
//   --bulk-fault SPEC   a fault of the host's bulk transfers (see parseBulkFault)
//   --setup-fault NTH   the host's NTH bulk set-up call fails
//   --chunk N           most bytes one IN transfer delivers
// `Options` has `others`, `bulkFaults`, `setupFaults` and `maxChunk`. 1 when argv[*i] is one of
// them (its value taken, *i moved onto it), 0 when it is none, -1 when its value is bad (*why
// names the option).
template <class Options>
int busOption(Options* o, int argc, char** argv, int* i, const char** why) {
  const std::string a = argv[*i];
  const char* v = *i + 1 < argc ? argv[*i + 1] : nullptr;
  unsigned long n = 0;
  if (a == "--other" && v) {
    o->others.push_back(v);
  } else if (a == "--bulk-fault" && v) {
    BulkFault f;
    if (!parseBulkFault(v, &f)) return *why = "bad --bulk-fault", -1;
    o->bulkFaults.push_back(f);
  } else if (a == "--setup-fault" && v) {
    if (!wholeNumber(v, 1000000, &n) || n == 0) return *why = "bad --setup-fault", -1;
    o->setupFaults.push_back(static_cast<uint32_t>(n));
  } else if (a == "--chunk" && v) {
    if (!wholeNumber(v, 65536, &n)) return *why = "bad --chunk", -1;
    o->maxChunk = n;
  } else {
    return 0;
  }
  ++*i;
  return 1;
}

}  // namespace sim
