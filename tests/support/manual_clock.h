// A millisecond clock a test moves by hand, in the shape the audio backend takes for its clock
// (a function and its context): b.setClock(&ManualClockMs::read, &clock), then clock.ms += 500.
#pragma once

#include <stdint.h>

namespace vyn::test {

struct ManualClockMs {
  uint64_t ms;
  static uint64_t read(void* self) { return static_cast<ManualClockMs*>(self)->ms; }
};

}  // namespace vyn::test
