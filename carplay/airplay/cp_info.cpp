// The /info answer and the car's icon.
#include "cp_info.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "cp_input.h"
#include "cp_util.h"

// Builds the dictionary that answers the iPhone's /info request. info_plist sets the fixed values
// itself, has small builders append the resources, audio lists, display and input devices, and
// turns to icon_data for the picture at the end. icon_data works under g_icon_lock and fills
// g_icon once: from the installer's file, else from pixels that round_logo or drawn_disc paints
// and png_encode packs. Later calls reuse that picture, while the label is read from its file on
// each call. The settings in g_opt decide the display size and whether audio and microphone
// formats appear.
const char kDisplayId[] = "e5f7a68d-7b0f-4305-984b-974f677a150b";

namespace {

const char kOemLabelPath[] = "/var/opt/hmi/data/rw/CorvaneRT/carplay.oem-label";
const char kOemIconPath[] = "/var/opt/hmi/data/rw/CorvaneRT/carplay.oem-icon.png";
const char* const kCarLogoPaths[2] = {"/fs/sda0/opt/mm/data/ipodlogo/zem_310_168.logo",
                                      "/fs/sda0/opt/mm/data/ipodlogo/zem_166_76.logo"};

constexpr uint64_t kFeatures = 0x615653AEE2ULL;
// A row is one filter byte plus 480 bytes of RGBA, so 120 x 481. The total must fit the 16-bit
// length of a stored DEFLATE block: a side of 127 still does (64643), 128 does not (65664).
constexpr unsigned kRawBytes = kIconSide * (1 + kIconSide * 4);  // 57720
// 2 bytes of zlib header, 5 of block header, the rows, 4 of checksum. Signature (8), IHDR (25),
// the frame of IDAT (12) and IEND (12) bring this to the 57788 of kPngBytes, so both constants
// change together.
constexpr unsigned kZlibBytes = 2 + 5 + kRawBytes + 4;             // 57731

// --- the icon cache ----------------------------------------------------------------------------

struct Icon {
  // malloc'ed and owned by the cache; null means no icon has been made yet. Once set it is neither
  // freed nor replaced.
  uint8_t* png = nullptr;
  size_t png_n = 0;
  unsigned w = 0, h = 0;
};
std::mutex g_icon_lock;  // around making and copying the icon
Icon g_icon;

// Judges a file by its first 24 bytes only: the start of the signature, the IHDR name at 12, then
// width at 16 and height at 20. The length test comes first because those reads need it. *w and *h
// may be set even when the answer is false.
bool usable_png(const uint8_t* p, size_t n, unsigned* w, unsigned* h) {
  if (n <= 24 || n > kOemIconMax) return false;
  static const uint8_t kSig[4] = {0x89, 0x50, 0x4E, 0x47};
  if (memcmp(p, kSig, 4) != 0 || memcmp(p + 12, "IHDR", 4) != 0) return false;
  *w = get32(p + 16);
  *h = get32(p + 20);
  return *w >= 16 && *w <= 192 && *h >= 16 && *h <= 192;
}

// The installer's icon file when it is usable; its bytes are kept as they are.
bool icon_from_file() {
  // One byte more than a usable file may have: a longer file is refused, never sent cut.
  uint8_t* buf = static_cast<uint8_t*>(malloc(kOemIconMax + 1));
  if (!buf) return false;
  const int n = file_read(kOemIconPath, buf, kOemIconMax + 1);
  unsigned w = 0, h = 0;
  if (n > 0 && usable_png(buf, static_cast<size_t>(n), &w, &h)) {
    say("airplay: /info the car's icon from carplay.oem-icon.png (%ux%u, %u bytes)", w, h,
        static_cast<unsigned>(n));
    // The cache takes over the buffer, so this path must not free it.
    g_icon.png = buf;
    g_icon.png_n = static_cast<size_t>(n);
    g_icon.w = w;
    g_icon.h = h;
    return true;
  }
  if (n > 0) say("airplay: carplay.oem-icon.png is no PNG of 16..192 px: the car's logo instead");
  free(buf);
  return false;
}

// The round logo of the first usable car logo file, else the drawn disc, as a PNG.
bool icon_drawn() {
  uint8_t* rgba = static_cast<uint8_t*>(malloc(kIconRgbaBytes));
  uint8_t* file = static_cast<uint8_t*>(malloc(kCarLogoMax));
  if (!rgba || !file) {
    free(rgba);
    free(file);
    return false;
  }
  bool made = false;
  for (const char* path : kCarLogoPaths) {
    const int n = file_read(path, file, kCarLogoMax);
    const int r = n < 0 ? 0 : round_logo(path, file, static_cast<size_t>(n), rgba);
    // 0 means unreadable or unusable, and the next path gets its turn. 1 and -1 both end the
    // search: a usable picture without a round logo leads to the drawn disc, not to the second
    // file.
    if (r == 0) continue;
    made = r == 1;
    break;
  }
  free(file);
  if (!made) drawn_disc(rgba);
  size_t len = 0;
  uint8_t* png = png_encode(rgba, &len);
  free(rgba);
  if (!png) return false;
  g_icon.png = png;
  g_icon.png_n = len;
  g_icon.w = g_icon.h = kIconSide;
  return true;
}

// A copy of the icon as a data node (made first when there is none yet); null without one.
bp_node* icon_data(unsigned* w, unsigned* h) {
  // Held while the icon is made as well, so two sessions asking at once cannot both make it. When
  // both makers fail nothing is cached, and the next request tries again.
  std::lock_guard<std::mutex> lock(g_icon_lock);
  if (!g_icon.png && !icon_from_file() && !icon_drawn()) return nullptr;
  *w = g_icon.w;
  *h = g_icon.h;
  return bp_data(g_icon.png, static_cast<uint32_t>(g_icon.png_n));
}

// --- the PNG writer ----------------------------------------------------------------------------

struct CrcTable {
  uint32_t v[256];
  CrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Bit-by-bit CRC-32 with the reflected polynomial. For n = 128 seven plain shifts leave 1,
      // and the eighth step yields 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[n] = c;
    }
  }
};

