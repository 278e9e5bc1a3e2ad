// Stand-in for the head unit's NVIDIA multimedia library: display streams with their buffers,
// picture upload (NV12 or I420), source and destination rectangles and rendering onto the
// simulated screen. A stream configured with kind 3 is a decoding stream: its H.264 decoder is in
// nm_decoder.cpp, and a render of it shows the decoded surface named in the render parameters.
// Every stream's mixer and its sub-picture (laid over the rendered picture) are in
// nm_subpicture.cpp.
//
// Faults, from the environment:
//   SIM_NV_INIT_FAIL=1        Init fails (0x80000005)
//   SIM_NV_NO_INSTANCE=1      GetNvVideo gives no instance
//   SIM_NV_REFUSE_INSTANCE=N  the Nth call of GetNvVideo (counted from 1) gives no instance
//   SIM_NV_FAIL=OP:N:CODE,..  the Nth call of operation OP (counted from 1 in the process) and every
//                             later one returns CODE (hexadecimal), e.g. a take-over 0x80110053
//   SIM_NV_FAIL_ONCE=OP:N:CODE,..  only the Nth call of OP returns CODE (hexadecimal)
//   SIM_NV_SLOW=OP:N:MS,..    the Nth call of OP takes MS milliseconds longer
//
// Like the library, it checks every field of the records whose layout it fixes (the stream
// configuration, the render parameters) and the constant arguments of each operation, and refuses
// a wrong one with 0x80000002. Each refusal is also noted as one line in $SIM_DIR/nv-refused.txt
// ("<operation>: <what>"), so a test can tell which field was wrong.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "nm_decoder.h"
#include "nm_subpicture.h"
#include "nv_video.h"
#include "sim_planes.h"
#include "sim_screen.h"

// Implements the library's calls on video streams: enter() counts each INvVideo operation and may
// slow or fail it, the arguments are then checked, and only after that is the NvStream changed. A
// display stream is opened, configured and given its buffers before VideoFrame accepts pixels,
// which it keeps as one planar I420 picture. VideoRenderFrame cuts the source rectangle out of
// that picture, or hands a decoding stream's surface to the decoder, with the sub-picture composer
// set for the thread meanwhile. The stream carries the state between calls, and its mutex keeps
// sub-picture changes out of a render in progress.
static_assert(sizeof(void*) == 4, "the private offsets are those of the 32-bit library");

namespace {

constexpr int32_t kBadArg = static_cast<int32_t>(0x80000002u);
// Returned when a call comes before one it depends on, such as VideoOpen before Init or a render
// before the first VideoFrame. Unlike refuse(), it leaves no line in nv-refused.txt.
constexpr int32_t kBadState = static_cast<int32_t>(0x80000003u);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000004u);
constexpr int32_t kInitFailed = static_cast<int32_t>(0x80000005u);
constexpr int32_t kNotSupported = static_cast<int32_t>(0x80000006u);

// The order must match kOpNames, because both the name lookup and the call counters are indexed by
// these values. kOpCount has to stay last, as it gives the size of both arrays.
enum Op {
  kInit, kVideoOpen, kVideoConfigure, kVideoFrame, kVideoDecode, kSetVideoSource,
  kSetVideoDestination, kVideoBufferCreate, kVideoRenderFrame, kVideoStreamCreate,
  kSubPictureConfigure, kSubPicturePalette, kSubPictureFrame, kSubPictureAbort, kOpCount
};
// These are the names that fault settings and refusal notes use. A missing entry at the end would
// still compile and leave a null pointer, so add a name together with its Op.
const char* const kOpNames[kOpCount] = {
    "Init", "VideoOpen", "VideoConfigure", "VideoFrame", "VideoDecode", "SetVideoSource",
    "SetVideoDestination", "VideoBufferCreate", "VideoRenderFrame", "VideoStreamCreate",
    "SubPictureConfigure", "SubPicturePalette", "SubPictureFrame", "SubPictureAbort"};

// Counters start at zero and belong to the process, not to a stream or instance, so the N of a
// fault setting counts calls over all streams together.
std::atomic<uint32_t> g_calls[kOpCount];

