// Test helpers of the presenter: access units as a phone sends them, a writer for the presenter's
// FIFO and the simulated screen's record.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "h264_streams.h"
#include "wait_until.h"

namespace ptest {

using vyn::test::Bytes;

// Access units as a phone sends them: the first holds the parameter sets and what precedes the
// first picture; every picture's units form one access unit (the simulated phone's splitter).
std::vector<Bytes> accessUnits(const Bytes& stream);
const Bytes& delimiter();  // 00 00 00 01 09 F0

// Encodes `frames` pictures of a moving test pattern with x264 (Baseline, 1500 kbit/s) into `out`.
bool makeStream(const std::string& out, int width, int height, int frames, int keyint = 30);

// Opens the FIFO for writing (waits up to timeout_ms for a reader). -1 on failure.
int openWriter(const std::string& fifo, int timeout_ms = 10000);
bool writeAll(int fd, const uint8_t* data, size_t len);
bool waitForFile(const std::string& path, int timeout_ms);
void sleepMs(int ms);
using vyn::test::monoMs;
// Sets a file's modification time to `age_s` seconds ago (negative: in the future); creates it.
bool touchAged(const std::string& path, long age_s);

// Lines of $SIM_DIR/screen/frames.txt split into fields.
struct Shown {
  unsigned long n;
  int stream_id;
  int width, height, visible;
  std::string md5;
};
std::vector<Shown> shownFrames(const std::string& sim_dir);

}  // namespace ptest

namespace ptest {

// Writes access units into the FIFO as the phone's session does: each followed by a delimiter.
// `pace_ms` 0 writes as fast as the reader takes them; `before(i)` runs before unit i.
template <typename F>
bool writeUnits(int fd, const std::vector<Bytes>& units, int pace_ms, F before) {
  for (size_t i = 0; i < units.size(); ++i) {
    before(i);
    Bytes b = units[i];
    b.insert(b.end(), delimiter().begin(), delimiter().end());
    if (!writeAll(fd, b.data(), b.size())) return false;
    if (pace_ms > 0) sleepMs(pace_ms);
  }
  return true;
}

}  // namespace ptest