// Works on the raw register: the caller starts it at 0xFFFFFFFF and inverts the result, as
// png_chunk does.
uint32_t crc_update(uint32_t crc, const uint8_t* p, size_t n) {
  static const CrcTable table;  // built once, by the first caller
  for (size_t i = 0; i < n; ++i) crc = table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The zlib checksum: a sums the bytes from 1, b sums the values of a. A single byte 97 gives a =
// 98 and b = 98, so 0x00620062. Reducing at every step keeps both sums within 16 bits for the
// final packing.
uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// --- the round logo ----------------------------------------------------------------------------

// Pixels whose weighted RGB565 fields stay at or below this count as the logo's dark ink.
bool dark(uint16_t v) {
  const unsigned r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
  // In effect 3 (r5 + g6) + b5 may be at most 59. Red 5, green 10, blue 5 gives 50 and is dark;
  // full red gives 93 and is not. Blue weighs so little that even full blue (31) counts as dark.
  return ((r5 + g6) * 3 + b5) * 8 <= 479;
}

// Sample positions are exact fractions in 960ths of a source pixel (see round_logo).
constexpr int64_t kSub = 960;

// Turns a position in 960ths into a pixel index, so 2400 becomes pixel 2. Positions outside the
// picture take the nearest edge pixel: the circle uses the longer side of the box and can reach
// past the picture on the other axis. `limit` must not be 0.
unsigned source_index(int64_t s960, unsigned limit) {
  if (s960 < 0) return 0;
  const int64_t v = s960 / kSub;
  return v >= static_cast<int64_t>(limit) ? limit - 1 : static_cast<unsigned>(v);
}

void put_bool(bp_node* d, const char* k, bool v) { bp_set(d, k, bp_bool(v ? 1 : 0)); }
void put_int(bp_node* d, const char* k, int64_t v) { bp_set(d, k, bp_int(v)); }

}  // namespace

// --- the PNG writer --------------------------------------------------------------------------------

size_t png_chunk(size_t offset, uint8_t* buffer, const char type[4], const uint8_t* data,
                 uint32_t length) {
  uint8_t* p = buffer + offset;
  put32(p, length);
  memcpy(p + 4, type, 4);
  // IEND passes a null pointer with length 0, and memcpy must not be given null even for no bytes.
  if (length) memcpy(p + 8, data, length);
  // The sum starts at p + 4, so the type is covered and the length field is not. Type and data
  // must therefore be in place first.
  const uint32_t crc = crc_update(0xFFFFFFFFu, p + 4, 4 + static_cast<size_t>(length)) ^ 0xFFFFFFFFu;
  put32(p + 8 + length, crc);
  return offset + 12 + length;
}

