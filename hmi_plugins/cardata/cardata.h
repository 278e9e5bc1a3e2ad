// The car-data page's value store and composition, reachable for the unit tests of its texts.
#pragma once

namespace vyn::cardata {

// Stores the value of property i (0..12) as ASCII and logs it (at most once a second per
// property, and only when it changed).
void store(int i, const unsigned short* text);

// The page's texts from the stored values: the title and the non-empty lines in order.
struct Lines {
  char title[64];
  char line[12][64];
  int count;
};
void compose(Lines& out);

// Forgets every stored value (tests).
void resetValues();

}  // namespace vyn::cardata
