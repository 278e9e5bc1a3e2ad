// Decodes an H.264 byte stream with the software decoder and prints one line per output picture
// in the form of ffmpeg's framemd5 output (stream, dts, pts, duration, size, MD5 of the planar
// 4:2:0 picture). The pictures are not cropped.
//
//   h264sw_dec [--whole | --nal] [--reorder] FILE
//
// By default each access unit (its parameter sets, delimiter and SEI with the slices of one
// picture) is passed as one buffer, the way the presenter feeds the decoder, re-entry after
// H264SW_HEADERS_READY and H264SW_PICTURE_READY included; --nal passes each NAL unit on its own
// and --whole the whole file as one buffer. --reorder hands pictures out by
// picture order count instead of in decoding order. A last line "end results=..." counts the
// results per kind.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "h264sw_decoder.h"

namespace {

std::string md5Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
    out += hex;
  }
  return out;
}

struct Run {
  h264swStorage* s;
  uint32_t counts[6] = {};
  int64_t frame = 0;

  void drain() {
    uint32_t picId, isIdr, errMbs;
    while (uint8_t* pic = h264swNextOutputPicture(s, &picId, &isIdr, &errMbs)) {
      const size_t size = size_t{h264swPicWidth(s)} * h264swPicHeight(s) * 384;
      std::printf("0, %10lld, %10lld, %8d, %8zu, %s\n", static_cast<long long>(frame),
                  static_cast<long long>(frame), 1, size, md5Hex(pic, size).c_str());
      ++frame;
    }
  }

  // Feeds one buffer until it is used up, as the presenter does.
  void feed(uint8_t* data, uint32_t length) {
    while (length > 0) {
      uint32_t read = 0;
      const h264swResult rc = h264swDecode(s, data, length, 0, &read);
      if (rc <= H264SW_OUT_OF_MEMORY) ++counts[rc];
      if (rc == H264SW_PICTURE_READY) drain();
      if (read > length) read = length;  // never trusted beyond the buffer
      if (read == 0 && rc != H264SW_PICTURE_READY && rc != H264SW_HEADERS_READY) break;
      data += read;
      length -= read;
    }
  }
};

// Groups the NAL units into access units: a new one begins with a non-slice unit after a slice,
// or with a slice whose first_mb_in_slice is 0 (its first bit after the header is a one).
std::vector<vyn::test::Bytes> accessUnits(const std::vector<uint8_t>& stream) {
  std::vector<vyn::test::Bytes> out(1);
  bool lastWasSlice = false;
  for (const vyn::test::Bytes& nal : vyn::test::splitNals(stream)) {
    const int type = vyn::test::nalType(nal);
    const bool slice = type == 1 || type == 5;
    size_t h = 0;
    while (h < nal.size() && nal[h] == 0) ++h;
    const bool firstMb = slice && h + 2 < nal.size() && (nal[h + 2] & 0x80);
    if (lastWasSlice && (!slice || firstMb)) out.emplace_back();
    out.back().insert(out.back().end(), nal.begin(), nal.end());
    lastWasSlice = slice;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool whole = false;
  bool perNal = false;
  bool reorder = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--whole") == 0) whole = true;
    else if (std::strcmp(argv[i], "--nal") == 0) perNal = true;
    else if (std::strcmp(argv[i], "--reorder") == 0) reorder = true;
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: h264sw_dec [--whole] [--reorder] FILE\n");
    return 2;
  }
  std::vector<uint8_t> stream = vyn::test::readBytes(path);
  h264swStorage* s = h264swAlloc();
  if (!s || h264swInit(s, reorder ? 0 : 1) != 0) {
    std::fprintf(stderr, "h264sw_dec: out of memory\n");
    return 1;
  }
  Run run{s};
  if (whole) {
    if (!stream.empty()) run.feed(stream.data(), static_cast<uint32_t>(stream.size()));
  } else if (perNal) {
    for (vyn::test::Bytes& nal : vyn::test::splitNals(stream))
      run.feed(nal.data(), static_cast<uint32_t>(nal.size()));
  } else {
    for (vyn::test::Bytes& au : accessUnits(stream)) {
      if (!au.empty()) run.feed(au.data(), static_cast<uint32_t>(au.size()));
    }
  }
  // The last picture ends with the stream: an access unit delimiter finishes it.
  uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};
  run.feed(aud, sizeof(aud));
  if (s->dpb.buffer) h264swFlushDpb(&s->dpb);
  run.drain();
  std::printf("end results=%u,%u,%u,%u,%u,%u\n", run.counts[0], run.counts[1], run.counts[2],
              run.counts[3], run.counts[4], run.counts[5]);
  h264swShutdown(s);
  h264swFree(s);
  return 0;
}