// Stores the rows uncompressed, which makes the output size a constant and lets both buffers be
// allocated up front. The caller owns the result; *len is set only on success.
uint8_t* png_encode(const uint8_t* rgba, size_t* len) {
  uint8_t* out = static_cast<uint8_t*>(malloc(kPngBytes));
  uint8_t* z = static_cast<uint8_t*>(malloc(kZlibBytes));
  if (!out || !z) {
    free(out);
    free(z);
    return nullptr;
  }
  // zlib stream: header, one stored (uncompressed, final) DEFLATE block, Adler-32.
  z[0] = 0x78;
  // Chosen to go with 0x78: zlib wants the two bytes, read as one big-endian number, to be a
  // multiple of 31, and 0x7801 is 30721 = 31 x 991.
  z[1] = 0x01;
  z[2] = 0x01;
  // The block's length and then its complement, both little-endian: 57720 is 0xE178, its
  // complement 0x1E87. A decoder rejects the block when the two do not match.
  put16le(z + 3, static_cast<uint16_t>(kRawBytes));
  put16le(z + 5, static_cast<uint16_t>(~kRawBytes));
  uint8_t* raw = z + 7;
  for (unsigned row = 0; row < kIconSide; ++row) {
    uint8_t* line = raw + row * (1 + kIconSide * 4);
    line[0] = 0;  // filter: none
    memcpy(line + 1, rgba + row * kIconSide * 4, kIconSide * 4);
  }
  // The checksum covers the uncompressed rows with their filter bytes, not the block header, and
  // is big-endian unlike the two lengths above.
  put32(z + 7 + kRawBytes, adler32(raw, kRawBytes));

  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  memcpy(out, kSignature, 8);
  uint8_t ihdr[13];
  put32(ihdr, kIconSide);
  put32(ihdr + 4, kIconSide);
  ihdr[8] = 8;   // bits per sample
  ihdr[9] = 6;   // RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  size_t at = png_chunk(8, out, "IHDR", ihdr, sizeof ihdr);
  at = png_chunk(at, out, "IDAT", z, kZlibBytes);
  at = png_chunk(at, out, "IEND", nullptr, 0);
  free(z);
  *len = at;
  return out;
}

// --- the icon pictures -----------------------------------------------------------------------------

int round_logo(const char* path, const uint8_t* file, size_t n, uint8_t* rgba) {
  // The header is 8 bytes: width, height and stride, all little-endian. Pixel rows follow at once.
  if (n < 8) return 0;
  const unsigned w = get16le(file), h = get16le(file + 2);
  const uint32_t stride = get32le(file + 4);
  // These limits are what keep pixel() inside the file: a row holds at least 2 w bytes and all h
  // rows are present. The product is taken in 64 bits because a large stride times h would wrap in
  // 32.
  if (w < 32 || w > 1024 || h < 32 || stride < 2u * w ||
      static_cast<uint64_t>(n) < 8 + static_cast<uint64_t>(h) * stride)
    return 0;
  auto pixel = [&](unsigned x, unsigned y) {
    return get16le(file + 8 + static_cast<size_t>(y) * stride + 2 * x);
  };
  // The box round all dark pixels, both ends included; -1 stands for none seen. Rows are scanned
  // from the top, so the first dark row fixes y0 and the latest one is y1.
  int x0 = -1, x1 = -1, y0 = -1, y1 = -1;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      if (!dark(pixel(x, y))) continue;
      if (x0 < 0 || static_cast<int>(x) < x0) x0 = static_cast<int>(x);
      if (static_cast<int>(x) > x1) x1 = static_cast<int>(x);
      if (y0 < 0) y0 = static_cast<int>(y);
      y1 = static_cast<int>(y);
    }
  }
  // The differences are one less than the side: columns 10 to 33 give 23, a side of 24, and are
  // refused; 10 to 34 pass.
  if (x0 < 0 || x1 - x0 <= 23 || y1 - y0 <= 23) {
    say("airplay: the car's logo %s: no round logo found in it", path);
    return -1;
  }
  // The circle: diameter D = 2N (the box's longer side in pixels), centre (Sx / 2, Sy / 2); an
  // icon pixel spans D / 120 source pixels and is sampled at 4 x 4 points. In 960ths of a source
  // pixel, exactly: x = 480 (Sx - D) + D (8 i + 2 b + 1), and the point lies in the circle when
  // (8 i + 2 b + 1 - 480)^2 + (8 j + 2 a + 1 - 480)^2 <= 480^2, whatever D is. No floating point:
  // the same pixels are picked on every machine.
  const int64_t D = (x1 - x0 > y1 - y0 ? x1 - x0 : y1 - y0) + 1;
  // Twice the centre, so that half pixels stay whole numbers. A box of columns 20 to 119 and rows
  // 30 to 109 gives D = 100, Sx = 140, Sy = 140. The first sample column then lies at 480 x 40 +
  // 100 = 19300, pixel 20, and the last at 115100, pixel 119.
  const int64_t Sx = x0 + x1 + 1, Sy = y0 + y1 + 1;
  for (unsigned j = 0; j < kIconSide; ++j) {
    for (unsigned i = 0; i < kIconSide; ++i) {
      unsigned m = 0, r = 0, g = 0, b = 0;
      for (unsigned a = 0; a < 4; ++a) {
        const int64_t v = 8 * j + 2 * a + 1;
        for (unsigned c = 0; c < 4; ++c) {
          const int64_t u = 8 * i + 2 * c + 1;
          if ((u - 480) * (u - 480) + (v - 480) * (v - 480) > 480 * 480) continue;
          const unsigned sx = source_index(480 * (Sx - D) + D * u, w);
          const unsigned sy = source_index(480 * (Sy - D) + D * v, h);
          const uint16_t p = pixel(sx, sy);
          r += (p >> 11) * 255u / 31;
          g += ((p >> 5) & 63) * 255u / 63;
          b += (p & 31) * 255u / 31;
          ++m;
        }
      }
      uint8_t* out = rgba + (j * kIconSide + i) * 4;
      // Colour is averaged over the samples inside the circle only, and coverage goes into alpha
      // alone. An edge pixel with 8 of 16 samples inside keeps its full colour at alpha 127
      // instead of darkening.
      out[0] = static_cast<uint8_t>(m ? r / m : 0);
      out[1] = static_cast<uint8_t>(m ? g / m : 0);
      out[2] = static_cast<uint8_t>(m ? b / m : 0);
      out[3] = static_cast<uint8_t>(m * 255 / 16);
    }
  }
  say("airplay: the car's logo from %s (%ux%u, its circle %.0f px across at %.0f,%.0f) as a %ux%u "
      "icon",
      path, w, h, static_cast<double>(D), static_cast<double>(Sx) / 2, static_cast<double>(Sy) / 2,
      kIconSide, kIconSide);
  return 1;
}