bool envOn(const char* name) {
  // Only the exact text "1" switches a setting on; "true" or "01" counts as off.
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

// Looks up OP:N:VALUE entries of a fault setting for the call number `n` of `op`.
bool faultFor(const char* setting, Op op, uint32_t n, unsigned long* value, bool from_on, bool hex) {
  // Splits the setting at commas and each item at its first and last colon. With
  // "VideoFrame:3:80110053" the colons are at 10 and 12, so the call number is 3 and the rest is
  // the value. When nothing matches, *value is left as it was.
  const char* v = std::getenv(setting);
  if (!v) return false;
  std::string s(v);
  size_t pos = 0;
  // After the last item pos becomes s.size() + 1, which ends the loop. A trailing comma gives pos
  // == s.size(), where substr still works and yields an empty item that is skipped; a larger pos
  // would make it throw.
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    size_t c1 = item.find(':'), c2 = item.rfind(':');
    // Items with fewer than two colons are ignored, and the operation name must match in full,
    // with the same capitals and no spaces.
    if (c1 != std::string::npos && c2 != c1 && item.substr(0, c1) == kOpNames[op]) {
      // strtoul stops at the second colon, so the number needs no substring of its own. Text that
      // is not a number reads as 0, which matches every call when from_on is set and none
      // otherwise, since n starts at 1.
      unsigned long at = std::strtoul(item.c_str() + c1 + 1, nullptr, 10);
      unsigned long val = std::strtoul(item.c_str() + c2 + 1, nullptr, hex ? 16 : 10);
      // The first matching item in the list wins. An item for the same operation but another call
      // number does not end the search, so one operation can have several entries.
      if (from_on ? n >= at : n == at) {
        *value = val;
        return true;
      }
    }
    pos = end + 1;
  }
  return false;
}

