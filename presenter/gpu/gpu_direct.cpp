// The direct GPU mode: every access unit goes through the presenter's parser into the graphics
// unit's decoder, and each decoded surface is rendered at once. No fallback, no boot wait, no
// staleness timing, no display-lost detection: decode failures are counted, render failures
// logged. Runs on the decoding thread only.
#include <cstdio>
#include <cstring>

#include "display.h"
#include "gpu.h"
#include "presenter.h"
#include "vyn_files.h"
#include "vyn_log.h"
#include "window.h"

// The parser state lives as long as the program; the session loop resets it.
vyn_h264_state g_h264;

namespace {

constexpr int kSlots = VYN_H264_SLOTS;

// kNone is just the starting value of DirectGpu::logged: it differs from the three real modes, so
// the first picture logs its mode.
enum class BitstreamMode { kNone, kNoStartCode, kThreeByte, kAsReceived };

struct DirectGpu {
  NvStream* stream = nullptr;
  NvCallback table[32] = {};
  NvCallbackRecord callbacks{table};
  uint8_t ctx[32] = {};
  NvBuffer* buffers[3] = {};
  bool tried = false;
  NvSurface* slot_map[kSlots] = {};
  NvRefSurface ref_table[kSlots] = {};
  BitstreamMode logged = BitstreamMode::kNone;
  uint32_t pictures = 0, rendered = 0, errors = 0;
  // True once a unit has been parsed into a picture, whatever the decoder then does with it.
  bool decoded_one = false;
};

DirectGpu g_direct;
vyn_h264_pic g_dpic;

// Per-picture failure lines: the first 20, then every 300th with the count so far.
VynRateLimit g_fail_lines = {20, 300, 0};

// One limit shared by parse, decode and render failures. The call itself counts, so it has to be
// made once per failure and not for a success.
bool fail_line_passes() { return vyn_rate_pass(&g_fail_lines); }

// Empty while the first 20 failures are logged one by one; later lines carry the total, which
// tells how many were left out. The result can point into buf, so buf has to live until the line
// is written.
const char* repeat_note(char* buf, size_t cap) {
  if (g_fail_lines.count <= g_fail_lines.first) return "";
  std::snprintf(buf, cap, " [%llu failures so far]",
                static_cast<unsigned long long>(g_fail_lines.count));
  return buf;
}

// Runs once, with the sizes of the first picture. The library calls build on one another: open,
// configure, create the buffers, hand them to the stream, then set the rectangles. The display is
// marked open after them, so that the window policy acts on a stream that has its buffers.
bool set_up(const vyn_h264_pic& pic) {
  DirectGpu& d = g_direct;
  INvVideo* nv = display_instance();
  nv_fill_callbacks(d.table);
  d.callbacks.table = d.table;
  std::memset(d.ctx, 0, sizeof d.ctx);
  d.stream = nullptr;
  int32_t r = nv ? nv->VideoOpen(&d.stream, &d.callbacks, 0, d.ctx) : -1;
  log_line("VideoOpen = 0x%08x h=%p", static_cast<unsigned>(r), static_cast<void*>(d.stream));
  if (r < 0 || !d.stream) {
    d.stream = nullptr;
    return false;
  }
  // The decoder and its buffers take the coded size; the shown part is cut out by the source.
  uint32_t w = static_cast<uint32_t>((pic.coded_width + 15) & ~15);
  uint32_t h = static_cast<uint32_t>((pic.coded_height + 15) & ~15);
  NvStreamConfig c = nv_stream_config(w, h, 3, 16, g_opts.stream_id);
  r = nv->VideoConfigure(d.stream, &c);
  log_line("VideoConfigure(H.264 %ux%u, 16 surfaces, id %d) = 0x%08x", w, h, g_opts.stream_id,
           static_cast<unsigned>(r));
  if (r < 0) return false;
  for (int i = 0; i < 3; ++i) {
    d.buffers[i] = nullptr;
    r = nv->VideoBufferCreate(&d.buffers[i], w, h, 0, 0);
    if (r < 0 || !d.buffers[i]) {
      log_line("VideoBufferCreate[%d] = 0x%08x", i, static_cast<unsigned>(r));
      return false;
    }
  }
  log_line("stream buffers %ux%u", w, h);
  r = nv->VideoStreamCreate(d.stream, d.buffers, 3);
  log_line("VideoStreamCreate = 0x%08x", static_cast<unsigned>(r));
  if (r < 0) return false;
  // The smaller of picture height and rows option: a height of 720 with 700 rows shows 700, with
  // 800 it shows 720.
  uint32_t rows = static_cast<uint32_t>(pic.height < g_opts.rows ? pic.height : g_opts.rows);
  NvRect src{0, 0, static_cast<uint32_t>(pic.width), rows};
  r = nv->SetVideoSource(d.stream, &src);
  log_line("SetVideoSource(0,0,%u,%u) = 0x%08x", src.width, src.height, static_cast<unsigned>(r));
  // The shown part is scaled to the full buffer: 1080 rows of a picture coded with 1088 are
  // stretched over 1088.
  NvRect dst{0, 0, w, h};
  r = nv->SetVideoDestination(d.stream, &dst);
  log_line("SetVideoDestination(0,0,%u,%u) = 0x%08x", dst.width, dst.height,
           static_cast<unsigned>(r));
  display_mark_open();
  apply_window_policy();
  return true;
}

// Cuts the start codes as the switch files ask, in the picture's own slice list.
void apply_bitstream_mode(vyn_h264_pic& pic) {
  DirectGpu& d = g_direct;
  // Looked up again for each picture, so the mode can change while the program runs. With both
  // files present gpu.nosc wins.
  BitstreamMode mode = vyn_switch_present("gpu.nosc")  ? BitstreamMode::kNoStartCode
                       : vyn_switch_present("gpu.sc3") ? BitstreamMode::kThreeByte
                                                       : BitstreamMode::kAsReceived;
  for (int i = 0; i < pic.slice_count; ++i) {
    vyn_h264_slice& s = pic.slices[i];
    // A start code is 00 00 01 or 00 00 00 01, so a zero third byte marks the long form. The
    // length test keeps the read within the slice.
    bool four = s.length > 4 && s.data[2] == 0;
    if (mode == BitstreamMode::kNoStartCode) {
      uint32_t cut = four ? 4 : 3;
      // Leaves a slice that is nothing but a start code as it is, so the length does not reach 0.
      // A slice of 1000 bytes with the long form becomes 996 here and 999 in the three-byte mode.
      if (s.length > cut) {
        s.data += cut;
        s.length -= cut;
      }
    } else if (mode == BitstreamMode::kThreeByte && four) {
      s.data += 1;
      s.length -= 1;
    }
  }
  if (mode != d.logged) {
    d.logged = mode;
    log_line("bitstream mode: %s", mode == BitstreamMode::kNoStartCode ? "no start code"
                                   : mode == BitstreamMode::kThreeByte ? "3-byte start code"
                                                                       : "as received");
  }
}

}  // namespace

