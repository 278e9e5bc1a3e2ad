/*
 * Builds the byte payloads for the cluster's drawing and text calls and hands them to one
 * replaceable sink. The senders start from the two-byte instance number, append their own fields,
 * and pass the result with a function number to sendCall. The payload builders for polyline, swap,
 * bar, image size and bitmap only return bytes, so their caller decides when to send. Text goes
 * from UTF-8 through code points into one of two string encodings, chosen by a global flag.
 * Polylines take their target from shared globals, which must be set before drawing.
 */
#include "cluster_encode.h"

#include <utility>

#include "vyn_log.h"

namespace vyn::cluster {

// Read at every text() call, so a change affects only texts sent afterwards.
bool g_isoText = false;
uint32_t g_inst = 0x1F;
// Item number of the next polyline. sendPolyline advances it, but clearInst does not reset it, so
// callers set the start value themselves.
uint32_t g_item = 0;

namespace {

// Function-local static, so it is constructed on first use, even if that happens during another
// file's static initialisation.
CallSink& sink() {
  static CallSink s;
  return s;
}

}  // namespace

void setCallSink(CallSink s) { sink() = std::move(s); }

// With an empty sink, as at start or after setCallSink(nullptr), the call is dropped silently.
void sendCall(uint16_t fkt, const Bytes& payload, uint32_t tx) {
  if (sink()) sink()(fkt, payload, tx);
}

// High byte first, keeping only the low 16 bits. Negative values go out as two's complement: -2
// becomes FF FE.
void put16(Bytes& out, int v) {
  out.push_back(static_cast<uint8_t>((static_cast<unsigned>(v) >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFF));
}

// The top byte stays first and the other three follow in reverse: 0x11223344 is written as 11 44
// 33 22.
void putArgb(Bytes& out, uint32_t pixel) {
  out.push_back(static_cast<uint8_t>(pixel >> 24));
  out.push_back(static_cast<uint8_t>(pixel));
  out.push_back(static_cast<uint8_t>(pixel >> 8));
  out.push_back(static_cast<uint8_t>(pixel >> 16));
}

// The lead byte gives the number of following bytes, each adding six bits: E2 82 AC gives 0x20AC.
std::vector<uint32_t> toCps(const std::string& utf8) {
  std::vector<uint32_t> cps;
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(utf8[i]);
    size_t more;
    uint32_t cp;
    if (b < 0x80) {
      cps.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      more = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      more = 3;
      cp = b & 0x07;
    } else {
      ++i;  // continuation byte without a lead, or 11111xxx
      continue;
    }
    // i < n holds here, so the unsigned subtraction cannot wrap.
    if (more > n - i - 1) break;  // cut at the end: the rest is dropped
    for (size_t k = 1; k <= more; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    cps.push_back(cp);
    i += more + 1;
  }
  return cps;
}

std::string fromCps(const uint32_t* cps, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = cps[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The listed cases must come before the range test, which would otherwise pass 0xA4 through as the
// euro sign. Whatever has no place, including 0x80 to 0x9F, becomes a question mark.
uint8_t isoByte(uint32_t cp) {
  switch (cp) {
    // The places where ISO-8859-15 differs from Latin-1.
    case 0x20AC: return 0xA4;  // euro sign
    case 0x0160: return 0xA6;  // S caron
    case 0x0161: return 0xA8;  // s caron
    case 0x017D: return 0xB4;  // Z caron
    case 0x017E: return 0xB8;  // z caron
    case 0x0152: return 0xBC;  // OE
    case 0x0153: return 0xBD;  // oe
    case 0x0178: return 0xBE;  // Y diaeresis
    // The Latin-1 signs that lost their place to them.
    case 0xA4: case 0xA6: case 0xA8: case 0xB4: case 0xB8: case 0xBC: case 0xBD: case 0xBE:
      return 0x3F;
    default:
      break;
  }
  if (cp < 0x80) return static_cast<uint8_t>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<uint8_t>(cp);
  return 0x3F;
}

Bytes mostString(const std::string& utf8, bool iso) {
  const std::vector<uint32_t> cps = toCps(utf8);
  Bytes out;
  if (iso) {
    out.reserve(cps.size() + 2);
    out.push_back(kMostIso8859_15);
    for (uint32_t c : cps) out.push_back(isoByte(c));
    out.push_back(0x00);
  } else {
    out.reserve(2 * cps.size() + 3);
    out.push_back(kMostUtf16);
    // No surrogate pairs are formed: a code point above 0xFFFF becomes one question mark.
    for (uint32_t c : cps) put16(out, c >= 0x10000 ? 0x003F : static_cast<int>(c));
    out.push_back(0x00);
    out.push_back(0x00);
  }
  return out;
}

// Writes the pending literals as a count byte plus four bytes per pixel. Empty input writes
// nothing, so no zero-length packet arises.
void flushLit(Bytes& out, std::vector<uint32_t>& lit) {
  if (lit.empty()) return;
  out.push_back(static_cast<uint8_t>(lit.size()));
  for (uint32_t p : lit) putArgb(out, p);
  lit.clear();
}

// Pixels A A B C give a run packet of 5 bytes and a literal packet of 9, 14 in all, then two
// zeros.
Bytes rle32(const std::vector<uint32_t>& pixels) {
  Bytes out;
  std::vector<uint32_t> lit;
  const size_t n = pixels.size();
  size_t i = 0;
  while (i < n) {
    size_t r = 1;
    while (r < kRleMaxPacket && i + r < n && pixels[i + r] == pixels[i]) ++r;
    if (r == 1) {
      lit.push_back(pixels[i]);
      if (lit.size() == kRleMaxPacket) flushLit(out, lit);
      ++i;
    } else {
      // Pending literals precede this run in the image, so they must be written first.
      flushLit(out, lit);
      out.push_back(static_cast<uint8_t>(kRleRun | r));
      putArgb(out, pixels[i]);
      i += r;
    }
  }
  flushLit(out, lit);
  // Adds one to eight zeros: a length already divisible by 8 still gets eight, and an empty image
  // gives eight zeros.
  out.insert(out.end(), 8 - out.size() % 8, 0x00);
  return out;
}

namespace {

Bytes instanceOnly(uint32_t instance) {
  Bytes p;
  put16(p, static_cast<int>(instance));
  return p;
}

}  // namespace

void visible(uint32_t instance, bool on) {
  Bytes p = instanceOnly(instance);
  p.push_back(on ? 1 : 0);
  sendCall(kFktVisible, p, kTxCall);
}

void clearInst(uint32_t instance) { sendCall(kFktClear, instanceOnly(instance), kTxCall); }

void lineWidth(uint32_t instance, uint8_t width) {
  Bytes p = instanceOnly(instance);
  p.push_back(width);
  sendCall(kFktLineWidth, p, kTxCall);
}

void colour(uint32_t instance, uint8_t colourNumber) {
  Bytes p = instanceOnly(instance);
  p.push_back(colourNumber);
  sendCall(kFktColour, p, kTxCall);
}

void text(uint32_t instance, const std::string& utf8) {
  Bytes p = instanceOnly(instance);
  const Bytes s = mostString(utf8, g_isoText);
  p.insert(p.end(), s.begin(), s.end());
  sendCall(kFktText, p, kTxCall);
}

Bytes polylinePayload(uint32_t instance, uint32_t item, const std::vector<Pt>& points, int style) {
  Bytes p = instanceOnly(instance);
  p.reserve(6 + 4 * points.size());
  put16(p, static_cast<int>(item));
  p.push_back(static_cast<uint8_t>(style));
  // The count is a single byte; sendPolyline checks the number of points before building this.
  p.push_back(static_cast<uint8_t>(points.size()));
  for (const Pt& pt : points) {
    put16(p, pt.x);
    put16(p, pt.y);
  }
  return p;
}

bool sendPolyline(const std::vector<Pt>& points, int style) {
  if (points.size() > kMaxPolylinePoints) {
    vyn_log("[cluster] ", "polyline of %zu points not sent (at most %u)", points.size(),
            kMaxPolylinePoints);
    return false;
  }
  sendCall(kFktPolyline, polylinePayload(g_inst, g_item, points, style), kTxCall);
  // Advances only after a send, so a rejected polyline leaves no gap in the item numbers.
  ++g_item;
  return true;
}

Bytes swapPayload(uint32_t shownInstance, uint32_t newInstance) {
  Bytes p = instanceOnly(shownInstance);
  put16(p, static_cast<int>(newInstance));
  return p;
}

// Seven bytes, with the level high byte first at offset 4: 300 is written as 01 2C.
Bytes barPayload(uint32_t instance, int level) {
  Bytes p = instanceOnly(instance);
  p.push_back(0);
  p.push_back(0);
  put16(p, level);
  p.push_back(2);
  return p;
}

Bytes imageSizePayload(uint32_t instance) {
  Bytes p = instanceOnly(instance);
  p.push_back(1);
  return p;
}

// The run-length data starts at offset 10, after the fixed fields, and is copied unchanged,
// including its zero padding.
Bytes addBitmapPayload(uint32_t instance, uint8_t bitmapNumber, const Bytes& rle) {
  Bytes p = instanceOnly(instance);
  p.reserve(11 + rle.size());
  put16(p, 0);
  put16(p, 0);
  p.push_back(1);
  p.push_back(1);
  p.push_back(0);
  p.push_back(bitmapNumber);
  p.insert(p.end(), rle.begin(), rle.end());
  return p;
}

}  // namespace vyn::cluster