// Notes a refusal in $SIM_DIR/nv-refused.txt and returns the library's bad-argument error.
int32_t refuse(Op op, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A text longer than 199 characters is cut by vsnprintf. The error is returned whether or not the
// note could be written, so callers can return this result directly.
int32_t refuse(Op op, const char* fmt, ...) {
  char what[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  const char* sim = std::getenv("SIM_DIR");
  if (sim && *sim) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    // The file is opened for appending and closed again for each note, so the line is in the file
    // by the time the caller sees the error.
    if (FILE* f = std::fopen((std::string(sim) + "/nv-refused.txt").c_str(), "ae")) {
      std::fprintf(f, "%s: %s\n", kOpNames[op], what);
      std::fclose(f);
    }
  }
  return kBadArg;
}

// The stream configuration as the library takes it: every field it fixes, the rest 0.
int32_t checkConfig(const NvStreamConfig& c) {
  // The checks stop at the first wrong field, so a configuration with several mistakes gives one
  // note. Both limits are inclusive: 16 and 4096 are accepted.
  if (c.width < 16 || c.height < 16 || c.width > 4096 || c.height > 4096)
    return refuse(kVideoConfigure, "size %ux%u out of range", c.width, c.height);
  // Comparing floats exactly works here because 1.0 and 30.0 have exact binary forms; a NaN
  // compares unequal and is refused too.
  if (c.aspect != 1.0f) return refuse(kVideoConfigure, "aspect %g, not 1", double(c.aspect));
  if (c.rate != 30.0f) return refuse(kVideoConfigure, "rate %g, not 30", double(c.rate));
  if (c.kind != 0 && c.kind != 3) return refuse(kVideoConfigure, "kind %u", c.kind);
  if (c.bitrate_lo != 50000000u || c.bitrate_hi != 0)
    return refuse(kVideoConfigure, "bit rate %llu, not 50000000",
                  (static_cast<unsigned long long>(c.bitrate_hi) << 32) | c.bitrate_lo);
  // A decoding stream must ask for exactly 16, a display stream for 4 or 2. This count later
  // limits how many buffers VideoStreamCreate may bind.
  if (c.kind == 3 ? c.count != 16 : (c.count != 4 && c.count != 2))
    return refuse(kVideoConfigure, "count %u for kind %u", c.count, c.kind);
  if (c.reserved16 != 0) return refuse(kVideoConfigure, "byte 16 not 0");
  for (int i = 0; i < 3; ++i)
    if (c.reserved24[i] != 0) return refuse(kVideoConfigure, "byte %d not 0", 24 + 4 * i);
  return 0;
}

// Render parameters: byte 0 = 3, byte 20 = 1, the rest 0 but the word at 12, which holds the
// decoded surface on a decoding stream and is 0 on a display stream.
int32_t checkRender(const NvRenderParams& p, bool decoding) {
  if (p.bytes[0] != 3) return refuse(kVideoRenderFrame, "byte 0 is %u, not 3", p.bytes[0]);
  if (p.bytes[20] != 1) return refuse(kVideoRenderFrame, "byte 20 is %u, not 1", p.bytes[20]);
  uint32_t surface;
  // Copied out with memcpy because the record is a plain byte array, with no promise of alignment
  // for a 32-bit read.
  std::memcpy(&surface, p.bytes + 12, sizeof surface);
  if (!decoding && surface != 0)
    return refuse(kVideoRenderFrame, "a decoded surface on a display stream");
  if (decoding && surface == 0) return refuse(kVideoRenderFrame, "no surface on a decoding stream");
  // Skips what was checked above: byte 0, byte 20 and the surface word in bytes 12 to 15. Callers
  // must therefore clear the whole record before filling it, since one stray byte is enough for a
  // refusal.
  for (int i = 1; i < 64; ++i) {
    if (i == 20 || (i >= 12 && i < 16)) continue;
    if (p.bytes[i] != 0) return refuse(kVideoRenderFrame, "byte %d is %u, not 0", i, p.bytes[i]);
  }
  return 0;
}

// Counts the call, applies an injected delay and returns an injected result (or 0).
int32_t enter(Op op) {
  // The atomic increment gives each call its own number, starting at 1, even when threads call at
  // once. Calls that are refused afterwards have been counted as well.
  uint32_t n = ++g_calls[op];
  unsigned long v = 0;
  // The delay comes first, so one call can be both slow and failing.
  if (faultFor("SIM_NV_SLOW", op, n, &v, false, false)) usleep(static_cast<useconds_t>(v) * 1000u);
  // SIM_NV_FAIL is looked up before SIM_NV_FAIL_ONCE and wins if both match. With
  // VideoDecode:5:80110053, calls 1 to 4 go on normally and call 5 and later return that code,
  // negative as a signed number. A code of 0 injects nothing, as callers test for non-zero.
  if (faultFor("SIM_NV_FAIL", op, n, &v, true, true)) return static_cast<int32_t>(v);
  if (faultFor("SIM_NV_FAIL_ONCE", op, n, &v, false, true)) return static_cast<int32_t>(v);
  return 0;
}

}  // namespace

// Holds no pixels. The size is compared with the stream's when buffers are bound, and the address
// identifies the buffer at render time.
struct NvBuffer {
  uint32_t width, height;
};

// The stream object: the first 512 bytes hold the private fields callers read by offset.
struct NvStream {
  // Must stay the first member: callers add the kNvStream offsets to the stream pointer itself.
  // The highest of them, 424, lies within the 512 bytes.
  uint8_t priv[512];
  bool configured = false;
  NvStreamConfig config{};
  // Pointers to buffers made by VideoBufferCreate, in the order given; a render must name one of
  // them.
  std::vector<NvBuffer*> buffers;
  NvRect source{}, dest{};
  bool has_frame = false;
  // The Y plane is followed by U and then V without padding. For 1280x720 that is 921600 + 230400
  // + 230400 = 1382400 bytes.
  std::vector<uint8_t> frame;  // planar I420 of config.width x config.height
  int64_t last_time = 0;
  // Null until a configuration of kind 3 succeeds. Configuring again passes the existing decoder
  // back to decoderConfigure.
  nmsim::Decoder* decoder = nullptr;  // kind 3
  // Sub-pictures come from the presenter's decoding thread, renders from its uploader.
  std::mutex mu;
  // Read and changed only with mu held.
  nmsim::SubPicture sub;
};