// Takes one unit from parser to screen without waiting for the decoder to finish. The picture
// number that names it in the logs and sets its timestamp rises for failed pictures too, so a
// failure leaves a gap in time and does not shift the later pictures.
void direct_gpu_au(uint32_t length) {
  DirectGpu& d = g_direct;
  if (g_session.stop) return;
  vyn_h264_pic& pic = g_dpic;
  int r = vyn_h264_decode_au(&g_h264, au_buffer, length, &pic);
  if (r == VYN_H264_NO_PICTURE) return;
  // Once a picture has been parsed, waiting for the next IDR passes without a line and does not
  // use up the failure limit.
  if (r == VYN_H264_WAIT_IDR && d.decoded_one) return;
  if (r < 0) {
    char note[48];
    if (fail_line_passes())
      log_line("AU skipped (%d): %s%s", r, g_h264.error, repeat_note(note, sizeof note));
    return;
  }
  d.decoded_one = true;
  // Tests the parser alone: no stream is opened. The slot is still released for a non-reference
  // picture, or the parser's reference list would differ from that of a real run.
  if (g_opts.dry_run) {
    if (d.pictures < 3 || d.pictures % 10 == 0)
      log_line("dry pic %lu %s frame_num %d poc %d refs %d slot %d slices %d bytes %u",
               static_cast<unsigned long>(d.pictures), pic.idr ? "IDR" : "", pic.frame_num,
               pic.top_poc, pic.ref_count, pic.slot, pic.slice_count,
               pic.slice_count > 0 ? pic.slices[0].length : 0u);
    if (!pic.nal_ref_idc) vyn_h264_release_slot(&g_h264, static_cast<unsigned>(pic.slot));
    ++d.pictures;
    return;
  }
  if (!d.stream) {
    if (d.tried || !set_up(pic)) {
      d.tried = true;
      log_line("GPU configure failed");
      presenter_fatal_setup();
      return;
    }
  }
  INvVideo* nv = display_instance();
  apply_bitstream_mode(pic);
  // Offers the surface this slot used before, which the slot's new picture replaces. It is null at
  // the first use of a slot, and the library then picks one.
  NvSurface* surface = d.slot_map[pic.slot];
  int64_t t0 = clock_ms();
  int32_t v = nv->VideoDecode(d.stream, pic.slices, static_cast<uint32_t>(pic.slice_count),
                              gpu_timestamp_us(d.pictures), 0, &pic.params,
                              d.ref_table, 0, &surface);
  int64_t ms = clock_ms() - t0;
  // A call that reports success but gives no surface has nothing to render or to refer to, so it
  // counts as failed.
  bool failed = v < 0 || !surface;
  // The order inside the && matters: fail_line_passes is reached for failures alone, so good
  // pictures do not advance the shared limit. Good ones are logged for the first 40 pictures.
  if ((failed && fail_line_passes()) || (!failed && d.pictures < 40)) {
    char note[48] = "";
    log_line("pic %lu %s frame_num %d poc %d refs %d slot %d slices %d bytes %u -> VideoDecode "
             "0x%08x in %lld ms, surface %p%s",
             static_cast<unsigned long>(d.pictures), pic.idr ? "IDR" : "", pic.frame_num,
             pic.top_poc, pic.ref_count, pic.slot, pic.slice_count,
             pic.slice_count > 0 ? pic.slices[0].length : 0u, static_cast<unsigned>(v),
             static_cast<long long>(ms), static_cast<void*>(surface),
             failed ? repeat_note(note, sizeof note) : "");
  }
  if (failed) {
    ++d.errors;
    // Takes the failed picture out of the parser's references. slot_map and ref_table keep their
    // former entries, as nothing new was decoded.
    vyn_h264_release_slot(&g_h264, static_cast<unsigned>(pic.slot));
    ++d.pictures;
    return;
  }
  // Recorded after success, for the pictures that refer to this slot; the next picture in the slot
  // gets the same surface offered again.
  d.slot_map[pic.slot] = surface;
  d.ref_table[pic.slot] = {surface, 0};
  if (!pic.nal_ref_idc) vyn_h264_release_slot(&g_h264, static_cast<unsigned>(pic.slot));
  apply_window_policy();
  // A hidden window skips just the render; decoding goes on, so the references are whole when it
  // is shown again.
  if (window_visibility() == 1) {
    NvRenderParams p{};
    p.bytes[0] = 3;
    p.bytes[20] = 1;
    std::memcpy(p.bytes + 12, &surface, sizeof surface);
    // Counts render calls and not pictures, so the three buffers keep their order 0, 1, 2 across
    // pictures that were not rendered.
    uint32_t buf = d.rendered % 3;
    t0 = clock_ms();
    int32_t rr = nv->VideoRenderFrame(d.buffers[buf], d.stream, &p);
    ms = clock_ms() - t0;
    bool bad = rr < 0;
    if ((bad && fail_line_passes()) || (!bad && d.pictures < 40)) {
      char note[48] = "";
      log_line("  render pic %lu buf %lu -> 0x%08x in %lld ms%s",
               static_cast<unsigned long>(d.pictures), static_cast<unsigned long>(buf),
               static_cast<unsigned>(rr), static_cast<long long>(ms),
               bad ? repeat_note(note, sizeof note) : "");
    }
    ++d.rendered;
  }
  ++d.pictures;
  if (d.pictures % 150 == 0)
    log_line("%lu pictures, %lu rendered, %lu decode errors", static_cast<unsigned long>(d.pictures),
             static_cast<unsigned long>(d.rendered), static_cast<unsigned long>(d.errors));
}

void direct_gpu_counters(uint32_t* pictures, uint32_t* rendered, uint32_t* errors) {
  *pictures = g_direct.pictures;
  *rendered = g_direct.rendered;
  *errors = g_direct.errors;
}
