// The volume pop-up's pixels: palette, caption font, base image, level bar, fade and the copy into
// the sub-picture buffer. Every image is 604 x 84 bytes, one byte per pixel: alpha in the high four
// bits (0 transparent to 15 opaque), palette index in the low four bits. Used by the pop-up's
// control (volume.cpp) on the presenter's decoding thread, and by tests; not thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kVolW = 604;
constexpr int kVolH = 84;
constexpr size_t kVolPixels = static_cast<size_t>(kVolW) * kVolH;  // 50736

// Images the control blits: base plus bar, and that at a fade step. The caption coverage
// (0 to 255) and the base image stay inside the drawing; vol_copy_caption and vol_copy_base copy
// what was last drawn into them (kVolPixels bytes each).
extern uint8_t g_vol_px[kVolPixels];
extern uint8_t g_vol_faded[kVolPixels];
// The muted flag and type the base was last drawn for (-1 at start: the first request draws).
extern int32_t g_vol_base_muted;
extern int32_t g_vol_base_type;
// The six colours of palette entries 10 to 15, as {R, G, B}.
extern const uint8_t g_vol_rgb[6][3];
extern const uint8_t bayer[4][4];

// The font: 108 glyph records of 8 bytes (advance u8, x offset s8, width u8, 0, bitmap offset u32
// little-endian) and their bitmaps (width x 27 coverage bytes each, one after the other).
constexpr int kGlyphCount = 108;
constexpr int kGlyphRows = 27;
constexpr size_t kPanelBitsSize = 41337;
extern uint8_t panel_glyphs[kGlyphCount * 8];
extern uint8_t panel_bits[kPanelBitsSize];
// Fills the two font tables (once; later calls do nothing).
void panel_font_init();
// The glyph of a character code: 32..126 -> 0..94, 0xB0 -> 95, 1..12 -> 96..107, else 31 ("?").
int panel_glyph_of(unsigned char c);

// The palette entry {Y, Cr, Cb} nearest to an RGB colour (components 0 to 255).
void sub_ycrcb(uint8_t out[3], double r, double g, double b);
// The 16 entries: 0 to 9 black, 10 to 15 the colours of g_vol_rgb.
void vol_palette(uint8_t out[48]);
// The volume file's line "counter level maximum [muted [type]]" (cut at its line end, which is
// overwritten): `fields` is how many numbers were read; muted is 0 and type 1 when not given.
struct VolumeLine {
  int fields = 0;
  long counter = 0;
  int level = 0, maximum = 0, muted = 0, type = 1;
};
VolumeLine vol_parse_line(char* line);

// The caption for a volume type ("Entertainment" for type 1, else "Volume") into the caption
// coverage.
void vol_caption(int32_t type);
void vol_copy_caption(uint8_t out[kVolPixels]);
// The base image for a muted flag and type; records both in g_vol_base_muted / _type.
void vol_base(int32_t muted, int32_t type);
void vol_copy_base(uint8_t out[kVolPixels]);
// g_vol_px = the base with the bar for level and maximum.
void vol_bar(int32_t level, int32_t maximum);
// The bar's length in pixels (0 to 442) for level and maximum.
int32_t vol_bar_length(int32_t level, int32_t maximum);
// g_vol_faded = g_vol_px at fade step 1 to 5 (alpha x (6 - step) / 6).
void vol_fade(int32_t step);
// Copies a 604 x 84 image (or zeros for none) into a buffer of buffer_width x buffer_height bytes
// (stride buffer_width) at window position (x0, y0) of a window window_height rows high: the
// buffer rows that map to the pop-up's window rows get its rows, repeated as needed; columns
// outside the buffer are cut.
void vol_blit_into(uint8_t* buffer, int32_t buffer_width, int32_t buffer_height,
                   int32_t window_height, int32_t x0, int32_t y0, const uint8_t* image);