namespace {

template <typename T>
void putPriv(void* base, size_t off, T value) {
  // The offset counts bytes from the start of the object, and memcpy makes the write independent
  // of the alignment and declared type of the memory there.
  std::memcpy(static_cast<uint8_t*>(base) + off, &value, sizeof value);
}

class SimVideo : public INvVideo {
 public:
  SimVideo() {
    // The clearing has to come before putPriv, because the device word lies inside priv_ and would
    // otherwise be wiped.
    std::memset(priv_, 0, sizeof priv_);
    // The device word at + 480 (4 bytes of it are the vtable pointer's).
    putPriv<void*>(this, kNvInstanceDevice, &device_);
  }

  int32_t Init() override {
    // An injected result returns before initialised_ is set, as does SIM_NV_INIT_FAIL, so a later
    // VideoOpen then answers kBadState.
    int32_t r = enter(kInit);
    if (r) return r;
    if (envOn("SIM_NV_INIT_FAIL")) return kInitFailed;
    initialised_ = true;
    return 0;
  }

  int32_t VideoOpen(NvStream** stream, const NvCallbackRecord* callbacks, uint32_t zero,
                    void* context32) override {
    int32_t r = enter(kVideoOpen);
    if (r) return r;
    if (!initialised_) return kBadState;
    if (!stream || !callbacks || !callbacks->table || !context32)
      return refuse(kVideoOpen, "a null argument");
    if (zero != 0) return refuse(kVideoOpen, "argument 3 is %u, not 0", zero);
    // The whole table must be filled. The entries are only tested here; the stream keeps neither
    // the table nor its callbacks.
    for (int i = 0; i < 32; ++i)
      if (!callbacks->table[i]) return refuse(kVideoOpen, "callback %d is null", i);
    NvStream* s = new NvStream;
    // priv has no initialiser, so it is cleared by hand, and this must happen before the mixer is
    // stored in it.
    std::memset(s->priv, 0, sizeof s->priv);
    putPriv<void*>(s->priv, kNvStreamMixer, nmsim::streamMixer());
    // The caller must supply 32 writable bytes. The stream's address goes into the first four and
    // the rest become zero.
    std::memset(context32, 0, 32);
    std::memcpy(context32, &s, sizeof s);
    *stream = s;
    return 0;
  }

  int32_t VideoConfigure(NvStream* s, const NvStreamConfig* c) override {
    int32_t r = enter(kVideoConfigure);
    if (r) return r;
    if (!s || !c) return refuse(kVideoConfigure, "a null argument");
    if ((r = checkConfig(*c)) != 0) return r;
    if (c->kind == 3) {
      // Runs before the configuration is stored, so if no decoder can be had the stream keeps its
      // previous config, rectangles and frame.
      nmsim::Decoder* d = nmsim::decoderConfigure(s->decoder, s->priv, c->width, c->height);
      if (!d) return kNoMemory;
      s->decoder = d;
    }
    s->config = *c;
    s->configured = true;
    // Both rectangles go back to the full stream, so SetVideoSource and SetVideoDestination have
    // to be called after configuring, and again after each new configuration.
    s->source = s->dest = NvRect{0, 0, c->width, c->height};
    // The frame buffer is resized and zeroed, and a display stream cannot be rendered until
    // VideoFrame has filled it again.
    s->has_frame = false;
    s->frame.assign(static_cast<size_t>(c->width) * c->height * 3 / 2, 0);
    return 0;
  }

