// Decoding benchmark: an H.264 file held in memory is fed access unit by access unit through
// the presenter's decode loop (h264sw, or libavcodec with one thread for comparison), every
// picture is drained and hashed, and the number of pictures and the hash are printed. Meant to
// run under callgrind (bench/h264sw_callgrind.sh) so that instructions per picture compare.
//
//   h264sw_bench [--h264sw | --ffmpeg | --ffmpeg-c] [--frames N] FILE
//     --ffmpeg    libavcodec with the processor's SIMD paths
//     --ffmpeg-c  libavcodec on its C path (processor flags 0)
//     --frames N  stop after N pictures (default: all)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
}

#include "h264sw_decoder.h"

namespace {

std::vector<uint8_t> readFile(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path, "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Access units as the presenter assembles them: a new one at a parameter set or delimiter after
// a slice, or at a slice whose first_mb_in_slice is 0.
std::vector<std::pair<size_t, size_t>> accessUnits(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i);
  std::vector<std::pair<size_t, size_t>> aus;
  size_t begin = 0;
  bool vcl = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t at = starts[k];
    if (at > 0 && s[at - 1] == 0) --at;  // a four-byte start code
    const uint8_t header = s[starts[k] + 3];
    const int type = header & 0x1f;
    const bool slice = type == 1 || type == 5;
    const bool firstMb = slice && starts[k] + 4 < s.size() && (s[starts[k] + 4] & 0x80);
    if (vcl && ((type >= 6 && type <= 9) || firstMb) && at > begin) {
      aus.emplace_back(begin, at - begin);
      begin = at;
      vcl = false;
    }
    if (slice) vcl = true;
  }
  if (s.size() > begin) aus.emplace_back(begin, s.size() - begin);
  return aus;
}

// A cheap order-dependent hash of 32-bit words (rows are multiples of 8 bytes wide), the same
// work for both decoders: the planes are walked in the same order.
// Not inlined: the bench counts without it (and inside the two runs below only).
__attribute__((noinline)) uint32_t hashPlane(const uint8_t* p, int width, int height,
                                             int stride, uint32_t h) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = p + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x + 4 <= width; x += 4) {
      uint32_t w;
      std::memcpy(&w, row + x, 4);
      h = h * 31u + w;
    }
  }
  return h;
}

struct Result {
  uint32_t pictures = 0;
  uint32_t hash = 2166136261u;
  uint32_t errors = 0;
};

__attribute__((noinline)) void runH264sw(std::vector<uint8_t>& s, uint32_t frames, Result* r) {
  h264swStorage* d = h264swAlloc();
  if (!d || h264swInit(d, 1) != 0) {
    std::fprintf(stderr, "h264swInit failed\n");
    std::exit(1);
  }
  auto take = [&] {
    uint32_t id, idr, err;
    while (uint8_t* p = h264swNextOutputPicture(d, &id, &idr, &err)) {
      const int w = static_cast<int>(16 * h264swPicWidth(d));
      const int h = static_cast<int>(16 * h264swPicHeight(d));
      r->hash = hashPlane(p, w, h, w, r->hash);
      r->hash = hashPlane(p + w * h, w / 2, h, w / 2, r->hash);
      ++r->pictures;
    }
  };
  std::vector<uint8_t> trailer = {0, 0, 0, 1, 9, 0xF0};
  for (const auto& au : accessUnits(s)) {
    uint8_t* p = s.data() + au.first;
    uint32_t left = static_cast<uint32_t>(au.second);
    uint32_t stalled = 0;
    while (left > 0 && r->pictures < frames) {
      uint32_t read = 0;
      const h264swResult rc = h264swDecode(d, p, left, 0, &read);
      if (rc == H264SW_PICTURE_READY) take();
      if (rc >= H264SW_STREAM_ERROR) ++r->errors;
      if (read == 0) {
        if ((rc != H264SW_PICTURE_READY && rc != H264SW_HEADERS_READY) || ++stalled > 2) break;
        continue;
      }
      stalled = 0;
      p += read;
      left -= read;
    }
    if (r->pictures >= frames) break;
  }
  uint32_t read = 0;
  if (r->pictures < frames &&
      h264swDecode(d, trailer.data(), static_cast<uint32_t>(trailer.size()), 0, &read) ==
          H264SW_PICTURE_READY)
    take();
  h264swShutdown(d);
  h264swFree(d);
}

__attribute__((noinline)) void runFfmpeg(const std::vector<uint8_t>& s, uint32_t frames,
                                         bool cPath, Result* r) {
  if (cPath) av_force_cpu_flags(0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (!ctx || !f || !pkt) std::exit(1);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) std::exit(1);
  std::vector<uint8_t> buf;
  auto receive = [&] {
    while (r->pictures < frames && avcodec_receive_frame(ctx, f) == 0) {
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? f->width / 2 : f->width, h = plane ? f->height / 2 : f->height;
        r->hash = hashPlane(f->data[plane], w, h, f->linesize[plane], r->hash);
      }
      ++r->pictures;
      av_frame_unref(f);
    }
  };
  for (const auto& au : accessUnits(s)) {
    if (r->pictures >= frames) break;
    buf.assign(s.begin() + static_cast<long>(au.first),
               s.begin() + static_cast<long>(au.first + au.second));
    buf.resize(au.second + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = buf.data();
    pkt->size = static_cast<int>(au.second);
    if (avcodec_send_packet(ctx, pkt) < 0) ++r->errors;
    receive();
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "--h264sw";
  uint32_t frames = UINT32_MAX;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      mode = argv[i];
    } else {
      path = argv[i];
    }
  }
  if (!path || (mode != "--h264sw" && mode != "--ffmpeg" && mode != "--ffmpeg-c")) {
    std::fprintf(stderr, "usage: h264sw_bench [--h264sw | --ffmpeg | --ffmpeg-c] [--frames N] FILE\n");
    return 2;
  }
  std::vector<uint8_t> stream = readFile(path);
  if (stream.empty()) {
    std::fprintf(stderr, "h264sw_bench: cannot read %s\n", path);
    return 2;
  }
  Result r;
  if (mode == "--h264sw") runH264sw(stream, frames, &r);
  else runFfmpeg(stream, frames, mode == "--ffmpeg-c", &r);
  std::printf("%s pictures %u hash %08x errors %u\n", mode.c_str() + 2, r.pictures, r.hash,
              r.errors);
  return 0;
}
