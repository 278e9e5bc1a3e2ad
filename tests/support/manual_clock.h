// A millisecond clock a test moves by hand.
#pragma once

#include <stdint.h>

#include "vyn_clock.h"

namespace vyn::test {

// A hand-moved clock in the programs' one clock shape: module.setClock(clock.source()), then
// clock.ms += 500.
struct ManualClock {
  int64_t ms = 0;
  static int64_t read(void* self) { return static_cast<ManualClock*>(self)->ms; }
  vyn_clock source() { return vyn_clock{&ManualClock::read, this}; }
};

}  // namespace vyn::test