  int32_t VideoFrame(NvStream* s, uint32_t format, const void* const planes[3],
                     const int32_t pitches[3], int64_t time_us, uint32_t three,
                     uint32_t zero) override {
    simscreen::CpuSpan span;
    int32_t r = enter(kVideoFrame);
    if (r) return r;
    // Uploads need a display stream (kind 0) with buffers already bound, so VideoStreamCreate has
    // to come first.
    if (!s || !s->configured || s->config.kind != 0 || s->buffers.empty()) return kBadState;
    if (!planes || !pitches || !planes[0] || !planes[1])
      return refuse(kVideoFrame, "a null plane");
    if (three != 3 || zero != 0)
      return refuse(kVideoFrame, "arguments after the time are %u %u, not 3 0", three, zero);
    if (time_us < 0) return refuse(kVideoFrame, "time %lld", static_cast<long long>(time_us));
    // NV12 keeps U and V interleaved in the second plane, so the third must be absent: a null
    // pointer and a pitch of 0.
    if (format == kNvFormatNV12 && (planes[2] || pitches[2] != 0))
      return refuse(kVideoFrame, "a third plane for NV12");
    const uint32_t w = s->config.width, h = s->config.height;
    uint8_t* Y = s->frame.data();
    uint8_t* U = Y + static_cast<size_t>(w) * h;
    uint8_t* V = U + static_cast<size_t>(w / 2) * (h / 2);
    const uint8_t* in_y = static_cast<const uint8_t*>(planes[0]);
    // The width is cast to signed so that a negative pitch is refused too; in an unsigned
    // comparison it would pass as a huge number.
    if (pitches[0] < static_cast<int32_t>(w))
      return refuse(kVideoFrame, "luma pitch %d below the width %u", pitches[0], w);
    // Copying row by row drops the padding of the input. With a pitch of 2048 and a width of 1280,
    // the last 768 bytes of each input row are skipped.
    for (uint32_t row = 0; row < h; ++row)
      std::memcpy(Y + static_cast<size_t>(row) * w, in_y + static_cast<size_t>(row) * pitches[0], w);
    if (format == kNvFormatNV12) {
      // An NV12 chroma row holds w / 2 pairs of two bytes, so it needs as much pitch as luma,
      // while each I420 chroma row needs only half of that.
      if (pitches[1] < static_cast<int32_t>(w))
        return refuse(kVideoFrame, "chroma pitch %d below the width %u", pitches[1], w);
      const uint8_t* uv = static_cast<const uint8_t*>(planes[1]);
      for (uint32_t row = 0; row < h / 2; ++row)
        simscreen::splitChromaRow(uv + static_cast<size_t>(row) * pitches[1], U + row * (w / 2),
                                  V + row * (w / 2), w / 2);
    } else if (format == kNvFormatI420) {
      if (!planes[2] || pitches[1] < static_cast<int32_t>(w / 2) ||
          pitches[2] < static_cast<int32_t>(w / 2))
        return refuse(kVideoFrame, "I420 planes or pitches");
      for (uint32_t row = 0; row < h / 2; ++row) {
        // For 1280x720 this copies 360 rows of 640 bytes into each chroma plane.
        std::memcpy(U + row * (w / 2),
                    static_cast<const uint8_t*>(planes[1]) + static_cast<size_t>(row) * pitches[1],
                    w / 2);
        std::memcpy(V + row * (w / 2),
                    static_cast<const uint8_t*>(planes[2]) + static_cast<size_t>(row) * pitches[2],
                    w / 2);
      }
    } else {
      return refuse(kVideoFrame, "format %u", format);
    }
    s->has_frame = true;
    s->last_time = time_us;
    log_time(time_us);
    return 0;
  }

  int32_t VideoDecode(NvStream* s, const void* bitstream, uint32_t slices, int64_t time_us,
                      uint32_t zero, const void* params, const NvRefSurface* refs, uint32_t zero2,
                      NvSurface** surface) override {
    int32_t r = enter(kVideoDecode);
    if (r) return r;
    // An unconfigured stream gives kBadState, while a display stream gives kNotSupported, so the
    // caller can tell a wrong order from a wrong kind of stream.
    if (!s || !s->configured) return kBadState;
    if (s->config.kind != 3 || !s->decoder) return kNotSupported;
    if (zero != 0 || zero2 != 0)
      return refuse(kVideoDecode, "arguments 4 and 7 are %u %u, not 0 0", zero, zero2);
    return nmsim::decoderDecode(s->decoder, bitstream, slices, time_us, params, refs, surface);
  }

