// Decodes an H.264 byte stream with the software decoder and prints one line per output picture
// in the form of ffmpeg's framemd5 output (stream, dts, pts, duration, size, MD5 of the planar
// 4:2:0 picture). The pictures are not cropped.
//
//   h264sw_dec [--whole | --nal] [--reorder] [--cropped [--keep-left]] FILE
//
// By default each access unit (its parameter sets, delimiter and SEI with the slices of one
// picture) is passed as one buffer, the way the presenter feeds the decoder, re-entry after
// H264SW_HEADERS_READY and H264SW_PICTURE_READY included; --nal passes each NAL unit on its own
// and --whole the whole file as one buffer. --reorder hands pictures out by
// picture order count instead of in decoding order; --cropped applies the cropping rectangle
// of the active sequence parameter set to each picture (planar I420) and adds a line
// "all <MD5> <pictures>" with the MD5 of all cropped pictures in output order (--keep-left
// crops every side but the left one, as decoders do that crop only at aligned columns). A last
// line
// "end results=..." counts the results per kind.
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

// The cropped planes of a picture of w x h luma samples, as planar I420.
std::vector<uint8_t> crop(const uint8_t* pic, uint32_t w, uint32_t h, uint32_t left,
                          uint32_t top, uint32_t cw, uint32_t ch) {
  std::vector<uint8_t> out;
  out.reserve(size_t{cw} * ch * 3 / 2);
  for (uint32_t y = 0; y < ch; ++y)
    out.insert(out.end(), pic + size_t{top + y} * w + left, pic + size_t{top + y} * w + left + cw);
  for (uint32_t plane = 0; plane < 2; ++plane) {
    const uint8_t* c = pic + size_t{w} * h + size_t{plane} * (w / 2) * (h / 2);
    for (uint32_t y = 0; y < ch / 2; ++y) {
      const uint8_t* row = c + size_t{top / 2 + y} * (w / 2) + left / 2;
      out.insert(out.end(), row, row + cw / 2);
    }
  }
  return out;
}

struct Run {
  h264swStorage* s;
  bool cropped = false;
  bool keepLeft = false;
  uint32_t counts[6] = {};
  int64_t frame = 0;
  EVP_MD_CTX* all = nullptr;

  void drain() {
    uint32_t picId, isIdr, errMbs;
    while (uint8_t* pic = h264swNextOutputPicture(s, &picId, &isIdr, &errMbs)) {
      const uint32_t w = 16 * h264swPicWidth(s), h = 16 * h264swPicHeight(s);
      std::vector<uint8_t> out;
      if (cropped) {
        uint32_t flag, left, cw, top, ch;
        h264swCroppingParams(s, &flag, &left, &cw, &top, &ch);
        if (keepLeft) {
          cw += left;
          left = 0;
        }
        out = flag ? crop(pic, w, h, left, top, cw, ch) : crop(pic, w, h, 0, 0, w, h);
        EVP_DigestUpdate(all, out.data(), out.size());
      } else {
        out.assign(pic, pic + size_t{w} * h * 3 / 2);
      }
      std::printf("0, %10lld, %10lld, %8d, %8zu, %s\n", static_cast<long long>(frame),
                  static_cast<long long>(frame), 1, out.size(),
                  md5Hex(out.data(), out.size()).c_str());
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
  bool cropped = false;
  bool keepLeft = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--whole") == 0) whole = true;
    else if (std::strcmp(argv[i], "--nal") == 0) perNal = true;
    else if (std::strcmp(argv[i], "--reorder") == 0) reorder = true;
    else if (std::strcmp(argv[i], "--cropped") == 0) cropped = true;
    else if (std::strcmp(argv[i], "--keep-left") == 0) keepLeft = true;
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: h264sw_dec [--whole | --nal] [--reorder] [--cropped [--keep-left]] FILE\n");
    return 2;
  }
  std::vector<uint8_t> stream = vyn::test::readBytes(path);
  h264swStorage* s = h264swAlloc();
  if (!s || h264swInit(s, reorder ? 0 : 1) != 0) {
    std::fprintf(stderr, "h264sw_dec: out of memory\n");
    return 1;
  }
  Run run{s};
  run.cropped = cropped;
  run.keepLeft = keepLeft;
  run.all = EVP_MD_CTX_new();
  EVP_DigestInit_ex(run.all, EVP_md5(), nullptr);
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
  h264swFlushBuffer(s);
  run.drain();
  if (cropped) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(run.all, digest, &len);
    std::printf("all ");
    for (unsigned int i = 0; i < len; ++i) std::printf("%02x", digest[i]);
    std::printf(" %lld\n", static_cast<long long>(run.frame));
  }
  EVP_MD_CTX_free(run.all);
  std::printf("end results=%u,%u,%u,%u,%u,%u\n", run.counts[0], run.counts[1], run.counts[2],
              run.counts[3], run.counts[4], run.counts[5]);
  h264swShutdown(s);
  h264swFree(s);
  return 0;
}
