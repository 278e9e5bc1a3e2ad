// Wire format of the cluster's drawing function block on the car bus: addresses, function ids,
// transfer kinds and the limits of the payloads. No logic here.
#pragma once

#include <stdint.h>

namespace vyn::cluster {

constexpr uint16_t kClusterDevice = 0x0101;  // the instrument cluster's device address
constexpr uint8_t kHudTerminal = 0x82;       // function block drawn into
constexpr uint8_t kHudInstance = 0;
constexpr uint8_t kOpStartResultAck = 6;     // every call goes out with this op

// Function ids. Every payload starts with the u16 drawing instance it acts on.
constexpr uint16_t kFktVisible = 0x204;    // u16 instance, u8 1 show / 0 hide
constexpr uint16_t kFktSwap = 0x20E;       // u16 instance shown until now, u16 instance to show
constexpr uint16_t kFktText = 0x210;       // u16 instance, MOST string
constexpr uint16_t kFktLineWidth = 0x219;  // u16 instance, u8 width
constexpr uint16_t kFktColour = 0x21B;     // u16 instance, u8 colour number
constexpr uint16_t kFktPolyline = 0x21D;   // u16 instance, u16 item, u8 style, u8 count, points
constexpr uint16_t kFktClear = 0x220;      // u16 instance
constexpr uint16_t kFktBar = 0x227;        // u16 instance, u8 0, u8 0, u16 level, u8 2
constexpr uint16_t kFktImageSize = 0xC04;  // u16 instance, u8 1
constexpr uint16_t kFktAddBitmap = 0xC05;  // u16 instance, u16 0, u16 0, u8 1, u8 1, u8 0, u8 id, RLE32

// Transfer kinds.
constexpr uint32_t kTxCall = 4;    // every call but bitmap uploads
constexpr uint32_t kTxBitmap = 1;  // bitmap uploads

// Polyline styles (the style byte of kFktPolyline).
constexpr int kStyleOutline = 2;  // lines; a closed outline repeats its first point at its end
constexpr int kStyleFilled = 3;   // filled area

// The count of a polyline is one byte: longer polylines cannot be carried.
constexpr unsigned kMaxPolylinePoints = 255;

// Colour number the program draws with.
constexpr uint8_t kColourWhite = 2;

// MOST string forms (first byte of a kFktText string).
constexpr uint8_t kMostUtf16 = 0x00;
constexpr uint8_t kMostIso8859_15 = 0x01;

// RLE32 packet headers: 0x80 | n for a run of n (2..127) equal pixels, n (1..127) for n literals.
constexpr uint8_t kRleRun = 0x80;
constexpr unsigned kRleMaxPacket = 127;

// Integer point of a polyline, in pixels of the drawing instance, y growing downwards; on the wire
// u16 x, u16 y.
struct Pt {
  int32_t x;
  int32_t y;
};
inline bool operator==(const Pt& a, const Pt& b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(const Pt& a, const Pt& b) { return !(a == b); }

}  // namespace vyn::cluster