  int32_t SetVideoSource(NvStream* s, const NvRect* rect) override {
    int32_t r = enter(kSetVideoSource);
    if (r) return r;
    if (!s || !rect || !s->configured) return refuse(kSetVideoSource, "no configured stream");
    // x and y are tested first so that the subtractions cannot wrap; adding x and width instead
    // could overflow and let a bad rectangle through. On a stream 1280 wide with x = 1200, 80
    // columns are left, so a width of 100 is refused.
    if (rect->width == 0 || rect->height == 0 || rect->x > s->config.width ||
        rect->y > s->config.height || rect->width > s->config.width - rect->x ||
        rect->height > s->config.height - rect->y)
      return refuse(kSetVideoSource, "%u,%u %ux%u outside the stream's %ux%u", rect->x, rect->y,
                    rect->width, rect->height, s->config.width, s->config.height);
    s->source = *rect;
    return 0;
  }

  int32_t SetVideoDestination(NvStream* s, const NvRect* rect) override {
    int32_t r = enter(kSetVideoDestination);
    if (r) return r;
    if (!s || !rect || !s->configured) return refuse(kSetVideoDestination, "no configured stream");
    if (rect->width == 0 || rect->height == 0)
      return refuse(kSetVideoDestination, "an empty rectangle");
    // The rectangle is not limited to the stream's size, since it is a place on the display. Here
    // it is used only to position the sub-picture.
    s->dest = *rect;
    return 0;
  }

  int32_t VideoBufferCreate(NvBuffer** buffer, uint32_t width, uint32_t height, uint32_t zero,
                            uint32_t zero2) override {
    int32_t r = enter(kVideoBufferCreate);
    if (r) return r;
    if (!buffer || width == 0 || height == 0 || width > 4096 || height > 4096)
      return refuse(kVideoBufferCreate, "size %ux%u", width, height);
    if (zero != 0 || zero2 != 0)
      return refuse(kVideoBufferCreate, "arguments after the size are %u %u, not 0 0", zero, zero2);
    // With nothrow, running out of memory becomes a result code instead of an exception. *buffer
    // is written only on success.
    NvBuffer* b = new (std::nothrow) NvBuffer{width, height};
    if (!b) return kNoMemory;
    *buffer = b;
    return 0;
  }

