/*
 * Loads the multimedia library at run time, sets up one display stream on a shared instance and
 * shows pictures on it. open_nvvideo stores the instance in g_display; open_display_stream then
 * opens a dummy stream and the real one with three buffers, and marks the display open as its last
 * step. From then on each upload hands its planes to VideoFrame and renders them with
 * VideoRenderFrame into the buffers in turn. The uploads rely on the stream, the buffers and the
 * raw size in g_opts, so a successful open_display_stream must come first.
 */
#include "display.h"

#include <dlfcn.h>

#include <atomic>

#include "presenter.h"
#include "vyn_log.h"
#include "volume.h"
#include "window.h"

namespace {

// Kept in static storage, so the callback record and context arrays whose addresses go to
// VideoOpen stay valid for the life of the process.
struct DisplayStream {
  INvVideo* nv = nullptr;  // the shared instance
  NvCallback table[32] = {};
  NvCallbackRecord callbacks{table};
  NvStream* dummy = nullptr;
  uint8_t dummy_ctx[32] = {};
  NvBuffer* dummy_buffer = nullptr;
  NvStream* stream = nullptr;
  uint8_t ctx[32] = {};
  NvBuffer* buffers[3] = {};
  int32_t pitch[3] = {};
  // Also selects the next buffer, and runs on across display_forget.
  std::atomic<uint32_t> shown{0};
  // In microseconds, -1 before the first upload_frame; display_forget leaves it, so CarPlay times
  // keep rising on a reopened stream.
  int64_t last_timestamp = -1;
  std::atomic<int64_t> upload_ms{0};  // time spent in VideoFrame
};

DisplayStream g_display;

}  // namespace

INvVideo* display_instance() { return g_display.nv; }
void display_set_instance(INvVideo* nv) { g_display.nv = nv; }
// Only drops the pointers; the instance stays, so open_display_stream can run again without
// open_nvvideo.
void display_forget() {
  display_mark_closed();
  g_display.stream = nullptr;
  for (auto& b : g_display.buffers) b = nullptr;
}
uint32_t display_shown() { return g_display.shown; }
int64_t display_upload_ms() { return g_display.upload_ms; }
// Every instance lives for the process, also one whose Init failed.
INvVideo* g_instances[8];
unsigned g_instance_count;

// Does nothing for null or once eight pointers are stored, which keeps the index inside
// g_instances.
void nv_keep_instance(INvVideo* nv) {
  if (nv && g_instance_count < 8) g_instances[g_instance_count++] = nv;
}

// The table must have 32 entries; filling each one means the library finds no null callback in it.
void nv_fill_callbacks(NvCallback* table) {
  for (int i = 0; i < 32; ++i) table[i] = nv_noop_callback;
}

bool nv_taken_over(int32_t result) {
  uint32_t r = static_cast<uint32_t>(result);
  return r == kNvTakenOver || r == kNvTakenOver2;
}

// The logged dlerror text describes the second attempt, since that dlopen replaces the first
// error.
void* nv_library_open() {
  void* h = dlopen("libnmsdk.so", RTLD_NOW | RTLD_GLOBAL);
  if (!h) h = dlopen("/lib/libnmsdk.so", RTLD_NOW | RTLD_GLOBAL);
  if (!h) log_line("dlopen libnmsdk.so: %s", dlerror());
  return h;
}

// Publishes the instance only after Init gives a non-negative result; on -1 g_display.nv keeps its
// former value.
int open_nvvideo() {
  void* h = nv_library_open();
  if (!h) return -1;
  auto get = reinterpret_cast<NvGetVideoFn>(dlsym(h, NV_GET_NV_VIDEO_SYMBOL));
  INvVideo* nv = get ? get() : nullptr;
  nv_keep_instance(nv);
  if (!nv) {
    log_line("GetNvVideo failed");
    return -1;
  }
  int32_t r = nv->Init();
  log_line("Init = 0x%08x", static_cast<unsigned>(r));
  if (r < 0) return -1;
  g_display.nv = nv;
  return 0;
}

NvStreamConfig nv_stream_config(uint32_t w, uint32_t h, uint32_t kind, uint32_t count,
                                int32_t id) {
  NvStreamConfig c{};
  c.width = w;
  c.height = h;
  c.aspect = 1.0f;
  c.rate = 30.0f;
  c.kind = kind;
  c.bitrate_lo = 50000000u;
  c.bitrate_hi = 0;
  c.count = count;
  // The signed id keeps its bit pattern: -28 becomes 4294967268.
  c.stream_id = static_cast<uint32_t>(id);
  return c;
}

