// The head unit's NVIDIA multimedia library ("libnmsdk.so") as the presenter uses it: one
// INvVideo object with its operations in slot order, two C functions, and the records and private
// fields that the caller reads or writes by offset. Results are signed 32-bit; negative is failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct NvStream;
struct NvBuffer;
struct NvSurface;

// What a caller gives VideoOpen: the first word points to 32 callbacks.
typedef int (*NvCallback)();
struct NvCallbackRecord {
  NvCallback* table;  // 32 entries
};

// Stream configuration, 52 bytes little-endian.
struct NvStreamConfig {
  uint32_t width;        // 0
  uint32_t height;       // 4
  float aspect;          // 8: 1.0
  float rate;            // 12: 30.0
  uint32_t reserved16;   // 16
  uint32_t kind;         // 20: 3 H.264 decoder, 0 none
  uint32_t reserved24[3];
  uint32_t bitrate_lo;   // 36: u64 50000000, split so that the record stays packed on i386
  uint32_t bitrate_hi;   // 40
  uint32_t count;        // 44: surfaces (16 decoder) or buffers (4 display, 2 dummy)
  uint32_t stream_id;    // 48
};
static_assert(sizeof(NvStreamConfig) == 52, "stream configuration is 52 bytes");
static_assert(offsetof(NvStreamConfig, kind) == 20, "kind at 20");
static_assert(offsetof(NvStreamConfig, bitrate_lo) == 36, "bit rate at 36");
static_assert(offsetof(NvStreamConfig, count) == 44, "count at 44");
static_assert(offsetof(NvStreamConfig, stream_id) == 48, "stream id at 48");

struct NvRect {
  uint32_t x, y, width, height;
};

// Render parameters, 64 bytes: byte 0 = 3, u32 at 12 = decoded surface, byte 20 = 1.
struct NvRenderParams {
  uint8_t bytes[64];
};

struct NvRefSurface {
  NvSurface* surface;
  uint32_t zero;
};

struct NvSubPictureSize {
  uint32_t width, height;
};

// Frame formats of VideoFrame.
enum : uint32_t { kNvFormatNV12 = 1, kNvFormatI420 = 2 };

// Result codes that mean the display was taken over (from VideoDecode, the second is also its
// time-out).
constexpr uint32_t kNvTakenOver = 0x800F0053u;
constexpr uint32_t kNvTakenOver2 = 0x80110053u;

class INvVideo {
 public:
  static INvVideo* GetNvVideo();  // a new instance on every call

  virtual int32_t Init() = 0;
  virtual int32_t VideoOpen(NvStream** stream, const NvCallbackRecord* callbacks, uint32_t zero,
                            void* context32) = 0;
  virtual int32_t VideoConfigure(NvStream* stream, const NvStreamConfig* config) = 0;
  virtual int32_t VideoFrame(NvStream* stream, uint32_t format, const void* const planes[3],
                             const int32_t pitches[3], int64_t time_us, uint32_t three,
                             uint32_t zero) = 0;
  virtual int32_t VideoDecode(NvStream* stream, const void* bitstream, uint32_t slices,
                              int64_t time_us, uint32_t zero, const void* picture_params,
                              const NvRefSurface* refs, uint32_t zero2, NvSurface** surface) = 0;
  virtual int32_t SetVideoSource(NvStream* stream, const NvRect* rect) = 0;
  virtual int32_t SetVideoDestination(NvStream* stream, const NvRect* rect) = 0;
  virtual int32_t VideoBufferCreate(NvBuffer** buffer, uint32_t width, uint32_t height,
                                    uint32_t zero, uint32_t zero2) = 0;
  virtual int32_t VideoRenderFrame(NvBuffer* display, NvStream* stream,
                                   const NvRenderParams* params) = 0;
  virtual int32_t VideoStreamCreate(NvStream* stream, NvBuffer* const* buffers,
                                    uint32_t count) = 0;
  virtual int32_t SubPictureConfigure(NvStream* stream, const NvSubPictureSize* size) = 0;
  virtual int32_t SubPicturePalette(NvStream* stream, const uint8_t palette[48]) = 0;
  virtual int32_t SubPictureFrame(NvStream* stream, uint32_t zero, const uint8_t* pixels,
                                  uint32_t zero2, uint32_t zero3, int64_t time_us,
                                  uint32_t zero4) = 0;
  virtual int32_t SubPictureAbort(NvStream* stream) = 0;

 protected:
  INvVideo() = default;
  ~INvVideo() = default;
};

extern "C" {
void* NVVAVideoMixerCreate(void* device, uint32_t zero, uint32_t width, uint32_t height,
                           uint32_t zero2, uint32_t layers);
void NVVADeviceObjectDestroy(void* object);
}

// Private fields read or written by offset (one library build): instance + 480 the device;
// stream + 88 the decoder context, + 92 cleared after opening a decoding stream, + 96 the mixer,
// + 276 the sub-picture surface, byte + 424 a state byte; context + 64 the decoder; decoder +
// 1376 and + 1400 the addresses of the PDEC and VLD counters.
constexpr size_t kNvInstanceDevice = 480;
constexpr size_t kNvStreamContext = 88;
constexpr size_t kNvStreamCleared = 92;
constexpr size_t kNvStreamMixer = 96;
constexpr size_t kNvStreamSubSurface = 276;
constexpr size_t kNvStreamStateByte = 424;
constexpr size_t kNvContextDecoder = 64;
constexpr size_t kNvDecoderPdec = 1376;
constexpr size_t kNvDecoderVld = 1400;

// Mangled name of INvVideo::GetNvVideo(), for dlsym.
#define NV_GET_NV_VIDEO_SYMBOL "_ZN8INvVideo10GetNvVideoEv"