  int32_t VideoRenderFrame(NvBuffer* display, NvStream* s, const NvRenderParams* p) override {
    simscreen::CpuSpan span;
    int32_t r = enter(kVideoRenderFrame);
    if (r) return r;
    if (!display || !s || !p || !s->configured) return refuse(kVideoRenderFrame, "a null argument");
    // Held until the function returns, so the sub-picture cannot change between the fault check
    // and the moment the picture is shown.
    std::lock_guard<std::mutex> lock(s->mu);
    void* mixer;
    // Read anew for each render, because a caller can put another mixer at this offset at any
    // time, which decides whether the sub-picture is laid over.
    std::memcpy(&mixer, s->priv + kNvStreamMixer, sizeof mixer);
    // Checked before the buffer and the parameters, so an injected fault is returned even for a
    // render that would be refused.
    if (int32_t fault = nmsim::renderFault(s->sub)) return fault;
    nmsim::Composer composer(&s->sub, s->dest, mixer);
    // Clears the thread's overlay on every return below. It is declared after composer and so
    // destroyed before it, which means the thread never holds a pointer to a dead composer.
    nmsim::ScopedComposer over(&composer);
    bool bound = false;
    // Buffers are matched by address; another buffer of the same size does not count as bound.
    for (NvBuffer* b : s->buffers) bound |= b == display;
    if (!bound) return refuse(kVideoRenderFrame, "a buffer not bound to the stream");
    if ((r = checkRender(*p, s->config.kind == 3)) != 0) return r;
    if (s->config.kind == 3) {
      NvSurface* surface;
      std::memcpy(&surface, p->bytes + 12, sizeof surface);
      // The decoder gets the source rectangle uncut. This path needs no uploaded frame, so
      // has_frame is not consulted.
      return nmsim::decoderRender(s->decoder, surface, s->source,
                                  static_cast<int32_t>(s->config.stream_id));
    }
    if (!s->has_frame) return kBadState;
    // The picture after the source rectangle, clamped to the stream and to even sizes.
    const uint32_t W = s->config.width, H = s->config.height;
    // Chroma has half the resolution in both directions, so an odd start would fall between two
    // chroma samples. A source of 641x481 at 101,51 becomes 640x480 at 100,50.
    uint32_t x = s->source.x & ~1u, y = s->source.y & ~1u;
    if (x >= W || y >= H) return kBadArg;
    uint32_t w = std::min(s->source.width, W - x) & ~1u, h = std::min(s->source.height, H - y) & ~1u;
    // Rounding down can leave nothing: a source one pixel wide passes SetVideoSource but gives w =
    // 0 here.
    if (w == 0 || h == 0) return kBadArg;
    const uint8_t* Y = s->frame.data();
    const uint8_t* U = Y + static_cast<size_t>(W) * H;
    const uint8_t* V = U + static_cast<size_t>(W / 2) * (H / 2);
    // Avoids a copy in the common case. A stream of odd width or height never gets here, because w
    // and h are even by now.
    if (x == 0 && y == 0 && w == W && h == H) {  // the whole stream: shown as it is
      simscreen::show(static_cast<int32_t>(s->config.stream_id), w, h, Y, U, V);
      return 0;
    }
    // A part of it: cut into a buffer kept from picture to picture.
    static thread_local std::vector<uint8_t> pic;
    // One buffer per thread, so renders of different streams on different threads do not overwrite
    // each other's picture. For 640x480 it holds 460800 bytes: 307200 of luma and 76800 for each
    // chroma plane.
    pic.resize(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t* oy = pic.data();
    uint8_t* ou = oy + static_cast<size_t>(w) * h;
    uint8_t* ov = ou + static_cast<size_t>(w / 2) * (h / 2);
    for (uint32_t row = 0; row < h; ++row)
      std::memcpy(oy + static_cast<size_t>(row) * w, Y + static_cast<size_t>(y + row) * W + x, w);
    for (uint32_t row = 0; row < h / 2; ++row) {
      // x and y are even, so halving them is exact and the chroma cut lines up with the luma cut.
      std::memcpy(ou + row * (w / 2), U + (y / 2 + row) * (W / 2) + x / 2, w / 2);
      std::memcpy(ov + row * (w / 2), V + (y / 2 + row) * (W / 2) + x / 2, w / 2);
    }
    simscreen::show(static_cast<int32_t>(s->config.stream_id), w, h, oy, ou, ov);
    return 0;
  }

  int32_t VideoStreamCreate(NvStream* s, NvBuffer* const* buffers, uint32_t count) override {
    int32_t r = enter(kVideoStreamCreate);
    if (r) return r;
    if (!s || !s->configured || !buffers) return refuse(kVideoStreamCreate, "no configured stream");
    // Fewer buffers than configured are accepted, but not none and not more.
    if (count == 0 || count > s->config.count)
      return refuse(kVideoStreamCreate, "%u buffers for a stream configured for %u", count,
                    s->config.count);
    // All entries are checked before the list is replaced, so a refused call leaves the earlier
    // buffers bound.
    for (uint32_t i = 0; i < count; ++i) {
      if (!buffers[i]) return refuse(kVideoStreamCreate, "buffer %u is null", i);
      if (buffers[i]->width != s->config.width || buffers[i]->height != s->config.height)
        return refuse(kVideoStreamCreate, "buffer %u is %ux%u, the stream %ux%u", i,
                      buffers[i]->width, buffers[i]->height, s->config.width, s->config.height);
    }
    // Copies the pointers, so the caller's array may go away after the call; the buffers
    // themselves must stay alive while they are bound.
    s->buffers.assign(buffers, buffers + count);
    return 0;
  }

  int32_t SubPictureConfigure(NvStream* s, const NvSubPictureSize* size) override {
    int32_t r = enter(kSubPictureConfigure);
    if (r) return r;
    if (!s || !size) return refuse(kSubPictureConfigure, "a null argument");
    if (size->width == 0 || size->height == 0 || size->width > 4096 || size->height > 4096)
      return refuse(kSubPictureConfigure, "size %ux%u", size->width, size->height);
    // Taken only after the plain argument checks, so a refused call never waits for a render to
    // finish. The other sub-picture operations do the same.
    std::lock_guard<std::mutex> lock(s->mu);
    return nmsim::subConfigure(&s->sub, s->priv, size->width, size->height);
  }
  int32_t SubPicturePalette(NvStream* s, const uint8_t* palette) override {
    int32_t r = enter(kSubPicturePalette);
    if (r) return r;
    if (!s || !palette) return refuse(kSubPicturePalette, "a null argument");
    // The palette must have 48 readable bytes, 16 entries of three; its length cannot be checked
    // from the pointer. Neither a size nor a frame has to be set first for the call to get this
    // far.
    std::lock_guard<std::mutex> lock(s->mu);
    return nmsim::subPalette(&s->sub, palette);
  }
  int32_t SubPictureFrame(NvStream* s, uint32_t zero, const uint8_t* pixels, uint32_t zero2,
                          uint32_t zero3, int64_t time_us, uint32_t zero4) override {
    int32_t r = enter(kSubPictureFrame);
    if (r) return r;
    if (!s || !pixels) return refuse(kSubPictureFrame, "a null argument");
    // The time has to be -1, unlike in VideoFrame, where a negative time is refused.
    if (zero != 0 || zero2 != 0 || zero3 != 0 || zero4 != 0 || time_us != -1)
      return refuse(kSubPictureFrame, "arguments %u %u %u %lld %u, not 0 0 0 -1 0", zero, zero2,
                    zero3, static_cast<long long>(time_us), zero4);
    std::lock_guard<std::mutex> lock(s->mu);
    // Zero can stand for "no size yet" because SubPictureConfigure refuses a width of 0. It is
    // read under the lock, since another thread may be configuring.
    if (s->sub.width == 0) return kBadState;  // not configured
    return nmsim::subFrame(&s->sub, s->priv, pixels);
  }
  int32_t SubPictureAbort(NvStream* s) override {
    int32_t r = enter(kSubPictureAbort);
    if (r) return r;
    if (!s) return refuse(kSubPictureAbort, "a null stream");
    std::lock_guard<std::mutex> lock(s->mu);
    return nmsim::subAbort(&s->sub, s->priv);
  }

 private:
  // Upload timestamps, one per line, into $SIM_DIR/nv-times.txt (for tests of the timing).
  void log_time(int64_t t) {
    const char* sim = std::getenv("SIM_DIR");
    if (!sim || !*sim) return;
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    // Opened at the first upload with SIM_DIR set and then kept open for the whole process, so a
    // later change of SIM_DIR does not move the log. If opening fails, the next upload tries
    // again.
    static FILE* f = nullptr;
    if (!f) f = std::fopen((std::string(sim) + "/nv-times.txt").c_str(), "ae");
    if (!f) return;
    std::fprintf(f, "%lld\n", static_cast<long long>(t));
    // Without the flush, lines would sit in the buffer and a reader could not see them while the
    // process runs.
    std::fflush(f);
  }

  // Starts at offset 4, after the vtable pointer, and so reaches up to byte 512 of the object. The
  // device word at 480 is therefore at index 476. It must stay the first data member.
  uint8_t priv_[508];
  // Its value is not used; its address serves as the device pointer that callers read from the
  // instance.
  int device_ = 0;
  bool initialised_ = false;
};

}  // namespace

INvVideo* INvVideo::GetNvVideo() {
  static std::atomic<long> made{0};
  // Counts refused calls too. With SIM_NV_REFUSE_INSTANCE=2 the first call gets an instance, the
  // second gets null and the third gets one again.
  long n = ++made;
  if (envOn("SIM_NV_NO_INSTANCE")) return nullptr;
  if (const char* v = std::getenv("SIM_NV_REFUSE_INSTANCE"))
    if (std::strtol(v, nullptr, 10) == n) return nullptr;
  return new (std::nothrow) SimVideo;
}

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name. This call
// does not pass through enter(), so the OP settings cannot slow or fail it.
extern "C" void* NVVAVideoMixerCreate(void* device, uint32_t zero, uint32_t width,
                                      uint32_t height, uint32_t zero2, uint32_t layers) {
  return nmsim::mixerCreate(device, zero, width, height, zero2, layers);
}

extern "C" void NVVADeviceObjectDestroy(void* object) { nmsim::mixerDestroy(object); }
