// Test helpers: H.264 streams as a phone sends them, and a writer for the presenter's FIFO.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace ptest {

using Bytes = std::vector<uint8_t>;

// NAL units of an Annex-B stream, each with its start code.
std::vector<Bytes> splitNals(const Bytes& stream);
// Access units as a phone sends them: the first holds the parameter sets and what precedes the
// first picture; every picture's units form one access unit.
std::vector<Bytes> accessUnits(const Bytes& stream);
const Bytes& delimiter();  // 00 00 00 01 09 F0

Bytes readBytes(const std::string& path);
// Runs a shell command; true on status 0.
bool shell(const std::string& cmd);
// Encodes `frames` pictures of a moving test pattern with x264 (Baseline) into `out`.
bool makeStream(const std::string& out, int width, int height, int frames, int keyint = 30);
// Per-picture MD5s of the stream decoded by the ffmpeg command line, optionally with extra input
// options (e.g. "-skip_loop_filter all") and a filter (e.g. "crop=1280:480:0:0").
std::vector<std::string> referenceMd5s(const std::string& stream, const std::string& input_opts,
                                       const std::string& filter);

// Opens the FIFO for writing (waits up to timeout_ms for a reader). -1 on failure.
int openWriter(const std::string& fifo, int timeout_ms = 10000);
bool writeAll(int fd, const uint8_t* data, size_t len);
bool waitForFile(const std::string& path, int timeout_ms);
void sleepMs(int ms);
int64_t monoMs();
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
std::string readText(const std::string& path);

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
