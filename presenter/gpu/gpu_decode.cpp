// GPU decoding of the native1280 mode: the presenter's own parser turns each access unit into a
// picture for the graphics unit's decoder, whose surfaces are rendered straight into the window.
// Until the first picture is finished by the graphics unit (verified), FFmpeg decodes the same
// access units in shadow; any failure switches to FFmpeg for the rest of the process.
//
// Runs on the decoding thread only; the session loop's restart path and final stop read the idle
// test between access units, on the same thread.
#include <dlfcn.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "display.h"
#include "gpu.h"
#include "presenter.h"
#include "software.h"
#include "volume.h"
#include "vyn_files.h"
#include "window.h"

// Keeps one decoding stream, g_gpu, across sessions and moves it through three phases: unverified
// while FFmpeg gets the same units, verified after the first finished picture, and failed, after
// which the dispatcher sends the units to FFmpeg. gpu_decode_au is the main path: parse, open or
// reconfigure the stream, pick a surface, submit, wait for the hardware counter, then render. A
// picture counts as finished once that counter has moved from its base by the number submitted, so
// base and count belong together. The window is set up later than the decoder, so pictures can be
// decoded for a while without being shown.
enum class GpuPhase { kUnverified, kVerified, kFailed };

namespace {

constexpr int kMaxSurfaces = 16;
constexpr int kSlots = VYN_H264_SLOTS;

// The state outlives a session: gpu_session_reset clears just submitted_session and last_rendered,
// while stream, surfaces and counters stay. The fields ending in _window cover the time since the
// last statistics line.
struct GpuDecoder {
  INvVideo* nv = nullptr;
  NvStream* stream = nullptr;
  NvCallback table[32] = {};
  NvCallbackRecord callbacks{table};
  uint8_t ctx[32] = {};
  NvBuffer* buffers[3] = {};
  int32_t width = 0, height = 0;          // the configured picture size, as shown
  int32_t coded_width = 0, coded_height = 0;
  int32_t buf_width = 0, buf_height = 0;  // the coded size rounded up to multiples of 16
  // Fixed when the window is set up, from the buffer size of that moment. A later size change
  // alters buf_width and buf_height but not these, because the window's buffers are kept.
  int32_t display_width = 0, display_height = 0;
  GpuPhase phase = GpuPhase::kUnverified;
  bool display_set_up = false;
  // Surfaces the library has handed out so far, with ages[i] for surfaces[i]; a smaller age means
  // chosen longer ago.
  NvSurface* surfaces[kMaxSurfaces] = {};
  uint32_t ages[kMaxSurfaces] = {};
  int surface_count = 0;
  uint32_t age_counter = 0;
  // The surface that holds the picture of each parser slot. ref_table carries the same pointers in
  // the form VideoDecode takes, so both are written together.
  NvSurface* slot_map[kSlots] = {};
  NvRefSurface ref_table[kSlots] = {};
  NvSurface* last_shown[4] = {};
  uint32_t submitted = 0, submitted_session = 0, shown = 0;
  uint32_t skipped = 0, skipped_window = 0, finished = 0, finished_window = 0;
  uint32_t not_usable = 0;
  bool b_warned = false;
  int64_t wait_sum = 0, wait_max = 0, wait_sum_window = 0, wait_max_window = 0;
  // Addresses inside the library's own objects, found by gpu_configure_decoder; 0 until that has
  // succeeded once.
  uintptr_t decoder = 0, vld_addr = 0, pdec_addr = 0;
  uint32_t pdec_base = 0;
  NvSurface* last_rendered = nullptr;
  int64_t last_render_ms = 0;
  uint32_t repeats = 0;
};

GpuDecoder g_gpu;
vyn_h264_pic g_pic;  // large: kept out of the stack

// For log lines: 0 also stands for an address not yet known or not readable. A decision needs the
// result of safe_peek itself, as in idle().
uint32_t read_counter(uintptr_t address) {
  uint32_t v = 0;
  if (address == 0 || safe_peek(address, &v) != 0) return 0;
  return v;
}

// 1080 becomes 1088 (1095 with the low four bits cleared); 720 is already a multiple of 16 and
// stays.
int32_t round16(int32_t v) { return (v + 15) & ~15; }

// Zero, a negative value or more rows than the picture has means no crop: for a height of 720, 700
// gives 700, while 0 and 800 give 720.
uint32_t shown_rows(int32_t picture_height) {
  int32_t rows = g_opts.crop_rows;
  if (rows <= 0 || rows > picture_height) rows = picture_height;
  return static_cast<uint32_t>(rows);
}

// Compares the hardware counter with its base plus the pictures submitted. With base 100 and 5
// submitted, 104 gives -1 (busy) and 105 gives 0 (idle). The signed view of the unsigned
// difference keeps this right when the counter wraps. An unknown or unreadable counter counts as
// busy.
bool idle() {
  uint32_t pdec = 0;
  if (g_gpu.pdec_addr == 0 || safe_peek(g_gpu.pdec_addr, &pdec) != 0) return false;
  return static_cast<int32_t>(pdec - g_gpu.pdec_base - g_gpu.submitted) >= 0;
}

// The camera was on a moment ago: a failing call is the display being taken over.
bool after_camera(int32_t result, int64_t ms) {
  if (!g_opts.camera_handling) return false;
  // A quick failure without a take-over code is a decoder error, camera or not. An error that took
  // 3000 ms, with the camera seen 10 s ago, counts as a take-over; the same error after 20 ms does
  // not.
  if (!nv_taken_over(result) && ms <= 2500) return false;
  return clock_ms() - pdc_last_seen_on() < 30000;
}

// A poll: the zero timeout makes select return at once. No descriptor, or an error from select,
// reads as no input.
bool fifo_has_input() {
  int fd = g_session.fifo_fd;
  if (fd < 0) return false;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {0, 0};
  return select(fd + 1, &rd, nullptr, nullptr, &tv) > 0;
}

NvRenderParams render_params(NvSurface* surface) {
  NvRenderParams p{};
  p.bytes[0] = 3;
  p.bytes[20] = 1;
  // The field holds the pointer itself, not the surface. memcpy writes it into the byte array
  // without relying on alignment.
  std::memcpy(p.bytes + 12, &surface, sizeof surface);
  return p;
}

void write_decoder_file(const char* text) { vyn_atomic_replace_text("video.decoder", text); }

// Runs after a successful reconfiguration, which has just read a new pdec_base. submitted has to
// return to 0 with it: left at 900, idle() would wait for the counter to move 900 further. shown
// goes on, as the window's buffers are kept.
void forget_surfaces() {
  GpuDecoder& g = g_gpu;
  for (int i = 0; i < kMaxSurfaces; ++i) {
    g.surfaces[i] = nullptr;
    g.ages[i] = 0;
  }
  for (int i = 0; i < kSlots; ++i) {
    g.slot_map[i] = nullptr;
    g.ref_table[i] = {nullptr, 0};
  }
  for (auto& s : g.last_shown) s = nullptr;
  g.surface_count = 0;
  g.submitted = 0;
  g.last_rendered = nullptr;
}

// Cuts the shown rows out of the coded picture and scales them to the whole display area: a
// 1920x1080 picture coded as 1920x1088 is read as 1920x1080 and fills 1920x1088. The flag changes
// just the form of the log.
void set_source_and_destination(bool one_line) {
  GpuDecoder& g = g_gpu;
  NvRect src{0, 0, static_cast<uint32_t>(g.width), shown_rows(g.height)};
  NvRect dst{0, 0, static_cast<uint32_t>(g.display_width), static_cast<uint32_t>(g.display_height)};
  int32_t rs = g.nv->SetVideoSource(g.stream, &src);
  if (!one_line) log_line("hw: SetVideoSource(0,0,%u,%u) = 0x%08x", src.width, src.height,
                          static_cast<unsigned>(rs));
  int32_t rd = g.nv->SetVideoDestination(g.stream, &dst);
  if (one_line) {
    log_line("hw: SetVideoSource(0,0,%u,%u) = 0x%08x, SetVideoDestination(0,0,%u,%u) = 0x%08x",
             src.width, src.height, static_cast<unsigned>(rs), dst.width, dst.height,
             static_cast<unsigned>(rd));
  } else {
    log_line("hw: SetVideoDestination(0,0,%u,%u) = 0x%08x", dst.width, dst.height,
             static_cast<unsigned>(rd));
  }
}

// The window's display on the decoding stream, at the first picture after the boot wait.
bool set_up_display() {
  GpuDecoder& g = g_gpu;
  // The result is logged and not tested, so a failure here does not stop the set-up.
  int32_t r = open_dummy_stream(g.nv);
  log_line("hw: dummy stream (id 7, 64x64) = 0x%08x", static_cast<unsigned>(r));
  for (int i = 0; i < 3; ++i) {
    g.buffers[i] = nullptr;
    r = g.nv->VideoBufferCreate(&g.buffers[i], static_cast<uint32_t>(g.buf_width),
                                static_cast<uint32_t>(g.buf_height), 0, 0);
    if (r < 0 || !g.buffers[i]) {
      log_line("hw: VideoBufferCreate[%d] failed", i);
      gpu_fallback("window set-up");
      return false;
    }
  }
  r = g.nv->VideoStreamCreate(g.stream, g.buffers, 3);
  log_line("hw: VideoStreamCreate %dx%d = 0x%08x", g.buf_width, g.buf_height,
           static_cast<unsigned>(r));
  if (r < 0) {
    gpu_fallback("window set-up");
    return false;
  }
  g.display_width = g.buf_width;
  g.display_height = g.buf_height;
  set_source_and_destination(false);
  vp_open(g.nv, g.stream, g.buf_width, g.buf_height, g_opts.window_width, g_opts.window_height);
  // Set after the steps that can fail. gpu_fallback uses it to decide whether there is a window to
  // hide, and size_changed whether source and destination need setting again.
  g.display_set_up = true;
  display_mark_open();
  window_forget();  // the policy applies its decision at once
  return true;
}

// The surface to decode into (null: the library picks one).
NvSurface* choose_surface(const vyn_h264_pic& pic) {
  GpuDecoder& g = g_gpu;
  // Surfaces that must not be overwritten: the references of this picture, the pictures the parser
  // still holds for later ones, and the last four shown, which may still be on their way to the
  // screen.
  NvSurface* in_use[VYN_H264_MAX_REFS * 2 + 4];
  int n = 0;
  for (int i = 0; i < pic.ref_count && i < VYN_H264_MAX_REFS; ++i) {
    int slot = pic.params.refs[i].slot;
    if (slot >= 0 && slot < kSlots && g.slot_map[slot]) in_use[n++] = g.slot_map[slot];
  }
  for (const vyn_h264_ref& r : g_h264.refs) {
    // The slot of the new picture is passed over, since its former content is about to be
    // replaced.
    if (!r.in_use || r.slot == pic.slot || r.slot < 0 || r.slot >= kSlots) continue;
    if (g.slot_map[r.slot]) in_use[n++] = g.slot_map[r.slot];
  }
  for (NvSurface* s : g.last_shown)
    if (s) in_use[n++] = s;
  // Until eight surfaces are known the library chooses, and note_surface collects what it hands
  // out.
  if (g.surface_count < 8) return nullptr;
  int best = -1;
  for (int i = 0; i < g.surface_count; ++i) {
    bool used = false;
    for (int k = 0; k < n && !used; ++k) used = in_use[k] == g.surfaces[i];
    // Takes the free surface with the lowest age, so reuse goes round and a surface rests as long
    // as possible before it is written again.
    if (!used && (best < 0 || g.ages[i] < g.ages[best])) best = i;
  }
  if (best >= 0) {
    g.ages[best] = ++g.age_counter;
    return g.surfaces[best];
  }
  // With every known surface in use the library may still bring a new one. At 16 the table is
  // full, and the surface last held by this slot is taken instead.
  if (g.surface_count < kMaxSurfaces) return nullptr;
  return (pic.slot >= 0 && pic.slot < kSlots) ? g.slot_map[pic.slot] : nullptr;
}

// Adds a surface the library chose. One already listed keeps its age here, as choose_surface has
// renewed it if the choice was made there.
void note_surface(NvSurface* s) {
  GpuDecoder& g = g_gpu;
  for (int i = 0; i < g.surface_count; ++i)
    if (g.surfaces[i] == s) return;
  if (g.surface_count >= kMaxSurfaces) return;
  g.surfaces[g.surface_count] = s;
  g.ages[g.surface_count] = ++g.age_counter;
  ++g.surface_count;
}

bool open_decoding_stream() {
  GpuDecoder& g = g_gpu;
  nv_fill_callbacks(g.table);
  // The table, the record and ctx are members of the static g_gpu, so their addresses stay valid
  // for as long as the library uses the stream.
  g.callbacks.table = g.table;
  g.nv = display_instance();
  g.stream = nullptr;
  int32_t r = g.nv ? g.nv->VideoOpen(&g.stream, &g.callbacks, 0, g.ctx) : -1;
  log_line("hw: VideoOpen = 0x%08x h=%p", static_cast<unsigned>(r), static_cast<void*>(g.stream));
  if (r < 0 || !g.stream) {
    g.stream = nullptr;
    return false;
  }
  uint32_t zero = 0;
  // Writes into the library's own stream object at a fixed offset, so the constant has to match
  // that library's layout.
  std::memcpy(reinterpret_cast<uint8_t*>(g.stream) + kNvStreamCleared, &zero, sizeof zero);
  return true;
}

// A new picture size: configured again at an IDR picture before anything was submitted in this
// session; false when the access unit went to FFmpeg instead.
bool size_changed(const vyn_h264_pic& pic, uint32_t length) {
  GpuDecoder& g = g_gpu;
  // Surfaces of the old size cannot serve as references for the new one. An IDR picture needs
  // none, and with nothing submitted in this session no running picture sequence is cut.
  bool may = g.submitted_session == 0 && pic.idr;
  bool configured = false;
  // Kept for the log lines, because gpu_configure_decoder overwrites the members even when it
  // fails.
  const int32_t old_width = g.width, old_height = g.height;
  if (may) {
    bool busy = true;
    // The old pictures have to be finished before the decoder changes: tested at once, then every
    // 5 ms for up to about a second.
    for (int waited = 0; waited <= 1000; waited += 5) {
      if (idle()) {
        busy = false;
        break;
      }
      usleep(5000);
    }
    if (busy) {
      log_line("hw: the GPU is still busy: decoder not changed");
    } else {
      usleep(50000);
      log_line("hw: picture size %dx%d, decoder %dx%d: the decoder is configured again (same "
               "window and stream)",
               pic.width, pic.height, old_width, old_height);
      configured =
          gpu_configure_decoder(pic.width, pic.height, pic.coded_width, pic.coded_height) == 0;
    }
  }
  if (!configured) {
    log_line("hw: picture size %dx%d, decoder %dx%d", pic.width, pic.height, old_width, old_height);
    gpu_fallback(g.submitted_session > 0 ? "picture size changed"
                                         : "decoder could not be configured again");
    ff_decode_au(au_buffer, length);
    return false;
  }
  forget_surfaces();
  // The decoder has to prove itself again at the new size. The caller therefore gives this same
  // IDR unit to FFmpeg in shadow, and FFmpeg can start from it.
  g.phase = GpuPhase::kUnverified;
  if (g.display_set_up) {
    set_source_and_destination(true);
    vp_open(g.nv, g.stream, g.display_width, g.display_height, g_opts.window_width,
            g_opts.window_height);
  }
  return true;
}

// The shadow flag is on for this one call, so that ff_decode_au after a fallback runs in its
// normal mode.
void shadow_decode(uint32_t length) {
  ff_set_shadow(true);
  ff_decode_au(au_buffer, length);
  ff_set_shadow(false);
}

// Renders `surface` into the next of the three buffers, timed, with the call marked in flight
// (the session's end waits for it). False when the display was taken over or the call took longer than 2.5 s:
// the display is then marked lost, the call named `what`.
bool render_timed(GpuDecoder& g, NvSurface* surface, const char* what, int32_t* result) {
  NvRenderParams p = render_params(surface);
  g_session.gpu_call_in_flight = 1;
  int64_t t0 = clock_ms();
  // The callers raise shown after a call that was not a take-over, so the buffers go 0, 1, 2, 0;
  // after a lost display the index stays.
  int32_t r = g.nv->VideoRenderFrame(g.buffers[g.shown % 3], g.stream, &p);
  int64_t ms = clock_ms() - t0;
  g_session.gpu_call_in_flight = 0;
  vp_render_result(r);
  *result = r;
  if (nv_taken_over(r) || ms > 2500) {
    mark_display_lost(what, r, ms);
    return false;
  }
  return true;
}

// Skips a picture when newer input waits and the last render is under 100 ms old: at 40 ms it is
// dropped, at 100 ms drawn. A skipped picture is already decoded and still serves as a reference.
void render(NvSurface* surface) {
  GpuDecoder& g = g_gpu;
  // Only while the last render is recent: steady input must not freeze the picture.
  if (fifo_has_input() && g.last_render_ms != 0 && clock_ms() - g.last_render_ms < 100) {
    ++g.skipped;
    ++g.skipped_window;
    return;
  }
  if (g_session.display_lost) return;
  int32_t r = 0;
  if (!render_timed(g, surface, "VideoRenderFrame", &r)) return;
  if (r < 0 && g.shown < 20)
    log_line("hw: VideoRenderFrame = 0x%08x", static_cast<unsigned>(r));
  // Keeps the last four surfaces out of choose_surface, one more than the three buffers in
  // rotation.
  g.last_shown[g.shown % 4] = surface;
  ++g.shown;
  g.last_rendered = surface;
  g.last_render_ms = clock_ms();
  if (g.shown == 1) log_line("hw: first GPU picture shown");
}

void statistics_line() {
  GpuDecoder& g = g_gpu;
  // 600 ms of waiting over 150 finished pictures gives 4.0 ms; with none finished the average is 0
  // rather than a division by zero.
  double avg = g.finished_window ? static_cast<double>(g.wait_sum_window) / g.finished_window : 0.0;
  log_line("hw: %lu pictures on the GPU, %lu shown, %lu skipped (newer one waiting) | last %lu: "
           "wait avg %.1f ms max %lld ms, %lu skipped, %d surfaces",
           static_cast<unsigned long>(g.submitted), static_cast<unsigned long>(g.shown),
           static_cast<unsigned long>(g.skipped), static_cast<unsigned long>(g.finished_window),
           avg, static_cast<long long>(g.wait_max_window),
           static_cast<unsigned long>(g.skipped_window), g.surface_count);
  g.finished_window = 0;
  g.wait_sum_window = g.wait_max_window = 0;
  g.skipped_window = 0;
}

}  // namespace