void drawn_disc(uint8_t* rgba) {
  // With s = (2 i - 119)^2 + (2 j - 119)^2 = (2 d)^2, all in whole numbers: d > 54 is s > 108^2,
  // d < 58.5 is s < 117^2, d > 59.5 is s > 119^2; between, alpha = trunc((59.5 - d) * 255), the
  // largest a with 255 sqrt(s) <= 30345 - 2 a.
  for (unsigned j = 0; j < kIconSide; ++j) {
    for (unsigned i = 0; i < kIconSide; ++i) {
      // Doubled distances from the centre at 59.5, which lies between two pixels; the doubling
      // keeps them whole.
      const int64_t di = 2 * static_cast<int64_t>(i) - 119, dj = 2 * static_cast<int64_t>(j) - 119;
      const int64_t s = di * di + dj * dj;
      const uint8_t grey = s > 108 * 108 ? 200 : 32;
      unsigned alpha = 0;
      if (s < 117 * 117) {
        alpha = 255;
      } else if (s <= 119 * 119) {
        // Counts up to the largest alpha that still satisfies the inequality, which replaces a
        // square root. For i = 118, j = 59 s is 13690 and the loop stops at 254; one pixel further
        // out s is 14162, beyond 119^2, and alpha stays 0.
        while (alpha < 255 && 65025 * s <= (30345 - 2 * static_cast<int64_t>(alpha + 1)) *
                                                 (30345 - 2 * static_cast<int64_t>(alpha + 1)))
          ++alpha;
      }
      uint8_t* out = rgba + (j * kIconSide + i) * 4;
      out[0] = out[1] = out[2] = grey;
      out[3] = static_cast<uint8_t>(alpha);
    }
  }
}

// --- the label -------------------------------------------------------------------------------------

