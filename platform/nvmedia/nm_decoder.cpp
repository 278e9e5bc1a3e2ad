/*
 * Turns one picture's slices and its parameter block into an H.264 access unit, decodes it with
 * FFmpeg into a fixed pool of I420 surfaces and shows rectangles of them. Configuring comes first:
 * it sizes the pool, opens the codec and writes the pointer chain through which callers read the
 * two progress counters. A decode then checks the caller's references against what earlier decodes
 * recorded in the surfaces, picks a target, builds the parameter sets with the bit writer and
 * stamps the result. Rendering takes only surfaces that a decode has marked filled. Refusals,
 * mismatches and decodes are logged under SIM_DIR.
 */
#include "nm_decoder.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "sim_screen.h"

namespace {

constexpr int32_t kBadArg = static_cast<int32_t>(0x80000002u);
constexpr int32_t kBadState = static_cast<int32_t>(0x80000003u);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000004u);
// Configured for 16 surfaces, the decoder keeps two more of its own: with 16 references in use
// the picture being decoded still has one to go into.
constexpr int kSurfaces = 18;
// Bound on the slot number in a reference entry. It is tested before refs[slot] is read, so the
// caller's reference array needs at least this many elements.
constexpr int kSlots = 18;
constexpr int kMaxSlices = 32;

// The picture parameters as the decoder reads them (1280 bytes, little-endian words).
namespace pp {
// Byte offsets, not word indexes. The reference entries start at 860 and take 16 x 24 = 384 bytes,
// which ends exactly at 1244, where kMaxNumRefFrames lies.
constexpr size_t kLog2MaxFrameNumMinus4 = 340, kPocType = 344, kLog2MaxPocLsbMinus4 = 348,
                 kDeltaPocAlwaysZero = 352, kFrameMbsOnly = 368, kMbaff = 372, kDirect8x8 = 376,
                 kEntropy = 384, kBottomFieldPocPresent = 388, kNumRefL0Minus1 = 508,
                 kNumRefL1Minus1 = 512, kWeightedPred = 516, kWeightedBipred = 520,
                 kPicInitQpMinus26 = 524, kChromaQpOffset = 528, kDeblockControl = 532,
                 kConstrainedIntra = 536, kRedundantPicCnt = 540, kTransform8x8 = 544,
                 kSecondChromaQpOffset = 840, kTopPoc = 852, kBottomPoc = 856, kRefs = 860,
                 kRefSize = 24, kMaxRefs = 16, kMaxNumRefFrames = 1244, kFrameNum = 1248;
}  // namespace pp

// Copying the bytes out puts no alignment demand on the caller's block, which arrives as a plain
// void pointer.
int32_t word(const void* base, size_t off) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}

// One slice of the bitstream record: where its bytes begin and how many there are.
struct SliceEntry {
  const uint8_t* data;
  uint32_t length;
};
// With 8-byte pointers the entry would grow to 16 bytes and the caller's list would be walked at
// the wrong stride, so such a build stops here.
static_assert(sizeof(SliceEntry) == 8, "bitstream record entries are 8 bytes on i386");

// The whole value must be a decimal number: "12" gives 12, while "12x", an empty value or an unset
// variable gives the fallback.
long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == 0) ? n : fallback;
}

