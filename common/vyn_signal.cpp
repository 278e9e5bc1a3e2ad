/*
 * Installs handlers through sigaction with an empty mask, so a running handler blocks only its own
 * signal.
 */
#include "vyn_signal.h"

#include <signal.h>

#include <cstring>

bool vyn_set_signal(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  return sigaction(sig, &sa, nullptr) == 0;
}