bool gpu_path_built() { return true; }

// Allows a new picture size again at the first IDR of the session, and stops
// gpu_still_screen_repeat from drawing a picture of the session before.
void gpu_session_reset() {
  g_gpu.submitted_session = 0;
  g_gpu.last_rendered = nullptr;
}

bool gpu_failed() { return g_gpu.phase == GpuPhase::kFailed; }
bool gpu_decoding_active() { return g_gpu.stream != nullptr && !gpu_failed(); }

// Tests before it sleeps, so a limit of 0 is a single test. The limit counts sleeps of at least 1
// ms, so the real wait can be somewhat longer.
bool gpu_wait_idle(int max_ms) {
  for (int waited = 0;; ++waited) {
    if (idle()) return true;
    if (waited >= max_ms) return false;
    usleep(1000);
  }
}

// The cast comes before the product; multiplied first, the value would already have wrapped in 32
// bits.
int64_t gpu_timestamp_us(uint32_t count) { return static_cast<int64_t>(count) * 33333; }
uint32_t gpu_submitted() { return g_gpu.submitted; }
uint32_t gpu_shown() { return g_gpu.shown; }
uint32_t gpu_repeats() { return g_gpu.repeats; }

// The decoder has to be idle on entry, as the counter read here becomes the base of idle(). With
// two old pictures still running they would raise the counter later, and a new picture would seem
// finished before it is.
int gpu_configure_decoder(int width, int height, int coded_width, int coded_height) {
  GpuDecoder& g = g_gpu;
  g.width = width;
  g.height = height;
  g.coded_width = coded_width;
  g.coded_height = coded_height;
  g.buf_width = round16(coded_width);
  g.buf_height = round16(coded_height);
  NvStreamConfig c = nv_stream_config(static_cast<uint32_t>(g.buf_width),
                                      static_cast<uint32_t>(g.buf_height), 3, 16,
                                      g_opts.stream_id);
  int32_t r = g.nv->VideoConfigure(g.stream, &c);
  log_line("hw: VideoConfigure(H.264 %dx%d, 16 surfaces, id %d) = 0x%08x", g.buf_width,
           g.buf_height, g_opts.stream_id, static_cast<unsigned>(r));
  if (r < 0) return -1;
  if (g.buf_width == g_opts.window_width) vp_mixer(g.nv, g.stream, g.buf_width, g.buf_height);
  uint32_t context = 0, decoder = 0, vld = 0, pdec = 0, vld_value = 0, pdec_value = 0;
  uintptr_t base = reinterpret_cast<uintptr_t>(g.stream);
  // Follows the library's pointers from stream to context to decoder to the two counters. The &&
  // chain stops at the first failed read, so no address is formed from a value that was not read.
  bool ok = safe_peek(base + kNvStreamContext, &context) == 0 &&
            safe_peek(context + kNvContextDecoder, &decoder) == 0 &&
            safe_peek(decoder + kNvDecoderVld, &vld) == 0 &&
            safe_peek(decoder + kNvDecoderPdec, &pdec) == 0 && safe_peek(vld, &vld_value) == 0 &&
            safe_peek(pdec, &pdec_value) == 0;
  if (!ok) {
    log_line("hw: decoder internals not found (ctx %08x vld %08x pdec %08x)", decoder, vld, pdec);
    return -1;
  }
  g.decoder = decoder;
  g.vld_addr = vld;
  g.pdec_addr = pdec;
  g.pdec_base = pdec_value;
  log_line("hw: decoder ready (ctx %08x, VLD sem %u, PDEC sem %u)", decoder, vld_value, pdec_value);
  return 0;
}

