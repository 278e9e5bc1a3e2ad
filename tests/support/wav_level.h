// What the sound tests measure in a played or recorded WAV: its samples and the level of one
// frequency in a stretch of them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "sandbox_runner.h"

namespace vyn::test {

// The samples of a 16-bit WAV with the plain 44-byte head (the stand-ins write no other); empty
// when there are none.
inline std::vector<int16_t> wavSamples(const std::string& path) {
  const std::string w = readFile(path);
  std::vector<int16_t> s;
  if (w.size() <= 44) return s;
  s.resize((w.size() - 44) / 2);
  memcpy(s.data(), w.data() + 44, s.size() * 2);
  return s;
}

// Level in dBFS of the frequency `hz` in samples [from, from + n) of one channel (a projection on
// the exact frequency: over whole periods of every tone in the window the others do not leak in).
inline double levelDb(const std::vector<int16_t>& s, int channels, int channel, size_t from,
                      size_t n, double rate, double hz) {
  std::complex<double> acc = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = s[(from + i) * channels + channel];
    acc += x * std::polar(1.0, -2 * M_PI * hz * double(i) / rate);
  }
  double amp = 2 * std::abs(acc) / double(n);
  return 20 * std::log10(std::max(amp, 1e-9) / 32768.0);
}

}  // namespace vyn::test
