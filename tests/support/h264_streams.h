// H.264 streams for tests, made at test time with the ffmpeg and x264 programs, and the reference
// decode of a stream by the ffmpeg program (one MD5 per picture).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::test {

using Bytes = std::vector<uint8_t>;

struct X264Stream {
  int width = 176;
  int height = 144;
  int frames = 10;
  int rate = 30;
  // An ffmpeg lavfi source; "%W" and "%H" stand for the size, "%R" for the rate.
  std::string source = "testsrc2=size=%Wx%H:rate=%R";
  // Options of the x264 program (profile, key frames, slices, references, ...).
  std::string x264 = "--profile baseline --preset veryfast --keyint 30 --min-keyint 30";
};

// Encodes into `out` (an Annex-B file). False, with the reason in *why, when a program fails.
bool makeX264Stream(const std::string& out, const X264Stream& s, std::string* why = nullptr);

// Per-picture MD5s of the stream decoded by the ffmpeg program with one thread (-f framemd5,
// yuv420p), optionally with extra input options (e.g. "-flags2 +ignorecrop") and a filter.
// Empty when ffmpeg fails.
std::vector<std::string> ffmpegFrameMd5s(const std::string& stream,
                                         const std::string& input_opts = "",
                                         const std::string& filter = "");

// NAL units of an Annex-B stream, each with its start code.
std::vector<Bytes> splitNals(const Bytes& stream);
// The NAL unit type of a unit split as above (with its start code); -1 when too short.
int nalType(const Bytes& unit);

Bytes readBytes(const std::string& path);

}  // namespace vyn::test
