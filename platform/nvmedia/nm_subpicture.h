// Mixers and sub-pictures of the multimedia-library stand-in. Every stream gets a mixer of its own
// at stream + 96, with no layer; NVVAVideoMixerCreate makes one with one layer (the only kind it
// makes). A
// stream's sub-picture (a plane of one byte per pixel: alpha 0 to 15 in the high four bits, palette
// index in the low four, with a 16-entry {Y, Cr, Cb} palette) is laid over every picture the
// stream renders while its mixer has exactly one layer: the sub-picture spans the destination
// rectangle, as the picture after the source rectangle does (a sub-picture of 720 rows over a
// 480-row source cut: each picture row gets the first sub-picture row of the destination rows it
// covers), each pixel's palette colour blended in by alpha / 15.
//
// Records under $SIM_DIR:
//   subpicture.txt            one line per call, with the monotonic time in ms first:
//                             "<ms> configure <w>x<h>", "<ms> palette", "<ms> frame <k> alpha <max>
//                             pixels <count> rows <first>-<last> cols <first>-<last>" (the
//                             non-transparent pixels of the k-th frame; "alpha 0 pixels 0" when
//                             none), "<ms> abort", and "<ms> composite <k> picture <n>" for the
//                             first picture shown with frame k (n its number in frames.txt)
//   screen/popup-<k>.yuv      that picture as shown (planar I420), and
//   screen/popup-<k>-under.yuv  the same picture without the sub-picture
//
// Faults, from the environment:
//   SIM_NV_MIXER_FAIL=1       NVVAVideoMixerCreate gives no mixer
//   SIM_NV_SUBPICTURE_RENDER_FAIL=CODE  every render of a stream with a sub-picture frame in
//                             returns CODE (hexadecimal) and shows nothing
#pragma once

#include <stdint.h>

#include <vector>

#include "nv_video.h"
#include "sim_screen.h"

namespace nmsim {

// A stream's own mixer (no layer), for stream + 96.
void* streamMixer();
void* mixerCreate(void* device, uint32_t zero, uint32_t width, uint32_t height, uint32_t zero2,
                  uint32_t layers);
void mixerDestroy(void* mixer);
// Layers of a mixer this library made, -1 for anything else.
int mixerLayers(void* mixer);

struct SubPicture {
  uint32_t width = 0, height = 0;
  uint8_t palette[48] = {};
  bool has_palette = false;
  std::vector<uint8_t> pixels;
  bool has_frame = false;
  uint32_t frames = 0;     // SubPictureFrame calls that took a frame
  uint32_t composited = 0; // the last frame whose first composite was recorded
  uint8_t surface[16] = {};  // what stream + 276 points at once configured
};

// The operations (arguments already checked for null); `priv` is the stream's private fields.
int32_t subConfigure(SubPicture* s, uint8_t* priv, uint32_t width, uint32_t height);
int32_t subPalette(SubPicture* s, const uint8_t palette[48]);
int32_t subFrame(SubPicture* s, uint8_t* priv, const uint8_t* pixels);
int32_t subAbort(SubPicture* s, uint8_t* priv);

// The injected result of a render while `s` has a frame in, or 0.
int32_t renderFault(const SubPicture& s);

// The overlay of one render of a stream: active when the stream's mixer has one layer and a
// sub-picture frame is in.
class Composer : public simscreen::Overlay {
 public:
  Composer(SubPicture* sub, const NvRect& dest, void* mixer);
  bool active() const { return active_; }
  bool compose(unsigned long n, uint32_t width, uint32_t height, const uint8_t* y, const uint8_t* u,
               const uint8_t* v, std::vector<uint8_t>* out) override;

 private:
  SubPicture* sub_;
  NvRect dest_;
  bool active_;
};

// Sets the composer as the thread's overlay for its lifetime (when active).
class ScopedComposer {
 public:
  explicit ScopedComposer(Composer* c) { simscreen::setThreadOverlay(c->active() ? c : nullptr); }
  ~ScopedComposer() { simscreen::setThreadOverlay(nullptr); }
  ScopedComposer(const ScopedComposer&) = delete;
  ScopedComposer& operator=(const ScopedComposer&) = delete;
};

}  // namespace nmsim
