// Mixers and sub-pictures of the multimedia-library stand-in.
#include "nm_subpicture.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "vyn_files.h"

namespace nmsim {

namespace {

// What a mixer handle points to. The layer count matters later: a Composer draws only with a mixer
// of exactly one layer.
struct SimMixer {
  uint32_t width, height, layers;
};

// Guards the set and the mixers in it. Handles are looked up here by address before being
// followed, so an unknown pointer is not dereferenced.
std::mutex g_mixers_mu;
std::set<void*> g_mixers;

// Monotonic, so setting the wall clock does not disturb the intervals between logged lines.
int64_t monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one time-stamped line to subpicture.txt, or does nothing without SIM_DIR. The time is
// taken before the lock, so lines from two threads can land slightly out of time order.
void record(const char* fmt, ...) {
  const char* sim = std::getenv("SIM_DIR");
  if (!sim || !*sim) return;
  char line[256];
  int n = std::snprintf(line, sizeof line, "%lld ", static_cast<long long>(monoMs()));
  va_list ap;
  va_start(ap, fmt);
  // The extra byte held back leaves room for the newline appended below, even when the message is
  // cut short.
  std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  std::strcat(line, "\n");
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  int fd = open((std::string(sim) + "/subpicture.txt").c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, std::strlen(line)) < 0) std::perror("subpicture.txt");
  close(fd);
}

template <typename T>
void putPriv(uint8_t* priv, size_t off, T v) {
  std::memcpy(priv + off, &v, sizeof v);
}

void writeYuv(const std::string& name, const uint8_t* data, size_t size) {
  std::string d = simscreen::dir();
  if (d.empty()) return;
  vyn_atomic_replace((d + "/" + name).c_str(), data, size);
}

}  // namespace

namespace {

// The mixer is owned by the set until mixerDestroy removes it. Null means memory ran out.
void* keepMixer(uint32_t width, uint32_t height, uint32_t layers) {
  SimMixer* m = new (std::nothrow) SimMixer{width, height, layers};
  if (!m) return nullptr;
  std::lock_guard<std::mutex> lock(g_mixers_mu);
  g_mixers.insert(m);
  return m;
}

}  // namespace

// Zero layers, so the stream's own mixer is a valid handle but fails the one-layer test and shows
// no sub-picture.
void* streamMixer() { return keepMixer(0, 0, 0); }

// The library makes mixers of one layer for its callers.
void* mixerCreate(void* device, uint32_t zero, uint32_t width, uint32_t height, uint32_t zero2,
                  uint32_t layers) {
  const char* fail = std::getenv("SIM_NV_MIXER_FAIL");
  if (fail && std::strcmp(fail, "1") == 0) return nullptr;
  // Values out of range are refused, not clamped; 4096 itself is still accepted.
  if (!device || width == 0 || height == 0 || width > 4096 || height > 4096 || zero != 0 ||
      zero2 != 0 || layers != 1)
    return nullptr;
  return keepMixer(width, height, layers);
}

void mixerDestroy(void* mixer) {
  std::lock_guard<std::mutex> lock(g_mixers_mu);
  // Removing the handle first makes a second destroy of it harmless, and deleting under the lock
  // keeps mixerLayers from reading a mixer that is being freed.
  if (g_mixers.erase(mixer) == 0) return;  // not one of ours: the library ignores it
  delete static_cast<SimMixer*>(mixer);
}

// Returns -1 for an unknown handle, distinct from the 0 of a stream's mixer.
int mixerLayers(void* mixer) {
  std::lock_guard<std::mutex> lock(g_mixers_mu);
  if (!g_mixers.count(mixer)) return -1;
  return static_cast<int>(static_cast<SimMixer*>(mixer)->layers);
}

// Clears the pixels and drops the current frame, but keeps the palette and the frame count.
int32_t subConfigure(SubPicture* s, uint8_t* priv, uint32_t width, uint32_t height) {
  s->width = width;
  s->height = height;
  s->pixels.assign(static_cast<size_t>(width) * height, 0);
  s->has_frame = false;
  putPriv<void*>(priv, kNvStreamSubSurface, s->surface);
  record("configure %ux%u", width, height);
  return 0;
}

// 16 colours of three bytes, read by compose as Y, Cr, Cb. The palette outlives a later configure
// or abort.
int32_t subPalette(SubPicture* s, const uint8_t palette[48]) {
  std::memcpy(s->palette, palette, sizeof s->palette);
  s->has_palette = true;
  record("palette");
  return 0;
}

// Reads width x height bytes from the caller, as set by subConfigure, so that must have run with
// the same size.
int32_t subFrame(SubPicture* s, uint8_t* priv, const uint8_t* pixels) {
  std::memcpy(s->pixels.data(), pixels, s->pixels.size());
  s->has_frame = true;
  ++s->frames;
  priv[kNvStreamStateByte] = 1;
  int max = 0;
  size_t count = 0;
  // The bounds start inverted, so the first visible pixel sets all four. They are logged only if
  // there was one.
  uint32_t r0 = s->height, r1 = 0, c0 = s->width, c1 = 0;
  for (uint32_t r = 0; r < s->height; ++r)
    for (uint32_t c = 0; c < s->width; ++c) {
      // The high four bits are the opacity and the low four the palette index: 0xF3 is fully
      // opaque colour 3.
      int a = s->pixels[static_cast<size_t>(r) * s->width + c] >> 4;
      if (a == 0) continue;
      ++count;
      if (a > max) max = a;
      if (r < r0) r0 = r;
      if (r > r1) r1 = r;
      if (c < c0) c0 = c;
      if (c > c1) c1 = c;
    }
  if (count == 0)
    record("frame %u alpha 0 pixels 0", s->frames);
  else
    record("frame %u alpha %d pixels %zu rows %u-%u cols %u-%u", s->frames, max, count, r0, r1,
           c0, c1);
  return 0;
}