// Each configuration step runs only if the one before it succeeded, so a negative result is that
// of the first failing step.
int32_t open_dummy_stream(INvVideo* nv) {
  DisplayStream& d = g_display;
  nv_fill_callbacks(d.table);
  d.callbacks.table = d.table;
  d.dummy = nullptr;
  int32_t r = nv->VideoOpen(&d.dummy, &d.callbacks, 0, d.dummy_ctx);
  if (r >= 0 && d.dummy) {
    NvStreamConfig c = nv_stream_config(64, 64, 0, 2, 7);
    r = nv->VideoConfigure(d.dummy, &c);
    if (r >= 0) r = nv->VideoBufferCreate(&d.dummy_buffer, 64, 64, 0, 0);
    if (r >= 0) r = nv->VideoStreamCreate(d.dummy, &d.dummy_buffer, 1);
  }
  return r;
}

// Returns 0, or 2 without an instance or when opening, configuring or a buffer fails. The raw size
// is stored first because the uploads take their pitches and plane offsets from it.
int open_display_stream(int32_t width, int32_t height) {
  DisplayStream& d = g_display;
  INvVideo* nv = d.nv;
  if (!nv) return 2;
  g_opts.raw_width = width;
  g_opts.raw_height = height;
  nv_fill_callbacks(d.table);
  d.callbacks.table = d.table;

  // A small dummy stream first.
  int32_t r = open_dummy_stream(nv);
  // A failed dummy stream is only logged; the set-up goes on with the real one.
  log_line("raw: dummy stream (id 7, 64x64) = 0x%08x", static_cast<unsigned>(r));

  d.stream = nullptr;
  r = nv->VideoOpen(&d.stream, &d.callbacks, 0, d.ctx);
  if (r < 0 || !d.stream) {
    log_line("VideoOpen = 0x%08x", static_cast<unsigned>(r));
    d.stream = nullptr;
    return 2;
  }
  NvStreamConfig c = nv_stream_config(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0,
                                   4, g_opts.stream_id);
  r = nv->VideoConfigure(d.stream, &c);
  log_line("raw: VideoConfigure(%dx%d, no decoder, id %d) = 0x%08x", width, height,
           g_opts.stream_id, static_cast<unsigned>(r));
  if (r < 0) return 2;
  // With the default window this holds for a width of 1280 but not for the default raw width of
  // 800.
  if (width == g_opts.window_width) vp_mixer(nv, d.stream, width, height);
  for (int i = 0; i < 3; ++i) {
    // Cleared so that the check below cannot take a pointer from an earlier opening for a new
    // buffer.
    d.buffers[i] = nullptr;
    r = nv->VideoBufferCreate(&d.buffers[i], static_cast<uint32_t>(width),
                              static_cast<uint32_t>(height), 0, 0);
    if (r < 0 || !d.buffers[i]) {
      log_line("VideoBufferCreate failed");
      return 2;
    }
  }
  int32_t created = nv->VideoStreamCreate(d.stream, d.buffers, 3);
  NvRect rect{0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  nv->SetVideoSource(d.stream, &rect);
  nv->SetVideoDestination(d.stream, &rect);
  log_line("raw: stream %dx%d = 0x%08x, window %lu shown at 0,0 %dx%d", width, height,
           static_cast<unsigned>(created), window_id(), g_opts.window_width,
           g_opts.window_height);
  vp_open(nv, d.stream, width, height, g_opts.window_width, g_opts.window_height);
  d.pitch[0] = width;
  d.pitch[1] = width / 2;
  d.pitch[2] = width / 2;
  display_mark_open();
  return 0;
}

// Returns -1 once the display is lost, a negative VideoFrame result with nothing rendered, or the
// VideoRenderFrame result. A picture that reaches an ordinary render failure still counts as
// shown.
int32_t upload_frame(const uint8_t* luma, const uint8_t* chroma, uint32_t picture) {
  DisplayStream& d = g_display;
  if (g_session.display_lost) return -1;
  // Raised while the library calls run; every return path below has to clear it again.
  g_session.gpu_call_in_flight = 1;
  // Microseconds at about 30 pictures a second: picture 3 gives 99999.
  int64_t ts = static_cast<int64_t>(picture) * 33333;
  // Keeps time rising when the picture number repeats or restarts: after 99999, picture 0 gets
  // 116666 instead of 0.
  if (g_session.carplay && ts <= d.last_timestamp) ts = d.last_timestamp + 16667;
  d.last_timestamp = ts;
  const void* planes[3] = {luma, chroma, nullptr};
  // NV12 interleaves Cb and Cr in one plane, so the chroma rows are as wide in bytes as the luma
  // rows.
  const int32_t pitches[3] = {g_opts.raw_width, g_opts.raw_width, 0};
  int64_t t0 = clock_ms();
  int32_t r = d.nv->VideoFrame(d.stream, kNvFormatNV12, planes, pitches, ts, 3, 0);
  int64_t ms = clock_ms() - t0;
  d.upload_ms += ms;
  // Static, so the limits hold across calls; separate, so one kind of line does not use up the
  // allowance of another.
  static VynRateLimit slow_lines = {5, 100, 0}, frame_lines = {5, 100, 0}, render_lines = {5, 100, 0};
  if (ms > 200 && vyn_rate_pass(&slow_lines))
    log_line("VideoFrame slow: %lld ms (r 0x%08x, frame %lu)", static_cast<long long>(ms),
             static_cast<unsigned>(r), static_cast<unsigned long>(picture));
  // A call that took over 2500 ms counts as a lost display even if its result is good.
  if (nv_taken_over(r) || ms > 2500) {
    g_session.gpu_call_in_flight = 0;
    mark_display_lost("VideoFrame", r, ms);
    return -1;
  }
  if (r < 0) {
    g_session.gpu_call_in_flight = 0;
    if (vyn_rate_pass(&frame_lines))
      log_line("VideoFrame = 0x%08x (frame %lu)", static_cast<unsigned>(r),
               static_cast<unsigned long>(picture));
    return r;
  }
  NvRenderParams params{};
  params.bytes[0] = 3;
  params.bytes[20] = 1;
  t0 = clock_ms();
  // The count advances only after the call, so the buffers rotate: with 7 pictures shown, index 1
  // is used.
  r = d.nv->VideoRenderFrame(d.buffers[d.shown % 3], d.stream, &params);
  ms = clock_ms() - t0;
  g_session.gpu_call_in_flight = 0;
  vp_render_result(r);
  if (nv_taken_over(r) || ms > 2500) {
    mark_display_lost("VideoRenderFrame", r, ms);
    return -1;
  }
  if (r < 0 && vyn_rate_pass(&render_lines))
    log_line("VideoRenderFrame = 0x%08x (frame %lu)", static_cast<unsigned>(r),
             static_cast<unsigned long>(picture));
  ++d.shown;
  return r;
}

// The planes lie back to back without row padding. At 800x480 Cb starts at byte 384000, Cr at
// 480000, and the frame must hold 576000 bytes.
int32_t upload_frame_i420(const uint8_t* frame, uint32_t picture) {
  DisplayStream& d = g_display;
  const int32_t w = g_opts.raw_width, h = g_opts.raw_height;
  const uint8_t* cb = frame + static_cast<size_t>(w) * h;
  const uint8_t* cr = cb + static_cast<size_t>(w / 2) * (h / 2);
  const void* planes[3] = {frame, cb, cr};
  const int32_t pitches[3] = {w, w / 2, w / 2};
  const int64_t ts = static_cast<int64_t>(picture) * 33333;
  static VynRateLimit slow_lines = {5, 100, 0}, frame_lines = {5, 100, 0}, render_lines = {5, 100, 0};
  g_session.gpu_call_in_flight = 1;
  int64_t t0 = clock_ms();
  int32_t r = d.nv->VideoFrame(d.stream, kNvFormatI420, planes, pitches, ts, 3, 0);
  int64_t ms = clock_ms() - t0;
  d.upload_ms += ms;
  if (ms > 200 && vyn_rate_pass(&slow_lines))
    log_line("VideoFrame slow: %lld ms (r 0x%08x, frame %lu)", static_cast<long long>(ms),
             static_cast<unsigned>(r), static_cast<unsigned long>(picture));
  if (r < 0) {
    g_session.gpu_call_in_flight = 0;
    if (vyn_rate_pass(&frame_lines))
      log_line("VideoFrame = 0x%08x (frame %lu)", static_cast<unsigned>(r),
               static_cast<unsigned long>(picture));
    return r;  // nothing rendered
  }
  NvRenderParams params{};
  params.bytes[0] = 3;
  params.bytes[20] = 1;
  r = d.nv->VideoRenderFrame(d.buffers[d.shown % 3], d.stream, &params);
  g_session.gpu_call_in_flight = 0;
  vp_render_result(r);
  if (r < 0 && vyn_rate_pass(&render_lines))
    log_line("VideoRenderFrame = 0x%08x (frame %lu)", static_cast<unsigned>(r),
             static_cast<unsigned long>(picture));
  ++d.shown;
  return r;
}