void info_label(char out[kLabelMax + 1]) {
  char buf[kLabelMax];
  const int n = file_read(kOemLabelPath, buf, kLabelMax);
  size_t len = 0;
  while (n > 0 && len < static_cast<size_t>(n) && buf[len] != '\r' && buf[len] != '\n') ++len;
  // Only a read that filled the buffer without meeting a line end can have cut a character;
  // shorter reads are taken as they are.
  if (n == static_cast<int>(kLabelMax) && len == kLabelMax) {
    // Cut by the limit: a character whose bytes did not all fit goes whole.
    size_t lead = len;
    while (lead > 0 && (static_cast<uint8_t>(buf[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const uint8_t c = static_cast<uint8_t>(buf[lead - 1]);
      // The lead byte tells how many bytes the character needs. If the last two bytes are E2 82,
      // the lead sits at index 61, 3 are needed and 2 are there, so len drops from 63 to 61.
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len - (lead - 1) < need) len = lead - 1;
    }
  }
  if (len == 0) {
    strcpy(out, "ZEM");
    return;
  }
  memcpy(out, buf, len);
  out[len] = '\0';
}

// --- the list --------------------------------------------------------------------------------------

bp_node* resource(int64_t id) {
  bp_node* d = bp_dict();
  put_int(d, "resourceID", id);
  put_int(d, "transferType", 1);
  put_int(d, "transferPriority", 100);
  put_int(d, "takeConstraint", 100);
  put_int(d, "borrowConstraint", 100);
  put_int(d, "unborrowConstraint", 100);
  return d;
}

bp_node* app_state(int64_t id, const char* key, int64_t value, bool is_boolean) {
  bp_node* d = bp_dict();
  put_int(d, "appStateID", id);
  bp_set(d, key, is_boolean ? bp_bool(value != 0) : bp_int(value));
  return d;
}

// bp_add hands back the node it appended, so the entry is filled in after it joins the array. A
// null audio_type leaves the key out altogether.
void latency(bp_node* array, int64_t type, const char* audio_type) {
  bp_node* d = bp_add(array, bp_dict());
  put_int(d, "type", type);
  if (audio_type) bp_set(d, "audioType", bp_str(audio_type));
  put_int(d, "inputLatencyMicros", 0);
  put_int(d, "outputLatencyMicros", 0);
}

void format(bp_node* array, int64_t type, const char* audio_type, uint64_t output_formats,
            uint64_t input_formats) {
  bp_node* d = bp_add(array, bp_dict());
  put_int(d, "type", type);
  bp_set(d, "audioType", bp_str(audio_type));
  bp_set(d, "audioOutputFormats", bp_uint(output_formats));
  // An entry without input formats carries no such key, rather than a zero.
  if (input_formats != 0) bp_set(d, "audioInputFormats", bp_uint(input_formats));
}

bp_node* hid_device(uint32_t id, const char* name, const uint8_t* descriptor, size_t length) {
  // Room for the 8 hex digits of the largest 32-bit id and the terminator.
  char uuid[9];
  snprintf(uuid, sizeof uuid, "%x", id);
  bp_node* d = bp_dict();
  put_int(d, "hidProductID", 1);
  put_int(d, "hidVendorID", 2);
  put_int(d, "hidCountryCode", 0);
  bp_set(d, "uuid", bp_str(uuid));
  bp_set(d, "name", bp_str(name));
  bp_set(d, "displayUUID", bp_str(kDisplayId));
  bp_set(d, "hidDescriptor", bp_data(descriptor, static_cast<uint32_t>(length)));
  return d;
}

namespace {

bp_node* display() {
  const int64_t w = g_opt.width, h = g_opt.height;
  bp_node* d = bp_dict();
  bp_set(d, "uuid", bp_str(kDisplayId));
  put_int(d, "type", 110);
  put_int(d, "maxFPS", g_opt.fps);
  put_int(d, "widthPixels", w);
  put_int(d, "heightPixels", h);
  put_int(d, "widthPixelsMax", w);
  put_int(d, "heightPixelsMax", h);
  put_int(d, "widthPhysical", g_opt.phys_width);
  put_int(d, "heightPhysical", g_opt.phys_height);
  put_int(d, "features", 2);
  put_int(d, "primaryInputDevice", 3);
  // One view area that covers the whole display, with a safe area of the same size inside it. Its
  // index 0 is what initialViewArea names below.
  bp_node* area = bp_add(bp_set(d, "viewAreas", bp_array()), bp_dict());
  put_int(area, "viewAreaIndex", 0);
  put_int(area, "widthPixels", w);
  put_int(area, "heightPixels", h);
  put_int(area, "originXPixels", 0);
  put_int(area, "originYPixels", 0);
  put_int(area, "viewAreaTransitionControl", 0);
  put_int(area, "viewAreaStatusBarEdge", 0);
  put_bool(area, "viewAreaSupportsFocusTransfer", false);
  bp_node* safe = bp_set(area, "safeArea", bp_dict());
  put_int(safe, "widthPixels", w);
  put_int(safe, "heightPixels", h);
  put_int(safe, "originXPixels", 0);
  put_int(safe, "originYPixels", 0);
  put_bool(safe, "drawUIOutsideSafeArea", true);
  put_int(d, "initialViewArea", 0);
  bp_set(d, "adjacentViewAreas", bp_array());
  return d;
}

void audio_lists(bp_node* info) {
  bp_node* lat = bp_set(info, "audioLatencies", bp_array());
  latency(lat, 100, nullptr);
  for (const char* t : {"default", "media", "telephony", "speechRecognition", "alert"})
    latency(lat, 100, t);
  latency(lat, 101, nullptr);
  latency(lat, 101, "default");
  bp_node* fmt = bp_set(info, "audioFormats", bp_array());
  // Without a microphone this is 0, and format() then leaves the input key out of every entry that
  // passes it on.
  const uint64_t in = g_opt.mic ? 0x14 : 0;
  format(fmt, 100, "compatibility", 0x4540, in);
  format(fmt, 101, "compatibility", 0xCC00, 0);
  format(fmt, 100, "default", 0x4540, in);
  format(fmt, 100, "alert", 0xCC00, 0);
  format(fmt, 100, "media", 0x8800, 0);
  format(fmt, 100, "telephony", 0x54, in);
  format(fmt, 100, "speechRecognition", 0x4540, in);
  format(fmt, 101, "default", 0xCC00, 0);
}

}  // namespace

bp_node* info_plist() {
  bp_node* info = bp_dict();
  if (!info) return nullptr;
  bp_set(info, "sourceVersion", bp_str("950.7.1"));
  bp_set(info, "features", bp_uint(kFeatures));
  put_int(info, "statusFlags", 4);
  bp_set(info, "model", bp_str("VYN"));
  bp_set(info, "manufacturer", bp_str("ZEM"));
  bp_set(info, "deviceID", bp_str("02:00:00:00:00:02"));
  bp_add(bp_set(info, "bluetoothIDs", bp_array()), bp_str("02:00:00:00:00:01"));
  bp_set(info, "name", bp_str("ZEM VYN"));
  put_bool(info, "rightHandDrive", false);
  put_bool(info, "keepAliveLowPower", false);
  put_bool(info, "keepAliveSendStatsAsBody", false);

  bp_node* modes = bp_set(info, "modes", bp_dict());
  bp_node* res = bp_set(modes, "resources", bp_array());
  bp_add(res, resource(1));
  bp_add(res, resource(2));
  bp_node* states = bp_set(modes, "appStates", bp_array());
  bp_add(states, app_state(2, "state", 0, true));
  // The one state with a number instead of a boolean; -1 has to go through bp_int, since bp_bool
  // would lose it.
  bp_add(states, app_state(1, "speechMode", -1, false));
  bp_add(states, app_state(3, "state", 0, true));

  if (g_opt.audio) audio_lists(info);
  bp_node* ext = bp_set(info, "extendedFeatures", bp_array());
  bp_add(ext, bp_str("vocoderInfo"));
  bp_add(ext, bp_str("enhancedRequestCarUI"));
  bp_add(bp_set(info, "displays", bp_array()), display());

  bp_node* hid = bp_set(info, "hidDevices", bp_array());
  bp_add(hid, hid_device(kKnobDeviceId, "ZEM Kivo Controller", KNOB_DESCRIPTOR,
                         sizeof KNOB_DESCRIPTOR));
  bp_add(hid, hid_device(kMediaDeviceId, "ZEM Media Keys", MEDIA_DESCRIPTOR,
                         sizeof MEDIA_DESCRIPTOR));
  bp_add(hid, hid_device(kPhoneDeviceId, "ZEM Telephony", PHONE_DESCRIPTOR,
                         sizeof PHONE_DESCRIPTOR));

  unsigned w = 0, h = 0;
  bp_node* png = icon_data(&w, &h);
  // All icon keys depend on the picture: without one the answer carries neither label nor
  // visibility flag.
  if (png) {
    char label[kLabelMax + 1];
    info_label(label);
    put_bool(info, "oemIconVisible", true);
    bp_set(info, "oemIconLabel", bp_str(label));
    bp_node* icon = bp_add(bp_set(info, "oemIcons", bp_array()), bp_dict());
    bp_set(icon, "imageData", png);
    put_int(icon, "widthPixels", w);
    put_int(icon, "heightPixels", h);
    put_bool(icon, "prerendered", true);
    say("airplay: /info the car's icon \"%s\"", label);
  }
  return info;
}