// The frame count is kept, so the next frame gets a new number and is logged as a new composite.
int32_t subAbort(SubPicture* s, uint8_t* priv) {
  s->has_frame = false;
  std::fill(s->pixels.begin(), s->pixels.end(), 0);
  priv[kNvStreamStateByte] = 0;
  record("abort");
  return 0;
}

// Applies only while a frame is present. The value is read as hexadecimal, and text that is not a
// number gives 0, meaning no fault.
int32_t renderFault(const SubPicture& s) {
  const char* v = std::getenv("SIM_NV_SUBPICTURE_RENDER_FAIL");
  if (!s.has_frame || !v || !*v) return 0;
  return static_cast<int32_t>(std::strtoul(v, nullptr, 16));
}

// Whether to draw is decided once, here; a frame, palette or mixer that changes afterwards does
// not alter active_.
Composer::Composer(SubPicture* sub, const NvRect& dest, void* mixer)
    : sub_(sub), dest_(dest),
      active_(sub->has_frame && sub->has_palette && sub->width > 0 && sub->height > 0 &&
              dest.width > 0 && dest.height > 0 && mixerLayers(mixer) == 1) {}

// False means nothing was drawn and out is untouched. The input planes must be packed, with even w
// and h, so that a quarter of the luma size matches the chroma planes.
bool Composer::compose(unsigned long n, uint32_t w, uint32_t h, const uint8_t* y, const uint8_t* u,
                       const uint8_t* v, std::vector<uint8_t>* out) {
  if (!active_ || w == 0 || h == 0) return false;
  const size_t ys = static_cast<size_t>(w) * h, cs = ys / 4;
  out->resize(ys + 2 * cs);
  uint8_t* oy = out->data();
  uint8_t* ou = oy + ys;
  uint8_t* ov = ou + cs;
  std::memcpy(oy, y, ys);
  std::memcpy(ou, u, cs);
  std::memcpy(ov, v, cs);
  const SubPicture& s = *sub_;
  // The sub-picture pixel under picture pixel (x, y): the picture and the sub-picture both span
  // the destination rectangle, so picture row y covers destination rows from y x (destination
  // height / picture height) on, and the sub-picture row there is the first of them.
  auto at = [&](uint32_t x, uint32_t yy) -> uint8_t {
    // Rounds up, which can run past the last column; that counts as transparent. With a
    // sub-picture 2 wide on a picture 4 wide, columns 0 to 3 map to 0, 1, 1 and 2, and the last
    // shows the picture.
    uint64_t sc = (static_cast<uint64_t>(x) * s.width + w - 1) / w;
    uint64_t sr = (static_cast<uint64_t>(yy) * s.height + h - 1) / h;
    if (sc >= s.width || sr >= s.height) return 0;
    return s.pixels[sr * s.width + sc];
  };
  // Weights out of 15, with 7 added for rounding: 100 under 200 at a = 5 gives 2007 / 15 = 133. At
  // a = 15 the result is exactly the palette value.
  auto blend = [](uint8_t under, uint8_t over, int a) {
    return static_cast<uint8_t>((under * (15 - a) + over * a + 7) / 15);
  };
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) {
      uint8_t p = at(c, r);
      if (p >> 4) oy[static_cast<size_t>(r) * w + c] =
          blend(oy[static_cast<size_t>(r) * w + c], s.palette[3 * (p & 15)], p >> 4);
    }
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t c = 0; c < w / 2; ++c) {
      // A chroma sample covers 2x2 luma pixels and takes its colour and opacity from the top left
      // one.
      uint8_t p = at(2 * c, 2 * r);
      if (!(p >> 4)) continue;
      size_t i = static_cast<size_t>(r) * (w / 2) + c;
      ov[i] = blend(ov[i], s.palette[3 * (p & 15) + 1], p >> 4);  // Cr
      ou[i] = blend(ou[i], s.palette[3 * (p & 15) + 2], p >> 4);  // Cb
    }
  // The log line and the two images are written once per sub-picture frame, for the first picture
  // it is drawn on.
  if (sub_->composited != s.frames) {
    sub_->composited = s.frames;
    record("composite %u picture %lu", s.frames, n);
    writeYuv("popup-" + std::to_string(s.frames) + ".yuv", out->data(), out->size());
    // Blending worked on the copy in out, so the inputs still hold the bare picture, saved here
    // for comparison.
    std::vector<uint8_t> under(ys + 2 * cs);
    std::memcpy(under.data(), y, ys);
    std::memcpy(under.data() + ys, u, cs);
    std::memcpy(under.data() + ys + cs, v, cs);
    writeYuv("popup-" + std::to_string(s.frames) + "-under.yuv", under.data(), under.size());
  }
  return true;
}

}  // namespace nmsim