// Moves the picture to FFmpeg in this order: log the state, mark the failure, close the GPU's
// display, get a library instance for FFmpeg's, then make sure FFmpeg has a point to start from.
// It does not pass on the current access unit; a caller whose unit FFmpeg still lacks does that
// after the call.
void gpu_fallback(const char* reason) {
  GpuDecoder& g = g_gpu;
  // Read before the phase is overwritten, since the last step depends on whether FFmpeg was still
  // running in shadow.
  GpuPhase before = g.phase;
  void* lib = nv_library_open();
  auto resolver = lib ? reinterpret_cast<NvGetVideoFn>(dlsym(lib, NV_GET_NV_VIDEO_SYMBOL)) : nullptr;
  log_line("GPU decode FAILED (%s) after %lu pictures: switching to the software decoder (FFmpeg)",
           reason, static_cast<unsigned long>(g.submitted));
  log_line("GPU decode state (%s): submitted %lu, VLD sem %u, PDEC sem %u, ctx %08x", reason,
           static_cast<unsigned long>(g.submitted), read_counter(g.vld_addr),
           read_counter(g.pdec_addr), static_cast<unsigned>(g.decoder));
  if (g.decoder != 0) {
    // Eight words from each offset cover 0x20 bytes, so the three lines join into one block from
    // 0x530 to 0x58f. A word that cannot be read is printed as deadbeef.
    static const uintptr_t kDumped[] = {0x530, 0x550, 0x570};
    for (uintptr_t off : kDumped) {
      uint32_t w[8];
      for (int i = 0; i < 8; ++i)
        if (safe_peek(g.decoder + off + 4 * i, &w[i]) != 0) w[i] = 0xDEADBEEFu;
      log_line("  ctx+%03x: %08x %08x %08x %08x %08x %08x %08x %08x", static_cast<unsigned>(off),
               w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
  }
  g.phase = GpuPhase::kFailed;
  if (!vyn_marker_create("gpu.failed")) log_line("gpu.failed: %s", std::strerror(errno));
  char text[200];
  std::snprintf(text, sizeof text, "ffmpeg (GPU failed: %s, after %lu pictures)\n", reason,
                static_cast<unsigned long>(g.submitted));
  write_decoder_file(text);
  if (g.display_set_up) window_hide();
  display_mark_closed();
  window_forget();
  // The open stream stays with its instance, so FFmpeg's display gets a second one. If no stream
  // was opened, the present instance is still free and is kept.
  if (g.stream && g.nv == display_instance()) {
    INvVideo* second = resolver ? resolver() : nullptr;
    nv_keep_instance(second);
    int32_t r = second ? second->Init() : -1;
    log_line("software fallback: new libnmsdk instance %p Init 0x%08x", static_cast<void*>(second),
             static_cast<unsigned>(r));
    if (!second || r < 0) {
      log_line("software fallback impossible: no picture until the next restart");
      presenter_fatal_setup();
    } else {
      display_set_instance(second);
    }
  }
  display_forget();
  // In the unverified phase FFmpeg has had the same units and can go on at once. After
  // verification it has missed pictures and lacks their references, so it restarts at an IDR
  // picture, and a keyframe is requested to bring one soon.
  if (before == GpuPhase::kUnverified && ff_ready()) {
    log_line("FFmpeg already has the stream: the picture continues at once");
  } else {
    if (before == GpuPhase::kVerified) ff_restart_at_idr();
    if (!vyn_marker_create("keyframe.req")) log_line("keyframe.req: %s", std::strerror(errno));
  }
}

void gpu_decode_au(uint32_t length) {
  GpuDecoder& g = g_gpu;
  vyn_h264_pic& pic = g_pic;
  int r = vyn_h264_decode_au(&g_h264, au_buffer, length, &pic);
  if (r == VYN_H264_NO_PICTURE) {
    // Such a unit may carry parameter sets, which FFmpeg needs as well while it runs in shadow.
    if (g.phase == GpuPhase::kUnverified) shadow_decode(length);
    return;
  }
  if (r == VYN_H264_WAIT_IDR) return;
  if (r < 0) {
    // A unit that is merely unusable is dropped and the GPU path goes on; just the first five are
    // logged. An unsupported stream will not get better, so that one ends the path.
    if (++g.not_usable <= 5) log_line("hw: AU not usable for the GPU (%d): %s", r, g_h264.error);
    if (r == VYN_H264_UNSUPPORTED) {
      gpu_fallback("stream not supported by the GPU path");
      ff_decode_au(au_buffer, length);
    }
    return;
  }
  // Opened at the first parsed picture, because the sizes come from the stream itself.
  if (!g.stream) {
    if (!open_decoding_stream() ||
        gpu_configure_decoder(pic.width, pic.height, pic.coded_width, pic.coded_height) != 0) {
      gpu_fallback("decoder set-up");
      ff_decode_au(au_buffer, length);
      return;
    }
  } else if (pic.width != g.width || pic.height != g.height || pic.coded_width != g.coded_width ||
             pic.coded_height != g.coded_height) {
    if (!size_changed(pic, length)) return;
  }
  // Comes before the GPU call, so that FFmpeg already holds this unit if one of the steps below
  // falls back. That is why those returns do not pass it on.
  if (g.phase == GpuPhase::kUnverified) shadow_decode(length);

  NvSurface* surface = choose_surface(pic);
  int64_t t0 = clock_ms();
  int32_t d = g.nv->VideoDecode(g.stream, pic.slices, static_cast<uint32_t>(pic.slice_count),
                                gpu_timestamp_us(g.submitted), 0, &pic.params,
                                g.ref_table, 0, &surface);
  int64_t ms = clock_ms() - t0;
  if (d < 0 || g.submitted < 3)
    log_line("hw: pic %lu %s frame_num %d refs %d slot %d bytes %u -> VideoDecode 0x%08x in %lld "
             "ms, surface %p",
             static_cast<unsigned long>(g.submitted), pic.idr ? "IDR" : "", pic.frame_num,
             pic.ref_count, pic.slot, pic.slice_count > 0 ? pic.slices[0].length : 0u,
             static_cast<unsigned>(d), static_cast<long long>(ms), static_cast<void*>(surface));
  if (d < 0) {
    // A display taken by the camera comes back, so it is marked lost and the GPU path stays;
    // gpu_fallback would give the GPU up for the rest of the process.
    if (after_camera(d, ms)) {
      mark_display_lost("VideoDecode (after PDC / camera)", d, ms);
      return;
    }
    gpu_fallback(static_cast<uint32_t>(d) == kNvTakenOver2 ? "VideoDecode timed out"
                                                          : "VideoDecode error");
    return;
  }
  if (!surface) {
    gpu_fallback("VideoDecode error");
    return;
  }
  // Has to be raised before the wait: with the old count idle() would be true at once, and an
  // unfinished surface would be rendered.
  ++g.submitted;
  ++g.submitted_session;
  if (pic.slice_type == VYN_H264_B && !g.b_warned) {
    g.b_warned = true;
    log_line("hw: B pictures in this stream (shown in decode order)");
  }
  note_surface(surface);
  g.slot_map[pic.slot] = surface;
  g.ref_table[pic.slot] = {surface, 0};
  // nal_ref_idc 0 means that no later picture predicts from this one, so its slot is free at once.
  // The surface stays protected through last_shown once it is rendered.
  if (!pic.nal_ref_idc) vyn_h264_release_slot(&g_h264, static_cast<unsigned>(pic.slot));

  // The first picture after set-up gets half a second more than the later ones.
  int max_wait = g.phase == GpuPhase::kVerified ? 1000 : 1500;
  int64_t w0 = clock_ms();
  if (!gpu_wait_idle(max_wait)) {
    if (g_opts.camera_handling && clock_ms() - pdc_last_seen_on() < 30000) {
      mark_display_lost("GPU picture not finished (after PDC / camera)", 0, 0);
    } else {
      gpu_fallback("picture not finished by the GPU");
    }
    return;
  }
  int64_t waited = clock_ms() - w0;
  ++g.finished;
  ++g.finished_window;
  g.wait_sum += waited;
  g.wait_sum_window += waited;
  if (waited > g.wait_max) g.wait_max = waited;
  if (waited > g.wait_max_window) g.wait_max_window = waited;

  // A finished picture, not a successful VideoDecode, is the proof: the call can return while the
  // hardware never completes the work.
  if (g.phase == GpuPhase::kUnverified) {
    g.phase = GpuPhase::kVerified;
    char text[64];
    std::snprintf(text, sizeof text, "gpu (nVidia, %dx%d)\n", g.width, g.height);
    write_decoder_file(text);
    log_line("hw: GPU decode WORKS: first picture finished in %lld ms - FFmpeg stops, all pictures "
             "from the GPU",
             static_cast<long long>(clock_ms() - t0));
  }
  window_note_picture(clock_ms());
  if (!g.display_set_up) {
    // Decoding goes on during the boot wait, so the references are complete when the window opens.
    if (!boot_wait_over()) return;
    if (!set_up_display()) return;
  }
  apply_window_policy();
  if (window_visibility() == 1) render(surface);
  // 150 pictures are about 5 s at 30 a second, or 2.5 s at 60.
  if (g.submitted % 150 == 0) statistics_line();
}

void gpu_still_screen_repeat() {
  GpuDecoder& g = g_gpu;
  if (!g_session.carplay || !g_opts.native1280 || gpu_failed() || g.phase != GpuPhase::kVerified ||
      !g.display_set_up || window_visibility() != 1 || !g.last_rendered || g_session.display_lost)
    return;
  // last_render_ms is renewed below, so repeats come at least 100 ms apart, and not right after a
  // normal render.
  if (clock_ms() - g.last_render_ms < 100) return;
  int32_t r = 0;
  if (!render_timed(g, g.last_rendered, "VideoRenderFrame (repeat)", &r)) return;
  ++g.shown;
  ++g.repeats;
  g.last_render_ms = clock_ms();
}
