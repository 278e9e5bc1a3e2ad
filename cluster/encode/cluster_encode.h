// The cluster's calls: the payload of each drawing function, the MOST string of texts, the UTF-8
// decoding shared with the street name, and the RLE32 coding of bitmaps.
//
// Every call goes to the call sink (setCallSink): the program connects it to its sender on the car
// bus, tests capture it. Without a sink a call is dropped. All of it runs on the program's main
// thread; the globals below are plain values of that thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster_wire.h"

namespace vyn::cluster {

using Bytes = std::vector<uint8_t>;

// Receives one call: function id, payload (starting with the u16 instance), transfer kind.
using CallSink = std::function<void(uint16_t fkt, const Bytes& payload, uint32_t tx)>;
void setCallSink(CallSink sink);
// Hands one call to the sink (the callers' own 0x20E, 0x227 and 0xC04 calls go out through it too).
void sendCall(uint16_t fkt, const Bytes& payload, uint32_t tx);

// Set by the caller.
extern bool g_isoText;   // texts in the ISO-8859-15 form instead of UTF-16 (false)
extern uint32_t g_inst;  // instance that sendPolyline draws into (0x1F)
extern uint32_t g_item;  // item number of the next polyline (0)

// Appends the low 16 bits of v, high byte first.
void put16(Bytes& out, int v);
// Appends a pixel 0xAARRGGBB as the bytes alpha, blue, green, red.
void putArgb(Bytes& out, uint32_t pixel);

// Code points of a UTF-8 text. A lead byte's bits are followed by the low six bits of each
// following byte whatever its top bits are; stray bytes (10xxxxxx, 11111xxx) are skipped; a
// sequence that would run past the end ends the decoding. Never reads past the text.
std::vector<uint32_t> toCps(const std::string& utf8);
// Code points back to UTF-8 (1 to 4 bytes each; values up to 0x1FFFFF, which toCps can give).
std::string fromCps(const uint32_t* cps, size_t n);

// MOST string of a text.
//   UTF-16 form: 0x00, each code point as u16 big-endian (0x10000 and above as 0x003F), 0x00 0x00.
//   ISO-8859-15 form: 0x01, one byte per code point, 0x00. Below 0x80 and the ISO-8859-15 range
//   0xA0..0xFF as they are; the euro and the seven letters ISO-8859-15 puts at 0xA4, 0xA6, 0xA8,
//   0xB4, 0xB8, 0xBC..0xBE as those bytes; the Latin-1 signs it has no place for (U+00A4, A6, A8,
//   B4, B8, BC, BD, BE) and everything else as 0x3F.
Bytes mostString(const std::string& utf8, bool iso);
// The ISO-8859-15 byte of one code point (0x3F when it has none).
uint8_t isoByte(uint32_t cp);

// RLE32 coding of 32-bit pixels 0xAARRGGBB in row order: runs of 2 to 127 equal pixels as
// 0x80 | n and the pixel, literal packets of 1 to 127 pixels, then 1 to 8 zero bytes that bring the
// length to the next multiple of 8 above it.
Bytes rle32(const std::vector<uint32_t>& pixels);
// Writes the pending literal packet (nothing when `lit` is empty) and empties `lit`.
void flushLit(Bytes& out, std::vector<uint32_t>& lit);

// Calls with transfer kind 4.
void visible(uint32_t instance, bool on);              // 0x204
void clearInst(uint32_t instance);                     // 0x220
void lineWidth(uint32_t instance, uint8_t width);      // 0x219
void colour(uint32_t instance, uint8_t colourNumber);  // 0x21B
void text(uint32_t instance, const std::string& utf8); // 0x210 with the MOST string (g_isoText)
// 0x21D into g_inst with item g_item, which then grows by one. A polyline of more than 255 points
// cannot be carried (its count is one byte): it is not sent, one line is logged, g_item stays, and
// false is returned.
bool sendPolyline(const std::vector<Pt>& points, int style);

// Payloads of the calls the callers build and send themselves.
Bytes polylinePayload(uint32_t instance, uint32_t item, const std::vector<Pt>& points, int style);
Bytes swapPayload(uint32_t shownInstance, uint32_t newInstance);  // 0x20E
Bytes barPayload(uint32_t instance, int level);                   // 0x227
Bytes imageSizePayload(uint32_t instance);                        // 0xC04
// 0xC05 (transfer kind 1): the fixed header with the bitmap number, then the RLE32 bytes.
Bytes addBitmapPayload(uint32_t instance, uint8_t bitmapNumber, const Bytes& rle);

}  // namespace vyn::cluster
