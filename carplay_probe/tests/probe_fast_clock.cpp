// vyn_carplay_probe on a clock of its own: a pause moves it on at once, every reading by 200 ms.
#include "probe.h"

namespace {
uint64_t g_now = 0;
int64_t now(void*) { return static_cast<int64_t>(g_now += 200); }
void pause(unsigned ms) { g_now += ms; }
}  // namespace

int main(int argc, char** argv) {
  const probe_clock clock = {vyn_clock{now, nullptr}, pause};
  probe_set_clock(&clock);
  return probe_run(argc, argv);
}