// Does nothing without SIM_DIR. One mutex serves all the log files, and the file is opened and
// closed for each line, so a test can read it while the program is still running.
void appendLine(const char* file, const std::string& line) {
  const char* sim = std::getenv("SIM_DIR");
  if (!sim || !*sim) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (FILE* f = std::fopen((std::string(sim) + "/" + file).c_str(), "ae")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, so keep log lines below that or their newline is lost.
std::string format(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

// --- bit writing of the parameter sets ---

class BitWriter {
 public:
  // Writes the low n bits of v, highest first: u(8, 100) gives 01100100.
  void u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  // Unsigned Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. For v =
  // 3, x is 4 (100), len is 2 and the output is 00100. The sum is 64 bits wide so that the largest
  // v does not wrap to 0.
  void ue(uint32_t v) {
    uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bit(0);
    for (int i = len; i >= 0; --i) bit(static_cast<int>((x >> i) & 1));
  }
  // Maps signed values to unsigned codes in the order 0, 1, -1, 2, -2, so 1 becomes 1, -1 becomes
  // 2 and 2 becomes 3. Doubling in 64 bits avoids signed overflow.
  void se(int32_t v) {
    ue(v > 0 ? static_cast<uint32_t>(2 * static_cast<int64_t>(v) - 1)
             : static_cast<uint32_t>(-2 * static_cast<int64_t>(v)));
  }
  // rbsp trailing bits, then the NAL unit with its start code and emulation prevention.
  std::vector<uint8_t> nal(uint8_t header) {
    // The stop bit is written even when the data already ends on a byte boundary, which then adds
    // a whole 0x80 byte. This changes the writer, so call nal() once, after the last field.
    bit(1);
    while (nbits_ != 0) bit(0);
    std::vector<uint8_t> out = {0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      // Two zeros followed by a byte of 0 to 3 could be taken for a start code, so a 3 goes in
      // between: 00 00 01 becomes 00 00 03 01. The start code and header are placed in the output
      // beforehand and are not escaped.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(int b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
    if (++nbits_ == 8) {
      bytes_.push_back(cur_);
      cur_ = 0;
      nbits_ = 0;
    }
  }
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int nbits_ = 0;
};

// The first Exp-Golomb values of a slice header (first_mb_in_slice, slice_type,
// pic_parameter_set_id), reading over emulation-prevention bytes.
class BitReader {
 public:
  // Keeps a pointer to the caller's bytes, which must stay in place while the reader is used.
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  int bit() {
    // Reading past the end yields zeros and sets over_, which stays set, so a caller can read
    // several values and test over() once.
    if (byte_ >= n_) {
      over_ = true;
      return 0;
    }
    // An escape byte can be recognised only at a byte boundary, hence the shift_ test. It is
    // skipped without becoming part of the value.
    if (shift_ == 7 && zeros_ >= 2 && p_[byte_] == 3) {
      ++byte_;
      zeros_ = 0;
      if (byte_ >= n_) {
        over_ = true;
        return 0;
      }
    }
    int b = (p_[byte_] >> shift_) & 1;
    if (shift_ == 0) {
      zeros_ = p_[byte_] == 0 ? zeros_ + 1 : 0;
      ++byte_;
      shift_ = 7;
    } else {
      --shift_;
    }
    return b;
  }
  // Counts the leading zeros, then reads that many bits after the 1: 00101 has two zeros and the
  // rest 01, giving 3 + 1 = 4. A run of 32 zeros returns 0xffffffff, since shifting a 32-bit one
  // by 32 is undefined.
  uint32_t ue() {
    int lead = 0;
    while (!over_ && bit() == 0 && lead < 32) ++lead;
    uint32_t v = 0;
    for (int i = 0; i < lead; ++i) v = (v << 1) | static_cast<uint32_t>(bit());
    return (lead >= 32) ? 0xffffffffu : (1u << lead) - 1 + v;
  }
  bool over() const { return over_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t byte_ = 0;
  int shift_ = 7;
  int zeros_ = 0;
  bool over_ = false;
};

// Length of the start code a slice begins with: 4, 3 or 0.
int startCodeLength(const uint8_t* p, uint32_t n) {
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

}  // namespace

// One picture buffer of the pool, with the numbers of the picture decoded into it, against which
// later reference entries are compared. Its address is the handle that callers hold.
struct NvSurface {
  uint32_t index = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> yuv;  // planar I420
  bool filled = false;
  int32_t frame_num = 0, top_poc = 0, bottom_poc = 0;
  // A stamp from Decoder::clock, not a time. 0 means not decoded into since the last configure, as
  // stamps start at 1.
  uint64_t used = 0;  // when it was last decoded into
};

namespace nmsim {

// Callers hold raw addresses of the context, the block, the counters and the surfaces, all of them
// inside this object, so it must stay where it was allocated.
struct Decoder {
  // The private memory the caller walks: the context (+ 64 the decoder) and the decoder's block
  // (+ 1376 and + 1400 the counters' addresses, 0x530 to 0x58F its dumped state).
  uint8_t context[128] = {};
  uint8_t block[2048] = {};
  std::atomic<uint32_t> vld{0};
  // Atomic because the helper threads change it while the decoding thread may be counting too.
  std::atomic<uint32_t> pdec{0};
  uint32_t width = 0, height = 0;
  NvSurface surfaces[kSurfaces];
  AVCodecContext* ff = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Counts accepted decode calls, including one that is made to return no surface; pictures counts
  // those that went on to decode. The log lines are numbered by calls.
  uint32_t calls = 0;
  uint32_t pictures = 0;
  uint64_t clock = 0;
  uint32_t mismatches = 0;
};

namespace {

// Give T explicitly at the call, because it decides how many bytes are written: put<void*> stores
// a pointer whatever pointer type is passed.
template <typename T>
void put(uint8_t* base, size_t off, T v) {
  std::memcpy(base + off, &v, sizeof v);
}

// A page that no read may reach: the counters' addresses with SIM_NV_NO_INTERNALS.
void* unmappedPage() {
  // Mapped once for the process on first use and then shared. It is null if the mapping fails.
  static void* page = [] {
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }();
  return page;
}

// Frees an existing codec context first, so a reconfigured stream starts without the old reference
// pictures. The packet and frame are kept and reused. On the failures after that, d->ff is left
// null.
bool openFfmpeg(Decoder* d) {
  if (d->ff) {
    avcodec_free_context(&d->ff);
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  d->ff = avcodec_alloc_context3(codec);
  if (!d->ff) return false;
  // Low delay asks the decoder not to hold pictures back, and a single thread avoids the added
  // latency of frame threading, so a picture can come out in the same call that sent it.
  d->ff->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ff->thread_count = 1;
  if (avcodec_open2(d->ff, codec, nullptr) < 0) {
    avcodec_free_context(&d->ff);
    return false;
  }
  if (!d->packet) d->packet = av_packet_alloc();
  if (!d->frame) d->frame = av_frame_alloc();
  return d->packet && d->frame;
}

// Writes the fields in the order the H.264 syntax fixes; a field added, dropped or moved shifts
// the meaning of everything after it. Stream properties come from the parameter block and the size
// from the configured surfaces.
std::vector<uint8_t> makeSps(const uint8_t* p, uint32_t width, uint32_t height) {
  BitWriter w;
  w.u(8, 100);  // High: the set may carry every tool the parameters name
  w.u(8, 0);
  w.u(8, 51);
  w.ue(0);  // seq_parameter_set_id
  w.ue(1);  // 4:2:0
  w.ue(0);
  w.ue(0);
  w.u(1, 0);
  w.u(1, 0);  // no scaling matrices
  w.ue(static_cast<uint32_t>(word(p, pp::kLog2MaxFrameNumMinus4)));
  int32_t poc_type = word(p, pp::kPocType);
  w.ue(static_cast<uint32_t>(poc_type));
  if (poc_type == 0) {
    w.ue(static_cast<uint32_t>(word(p, pp::kLog2MaxPocLsbMinus4)));
  } else if (poc_type == 1) {
    // The order counts come with each picture; the cycle itself is not needed to decode.
    w.u(1, static_cast<uint32_t>(word(p, pp::kDeltaPocAlwaysZero) & 1));
    w.se(0);
    w.se(0);
    w.ue(0);
  }
  w.ue(static_cast<uint32_t>(word(p, pp::kMaxNumRefFrames)));
  w.u(1, 0);  // no gaps in frame_num
  int32_t frame_mbs_only = word(p, pp::kFrameMbsOnly) & 1;
  // Sizes are coded in 16-pixel macroblocks minus one: a width of 1920 gives 119. When field
  // coding is allowed, the height is counted in macroblock pairs, so 1088 gives 68 / 2 - 1 = 33
  // instead of 67. The division drops a partial macroblock.
  w.ue(width / 16 - 1);
  w.ue((height / 16) / (frame_mbs_only ? 1 : 2) - 1);
  w.u(1, static_cast<uint32_t>(frame_mbs_only));
  // The syntax has this bit only when frame_mbs_only is 0; writing it otherwise would shift the
  // fields that follow.
  if (!frame_mbs_only) w.u(1, static_cast<uint32_t>(word(p, pp::kMbaff) & 1));
  w.u(1, static_cast<uint32_t>(word(p, pp::kDirect8x8) & 1));
  w.u(1, 0);  // no cropping
  w.u(1, 0);  // no VUI
  // 0x67 is NAL type 7, a sequence parameter set, with the highest reference importance.
  return w.nal(0x67);
}

// The id must be the one the slices name, or FFmpeg finds no matching set; decoderDecode reads it
// from the first slice.
std::vector<uint8_t> makePps(const uint8_t* p, uint32_t pps_id) {
  BitWriter w;
  w.ue(pps_id);
  // Refers to sequence parameter set 0, the id makeSps writes.
  w.ue(0);
  w.u(1, static_cast<uint32_t>(word(p, pp::kEntropy) & 1));
  w.u(1, static_cast<uint32_t>(word(p, pp::kBottomFieldPocPresent) & 1));
  w.ue(0);  // one slice group
  w.ue(static_cast<uint32_t>(word(p, pp::kNumRefL0Minus1)));
  w.ue(static_cast<uint32_t>(word(p, pp::kNumRefL1Minus1)));
  w.u(1, static_cast<uint32_t>(word(p, pp::kWeightedPred) & 1));
  w.u(2, static_cast<uint32_t>(word(p, pp::kWeightedBipred) & 3));
  w.se(word(p, pp::kPicInitQpMinus26));
  w.se(0);  // pic_init_qs_minus26
  int32_t chroma = word(p, pp::kChromaQpOffset);
  w.se(chroma);
  w.u(1, static_cast<uint32_t>(word(p, pp::kDeblockControl) & 1));
  w.u(1, static_cast<uint32_t>(word(p, pp::kConstrainedIntra) & 1));
  w.u(1, static_cast<uint32_t>(word(p, pp::kRedundantPicCnt) & 1));
  int32_t t8x8 = word(p, pp::kTransform8x8) & 1;
  int32_t second = word(p, pp::kSecondChromaQpOffset);
  // This tail is optional in the syntax. Without it a decoder assumes no 8x8 transform and a
  // second chroma offset equal to the first, so it is written when either assumption would be
  // wrong.
  if (t8x8 || second != chroma) {
    w.u(1, static_cast<uint32_t>(t8x8));
    w.u(1, 0);
    w.se(second);
  }
  return w.nal(0x68);
}

// Compares addresses and does not follow s, so a null or foreign pointer simply yields null.
NvSurface* ownSurface(Decoder* d, const NvSurface* s) {
  for (auto& own : d->surfaces)
    if (&own == s) return &own;
  return nullptr;
}

// The detached thread keeps the bare pointer, so the decoder has to outlive the delay.
void finishLater(Decoder* d, long ms) {
  std::thread([d, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ++d->pdec;
  }).detach();
}

// With SIM_NV_PDEC_RESET=1: once "$SIM_DIR/nv-pdec-reset" appears, the PDEC counter is set back
// to 0 (the graphics unit reset by another client) and the file is renamed to
// "nv-pdec-reset.done", so a test knows the decoder now looks busy.
void watchPdecReset(Decoder* d) {
  const char* sim = std::getenv("SIM_DIR");
  if (!sim || !*sim) return;
  std::string from = std::string(sim) + "/nv-pdec-reset", to = from + ".done";
  std::thread([d, from, to] {
    struct stat st;
    while (stat(from.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Zeroed before the rename, so whoever sees the .done file knows the reset has already
    // happened.
    d->pdec = 0;
    std::rename(from.c_str(), to.c_str());
  }).detach();
}

// Surface planes are packed with strides W and W / 2, while FFmpeg's rows may be padded, hence the
// copy row by row. At 1920x1088, U starts at byte 2088960 and V at 2611200. The source has to be
// 8-bit 4:2:0, as makeSps declares.
void copyFrame(const AVFrame* f, NvSurface* s) {
  const uint32_t W = s->width, H = s->height;
  // If the decoded frame is smaller than the surface, the rest stays zero instead of showing the
  // previous picture.
  std::fill(s->yuv.begin(), s->yuv.end(), 0);
  uint32_t w = std::min<uint32_t>(W, static_cast<uint32_t>(f->width));
  uint32_t h = std::min<uint32_t>(H, static_cast<uint32_t>(f->height));
  uint8_t* Y = s->yuv.data();
  uint8_t* U = Y + static_cast<size_t>(W) * H;
  uint8_t* V = U + static_cast<size_t>(W / 2) * (H / 2);
  for (uint32_t r = 0; r < h; ++r)
    std::memcpy(Y + static_cast<size_t>(r) * W, f->data[0] + static_cast<size_t>(r) * f->linesize[0], w);
  for (uint32_t r = 0; r < h / 2; ++r) {
    std::memcpy(U + static_cast<size_t>(r) * (W / 2),
                f->data[1] + static_cast<size_t>(r) * f->linesize[1], w / 2);
    std::memcpy(V + static_cast<size_t>(r) * (W / 2),
                f->data[2] + static_cast<size_t>(r) * f->linesize[2], w / 2);
  }
}

}  // namespace

// Given an existing decoder, it keeps the object, its counters and its surface addresses, but
// forgets all pictures and reopens the codec.
Decoder* decoderConfigure(Decoder* d, uint8_t* stream_priv, uint32_t width, uint32_t height) {
  if (!d) {
    d = new (std::nothrow) Decoder;
    if (!d) return nullptr;
    // The decoder's state words: a recognisable pattern in the range callers dump.
    for (size_t off = 0x530; off < 0x590; off += 4) put<uint32_t>(d->block, off, 0x5e000000u + off);
    // Started only on creation, so reconfiguring does not add a second watcher.
    if (envNumber("SIM_NV_PDEC_RESET", 0) == 1) watchPdecReset(d);
  }
  d->width = width;
  d->height = height;
  for (int i = 0; i < kSurfaces; ++i) {
    NvSurface& s = d->surfaces[i];
    s.index = static_cast<uint32_t>(i);
    s.width = width;
    s.height = height;
    s.yuv.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
    s.filled = false;
    s.used = 0;
  }
  if (!openFfmpeg(d)) return nullptr;
  put<void*>(d->context, 64, d->block);
  if (std::getenv("SIM_NV_NO_INTERNALS") && std::strcmp(std::getenv("SIM_NV_NO_INTERNALS"), "1") == 0) {
    put<void*>(d->block, kNvDecoderPdec, unmappedPage());
    put<void*>(d->block, kNvDecoderVld, unmappedPage());
  } else {
    put<void*>(d->block, kNvDecoderPdec, &d->pdec);
    put<void*>(d->block, kNvDecoderVld, &d->vld);
  }
  // Written last, when the context and block already hold their pointers, so a caller following
  // the chain from the stream finds it complete.
  put<void*>(stream_priv, kNvStreamContext, d->context);
  return d;
}

// Arguments are refused before anything is counted, so a refused call moves neither the call
// number nor the VLD counter. Reference mismatches are different: they are logged and the picture
// is decoded all the same.
int32_t decoderDecode(Decoder* d, const void* bitstream, uint32_t slices, int64_t time_us,
                      const void* params, const NvRefSurface* refs, NvSurface** surface) {
  if (!d) return kBadState;
  if (!bitstream || !params || !refs || !surface || slices == 0 || slices > kMaxSlices) {
    appendLine("nv-refused.txt", format("VideoDecode: %u slices or a null argument\n", slices));
    return kBadArg;
  }
  if (time_us < 0) {
    appendLine("nv-refused.txt", format("VideoDecode: time %lld\n", static_cast<long long>(time_us)));
    return kBadArg;
  }
  const uint8_t* p = static_cast<const uint8_t*>(params);
  const SliceEntry* list = static_cast<const SliceEntry*>(bitstream);
  for (uint32_t i = 0; i < slices; ++i)
    if (!list[i].data || list[i].length < 2) {
      appendLine("nv-refused.txt", format("VideoDecode: slice %u is empty\n", i));
      return kBadArg;
    }
  NvSurface* out = nullptr;
  // A surface passed in is the caller's choice of target and must belong to this pool; null leaves
  // the choice to the code below.
  if (*surface) {
    out = ownSurface(d, *surface);
    if (!out) {
      appendLine("nv-refused.txt", "VideoDecode: a surface of another stream\n");
      return kBadArg;
    }
  }
  uint32_t n = ++d->calls;
  ++d->vld;
  // Calls are numbered from 1, so the fallback 0 switches this off. VLD has counted the call by
  // now but PDEC has not.
  if (n == static_cast<uint32_t>(envNumber("SIM_NV_NO_SURFACE", 0))) {
    *surface = nullptr;
    return 0;
  }

  // The reference check: every filled entry must name a surface that still holds its picture.
  const int32_t frame_num = word(p, pp::kFrameNum);
  const int32_t top = word(p, pp::kTopPoc), bottom = word(p, pp::kBottomPoc);
  // Indexed by surface, not by slot, because two slots may point at the same surface.
  bool named[kSurfaces] = {};
  int ref_count = 0;
  auto mismatch = [&](const std::string& what) {
    ++d->mismatches;
    appendLine("nv-mismatch.txt", format("pic %u (frame_num %d poc %d): ", n, frame_num, top) + what + "\n");
  };
  for (size_t i = 0; i < pp::kMaxRefs; ++i) {
    const uint8_t* e = p + pp::kRefs + i * pp::kRefSize;
    // Entries with another value here are neither checked nor counted in the logged number of
    // references.
    if (word(e, 4) != 3) continue;
    ++ref_count;
    int32_t slot = word(e, 0);
    bool long_term = e[8] != 0;
    uint16_t idx;
    std::memcpy(&idx, e + 12, sizeof idx);
    int32_t rtop = word(e, 16), rbottom = word(e, 20);
    if (slot < 0 || slot >= kSlots) {
      mismatch(format("ref %zu names slot %d", i, slot));
      continue;
    }
    NvSurface* s = ownSurface(d, refs[slot].surface);
    if (!s) {
      mismatch(format("ref %zu slot %d has no surface of this decoder", i, slot));
      continue;
    }
    // Marked before the filled test, so even a surface without a picture is kept out of the
    // automatic choice once an entry names it.
    named[s->index] = true;
    if (!s->filled) {
      mismatch(format("ref %zu slot %d: surface %u holds no picture", i, slot, s->index));
      continue;
    }
    // The entry holds 16 bits, so only the low half of the stored number is compared: 65540
    // matches 4. For a long-term entry the field is not a frame_num and is skipped, but the order
    // counts must still agree.
    bool num_ok = long_term || (static_cast<uint32_t>(s->frame_num) & 0xffff) == idx;
    if (!num_ok || s->top_poc != rtop || s->bottom_poc != rbottom)
      mismatch(format("ref %zu slot %d: surface %u holds frame_num %d poc %d/%d, the entry says "
                      "%s %u poc %d/%d",
                      i, slot, s->index, s->frame_num, s->top_poc, s->bottom_poc,
                      long_term ? "long-term" : "frame_num", idx, rtop, rbottom));
  }
  if (out && named[out->index])
    mismatch(format("decoded into surface %u, a reference of the same picture", out->index));
  // At most 16 of the 18 surfaces can be named, so a candidate remains. Unused ones have stamp 0
  // and are taken first, the lowest index winning a tie.
  if (!out) {
    // The library's own choice: the surface decoded into longest ago that is no reference now.
    for (auto& s : d->surfaces)
      if (!named[s.index] && (!out || s.used < out->used)) out = &s;
    if (!out) out = &d->surfaces[0];
  }

  // The access unit as FFmpeg takes it: the parameter sets, then the slices with start codes.
  std::vector<uint8_t> au = makeSps(p, d->width, d->height);
  const SliceEntry& first = list[0];
  int sc_first = startCodeLength(first.data, first.length);
  {
    // Skips the start code and the one-byte NAL header. A 3-byte slice that is nothing but a start
    // code gives head = 4, beyond its length, so the reader gets zero bytes and reports over().
    uint32_t head = static_cast<uint32_t>(sc_first) + 1;
    const uint8_t* body = first.data + head;
    BitReader r(body, first.length > head ? first.length - head : 0);
    r.ue();
    r.ue();
    uint32_t pps_id = r.ue();
    // H.264 allows ids 0 to 255; an unreadable or larger value falls back to 0.
    if (r.over() || pps_id > 255) pps_id = 0;
    std::vector<uint8_t> pps = makePps(p, pps_id);
    au.insert(au.end(), pps.begin(), pps.end());
  }
  std::string start_codes;
  for (uint32_t i = 0; i < slices; ++i) {
    const SliceEntry& s = list[i];
    int sc = startCodeLength(s.data, s.length);
    start_codes += (i ? "," : "") + std::to_string(sc);
    // FFmpeg splits the unit at start codes, so a slice given without one would otherwise run into
    // the data before it. The log still shows the length as given.
    if (sc == 0) au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), s.data, s.data + s.length);
  }
  // libavcodec may read past the end of the data and requires zeroed padding there. The padding is
  // left out of the packet size below.
  au.insert(au.end(), AV_INPUT_BUFFER_PADDING_SIZE, 0);
  // The packet only borrows this buffer. The pointer is cleared after decoding because au goes
  // away when the function returns while the packet is kept.
  d->packet->data = au.data();
  d->packet->size = static_cast<int>(au.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  int r = avcodec_send_packet(d->ff, d->packet);
  bool got = false;
  while (r >= 0 && avcodec_receive_frame(d->ff, d->frame) == 0) {
    copyFrame(d->frame, out);  // the latest one: B pictures come out late
    got = true;
    av_frame_unref(d->frame);
  }
  d->packet->data = nullptr;
  d->packet->size = 0;
  // Recorded even when FFmpeg returned no frame, so the reference check follows the caller's
  // sequence of pictures and not the moment the pixels appear.
  out->filled = true;
  out->frame_num = frame_num;
  out->top_poc = top;
  out->bottom_poc = bottom;
  out->used = ++d->clock;
  *surface = out;
  ++d->pictures;
  appendLine("nv-decode.txt",
             format("%u frame_num %d poc %d refs %d slices %u sc %s surface %u ffmpeg %s\n", n,
                    frame_num, top, ref_count, slices, start_codes.c_str(), out->index,
                    r < 0 ? "error" : (got ? "ok" : "later")));
  long stop_at = envNumber("SIM_NV_PDEC_STOP", 0);
  // The picture is already included in pictures, so with N = 3 the first two finish and the third
  // leaves PDEC behind.
  if (stop_at > 0 && d->pictures >= static_cast<uint32_t>(stop_at)) return 0;
  long later = envNumber("SIM_NV_PDEC_LATER_MS", 0);
  if (later > 0) {
    finishLater(d, later);
  } else {
    ++d->pdec;
  }
  return 0;
}

// A null decoder is refused in the same way as a foreign surface.
int32_t decoderRender(Decoder* d, const NvSurface* surface, const NvRect& source,
                      int32_t stream_id) {
  NvSurface* s = d ? ownSurface(d, surface) : nullptr;
  if (!s) {
    appendLine("nv-refused.txt", "VideoRenderFrame: a surface of another stream\n");
    return kBadArg;
  }
  if (!s->filled) return kBadState;
  const uint32_t W = s->width, H = s->height;
  // Chroma has half the resolution, so the origin and size are rounded down to even numbers to
  // keep the planes aligned: x = 5 becomes 4.
  uint32_t x = source.x & ~1u, y = source.y & ~1u;
  if (x >= W || y >= H) return kBadArg;
  // x is below W here, so W - x cannot wrap, and comparing against it avoids overflow in x +
  // width. With W = 1920, x = 1900 and width 100, 20 columns remain.
  uint32_t w = std::min(source.width, W - x) & ~1u, h = std::min(source.height, H - y) & ~1u;
  if (w == 0 || h == 0) return kBadArg;
  const uint8_t* Y = s->yuv.data();
  const uint8_t* U = Y + static_cast<size_t>(W) * H;
  const uint8_t* V = U + static_cast<size_t>(W / 2) * (H / 2);
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  if (pic.empty()) return kNoMemory;
  uint8_t* oy = pic.data();
  uint8_t* ou = oy + static_cast<size_t>(w) * h;
  uint8_t* ov = ou + static_cast<size_t>(w / 2) * (h / 2);
  for (uint32_t row = 0; row < h; ++row)
    std::memcpy(oy + static_cast<size_t>(row) * w, Y + static_cast<size_t>(y + row) * W + x, w);
  for (uint32_t row = 0; row < h / 2; ++row) {
    std::memcpy(ou + row * (w / 2), U + (y / 2 + row) * (W / 2) + x / 2, w / 2);
    std::memcpy(ov + row * (w / 2), V + (y / 2 + row) * (W / 2) + x / 2, w / 2);
  }
  // The three planes are packed without row padding and point into pic, which is released on
  // return.
  simscreen::show(stream_id, w, h, oy, ou, ov);
  return 0;
}

}  // namespace nmsim
