// Reference of bench/presenter_ffmpeg.sh: a bare single-thread libavcodec decode of an Annex-B
// stream, one access unit per packet (the parameter sets with the picture after them), with the
// decoder settings of the presenter's software path (low delay, one thread). Built by the bench
// for the same ABI and the same libavcodec as the presenter. Prints "pictures <n> cpu_us <t>":
// the pictures decoded from the 45th access unit on and their processor time, then "all <n>"
// with every picture decoded. With FPS the access units are taken at that pace (the decoder waits
// for each as the presenter waits for the phone's), so the figure includes what waking up for
// every picture costs on this machine.
//
// usage: ff_bare_decode STREAM [FPS]
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long cpuUs() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// NAL unit starts (the byte after each start code).
std::vector<size_t> nalStarts(const std::vector<uint8_t>& b) {
  std::vector<size_t> s;
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) s.push_back(i + 3);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const int fps = argc == 3 ? std::atoi(argv[2]) : 0;
  if (argc == 3 && (fps < 1 || fps > 1000)) return 2;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 2;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  // Access units: parameter sets go with the picture after them; a picture starts at a slice
  // whose first macroblock is 0 (x264 Baseline with one slice per picture).
  std::vector<size_t> starts = nalStarts(data), cuts;
  bool open = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t s = starts[k];
    int type = data[s] & 0x1F;
    size_t begin = s >= 4 && data[s - 4] == 0 ? s - 4 : s - 3;
    bool first_slice = (type == 1 || type == 5) && s + 1 < data.size() && (data[s + 1] & 0x80);
    if ((type == 7 || type == 8 || type == 9) && !open) {
      cuts.push_back(begin);
      open = true;
    } else if (first_slice) {
      if (!open) cuts.push_back(begin);
      open = false;
    }
  }
  cuts.push_back(data.size());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (!ctx || !frame || !pkt) return 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 1;
  std::vector<uint8_t> au;
  long pictures = 0;
  // As the presenter's figures, from the 45th access unit on (start-up over).
  const size_t kSettled = 45;
  long long t_settled = cpuUs();
  long settled = 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    if (fps > 0) {
      next.tv_nsec += 1000000000L / fps;
      if (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    if (k == kSettled) {
      t_settled = cpuUs();
      settled = pictures;
    }
    au.assign(data.begin() + static_cast<long>(cuts[k]),
              data.begin() + static_cast<long>(cuts[k + 1]));
    au.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = au.data();
    pkt->size = static_cast<int>(cuts[k + 1] - cuts[k]);
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
  }
  long long us = cpuUs() - t_settled;
  std::printf("pictures %ld cpu_us %lld all %ld\n", pictures - settled, us, pictures);
  avcodec_free_context(&ctx);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return 0;
}
