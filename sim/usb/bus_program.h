// What the bus simulators' programs (vyn_sim_phone, vyn_sim_iphone) share around their bus: the
// stop and plug signals, and whole numbers on their command lines.
//
//   sim::stopSignals();            // SIGTERM, SIGINT: g_programStop; SIGPIPE ignored
//   sim::plugSignals(&bus);        // SIGUSR1 unplugs the phone, SIGUSR2 plugs it in again
//   bus.run(&sim::g_programStop);
#pragma once

#include <signal.h>

#include <csignal>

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

}  // namespace sim
