// vyn_supervisor with a session clock that moves on by a minute at every reading, so that every
// session counts as one that lasted (the 60-second rules without waiting for them).
#include "sv_loop.h"
#include "sv_start.h"

namespace {
uint64_t minute_per_reading() {
  static uint64_t t = 0;
  return t += 61000;
}
}  // namespace

int main(int, char** argv) {
  sv_session_clock = minute_per_reading;
  char* args[] = {argv[0], nullptr};
  return sv_run(1, args);
}
